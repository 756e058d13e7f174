-- wrk script for bench_telemetry.py: posts the export bodies listed in
-- $OTLP_INDEX ("<file> <offset>..." per line) to /v1/logs, one after the
-- other, writing a fresh counter into the low four bytes of every record's
-- time (a little-endian fixed64 at each offset), so every record is new.

local bodies, offsets = {}, {}
local counter = 0
local thread_no = 0
local next_thread = 0

function setup(thread)
  thread:set("thread_no", next_thread)
  next_thread = next_thread + 1
end

function init(args)
  for line in io.lines(os.getenv("OTLP_INDEX")) do
    local fields = {}
    for word in line:gmatch("%S+") do fields[#fields + 1] = word end
    local f = assert(io.open(fields[1], "rb"))
    bodies[#bodies + 1] = f:read("*a")
    f:close()
    local offs = {}
    for i = 2, #fields do offs[#offs + 1] = tonumber(fields[i]) end
    offsets[#offsets + 1] = offs
  end
  -- Threads count in disjoint ranges.
  counter = (tonumber(thread_no) or 0) * 268435456
end

local function le32(n)
  local b0 = n % 256; n = math.floor(n / 256)
  local b1 = n % 256; n = math.floor(n / 256)
  local b2 = n % 256; n = math.floor(n / 256)
  return string.char(b0, b1, b2, n % 256)
end

-- The server's install token (TAVRI_TOKEN, set by bench_telemetry.py).
local headers = {["Content-Type"] = "application/x-protobuf",
                 ["Authorization"] = "Bearer " .. (os.getenv("TAVRI_TOKEN") or "")}

function request()
  counter = counter + 1
  local i = counter % #bodies + 1
  local body, offs = bodies[i], offsets[i]
  local parts, last = {}, 1
  for k = 1, #offs do
    local at = offs[k] + 1  -- Lua strings count from 1
    parts[#parts + 1] = body:sub(last, at - 1)
    parts[#parts + 1] = le32((counter * 32 + k) % 4294967296)
    last = at + 4
  end
  parts[#parts + 1] = body:sub(last)
  return wrk.format("POST", "/v1/logs", headers, table.concat(parts))
end
