"""Protobuf wire format, just enough to build OTLP bodies by hand (the
hostile ones of the tests, the export bodies of bench/bench_telemetry.py)."""


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    """A length-delimited field: tag, length, bytes."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload
