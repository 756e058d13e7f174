"""The OpenTelemetry export over real HTTP.

Against a real OpenTelemetry Collector (built from its official Go modules,
see otel_collector.py): the recorded Claude Code sessions go through the
real ingest route, and every span, log record and metric point is read back
from what the collector received; the collector stopped mid-run and started
again loses nothing beyond what the status reports as dropped.

Against a scripted receiver: retries on 503 and 429 (with Retry-After),
drops on other refusals, headers, gzip and the JSON protocol, the
connection test, and the settings kept across a restart without any
header value on disk.
"""

import datetime
import json
import pathlib
import time
import urllib.request

import pytest

from api_client import Api
from otel_collector import Collector, Sink, collector_binary, no_export_env, wait_until  # noqa: F401 (fixture)
from test_ingest import captured_inputs, envelope

OTEL = "/api/v1/export/configs/opentelemetry"
MODEL_ENV = {"CLAUDE_MODEL": "claude-sonnet-4-5"}


def start(start_server, free_port, env=None):
    srv = start_server(free_port, env={**no_export_env(), **MODEL_ENV, **(env or {})})
    srv.wait_ready()
    return srv, Api(srv.bound_port)


def sessions_of(inputs):
    out = {}
    for hook in inputs:
        out.setdefault(hook["session_id"], []).append(hook)
    return out


def replay(api, inputs, base_ms, step_ms=40, session_id=None, call_prefix=None):
    """Posts the hook inputs as the hook script would, `step_ms` apart on the
    agent's clock; returns {(session, tool_use_id): (pre ms, post ms)}."""
    times = {}
    for i, hook in enumerate(inputs):
        hook = json.loads(json.dumps(hook))
        if session_id:
            hook["session_id"] = session_id
        if call_prefix and "tool_use_id" in hook:
            hook["tool_use_id"] = call_prefix + hook["tool_use_id"]
        ts = base_ms + i * step_ms
        api.post("/api/v1/ingest/event", envelope(hook, ts))
        if "tool_use_id" in hook:
            key = (hook["session_id"], hook["tool_use_id"])
            pre, post = times.get(key, (None, None))
            times[key] = (ts, post) if hook["hook_event_name"] == "PreToolUse" else (pre, ts)
    return times


def enable(api, endpoint, **extra):
    body = {"enabled": True, "endpoint": endpoint, "flush_interval_secs": 1, **extra}
    answer = api.put(OTEL, body)
    assert answer.get("updated") == "opentelemetry", answer
    return answer


def export_status(api):
    return api.get("/api/v1/export/status")["opentelemetry"]


def settled(api):
    """The exporter has nothing waiting and nothing in flight."""
    s = export_status(api)
    return s["queued"] == 0 and s["state"] in ("idle", "off")


def test_recorded_sessions_reach_a_real_collector(collector_binary, tmp_path, start_server, free_port):
    collector = Collector(collector_binary, tmp_path).start()
    try:
        srv, api = start(start_server, free_port)
        enable(api, collector.endpoint)
        inputs = captured_inputs()
        base = int(time.time() * 1000)
        calls = replay(api, inputs, base)
        by_session = sessions_of(inputs)
        tool_calls = {k: v for k, v in calls.items()}

        def arrived(c):
            names = [s["name"] for _, s in c.spans()]
            return (sum(n.startswith("execute_tool ") for n in names) >= len(tool_calls)
                    and sum(n.startswith("invoke_agent ") for n in names) >= len(by_session)
                    and any(name == "tavri.session.tokens" for name, _, _ in c.metric_points()))
        assert collector.wait_for(arrived, 60), collector.spans()
        assert wait_until(lambda: settled(api), 30)

        spans = collector.spans()
        for resource, _ in spans:
            assert resource["service.name"] == "tavri"
            assert resource["host.name"]
            assert "user.name" not in resource  # only when asked for
        roots = {attrs_of(s)["gen_ai.conversation.id"]: s for _, s in spans if s["name"].startswith("invoke_agent")}
        assert set(roots) == set(by_session)
        tools = [s for _, s in spans if s["name"].startswith("execute_tool ")]
        assert len(tools) == len(tool_calls)  # each call once
        for session_id, hooks in by_session.items():
            root = roots[session_id]
            a = attrs_of(root)
            assert root["name"] == "invoke_agent claude-code" and root.get("parentSpanId", "") == ""
            assert a["gen_ai.operation.name"] == "invoke_agent"
            assert a["gen_ai.agent.name"] == "claude-code"
            assert a["gen_ai.provider.name"] == "anthropic"
            assert a["gen_ai.request.model"] == "claude-sonnet-4-5"
            detail = api.get(f"/api/v1/sessions/{session_id}")
            tokens = detail["tokens"]
            assert a["gen_ai.usage.output_tokens"] == tokens["output_tokens"]
            assert a["gen_ai.usage.input_tokens"] == (tokens["input_tokens"] + tokens["cache_read_tokens"]
                                                      + tokens["cache_write_tokens"])
            end_ms = base + 40 * max(i for i, h in enumerate(inputs) if h is hooks[-1])
            assert int(root["endTimeUnixNano"]) == end_ms * 1_000_000  # the SessionEnd hook's time
            mine = [s for s in tools if s["traceId"] == root["traceId"]]
            ended = [h for h in hooks if h["hook_event_name"] in ("PostToolUse", "PostToolUseFailure")]
            assert len(mine) == len(ended)
            for span in mine:
                sa = attrs_of(span)
                assert span["parentSpanId"] == root["spanId"]
                assert int(root["startTimeUnixNano"]) <= int(span["startTimeUnixNano"])
                assert sa["gen_ai.operation.name"] == "execute_tool"
                assert sa["gen_ai.conversation.id"] == session_id
                call = next(h for h in ended if h["tool_use_id"] == sa["gen_ai.tool.call.id"])
                assert span["name"] == "execute_tool " + call["tool_name"] == "execute_tool " + sa["gen_ai.tool.name"]
                pre, post = calls[(session_id, call["tool_use_id"])]
                assert int(span["startTimeUnixNano"]) == pre * 1_000_000
                assert int(span["endTimeUnixNano"]) == post * 1_000_000
                failed = call["hook_event_name"] == "PostToolUseFailure"
                assert (span.get("status", {}).get("code") == 2) == failed, span
                if failed:
                    assert sa["error.type"] == "tool_error"
                    assert span["status"]["message"] == call["error"][:512]

            # One log record per finding and per chosen intervention, linked to the trace.
            pipeline = detail["pipeline"]
            logs = [l for _, l in collector.logs() if l.get("traceId") == root["traceId"]]
            findings = [l for l in logs if l.get("eventName") == "tavri.finding"]
            interventions = [l for l in logs if l.get("eventName") == "tavri.intervention"]
            assert sorted(l["body"]["stringValue"] for l in findings) == sorted(
                d["description"] for d in pipeline["detections"])
            assert len(interventions) == len(pipeline["strategy_results"])
            for l in findings:
                la = attrs_of_log(l)
                assert la["gen_ai.conversation.id"] == session_id
                assert la["tavri.finding.category"] in {d["category"] for d in pipeline["detections"]}

            # Metric points: the latest of each series equals the session's totals.
            latest = latest_points(collector, session_id)
            assert latest[("tavri.session.tokens", "output")] == tokens["output_tokens"]
            counts = {}
            for h in ended:
                counts[h["tool_name"]] = counts.get(h["tool_name"], 0) + 1
            for tool, n in counts.items():
                assert latest[("tavri.session.tool.calls", tool)] == n
            errors = {h["tool_name"] for h in ended if h["hook_event_name"] == "PostToolUseFailure"}
            assert {k[1] for k in latest if k[0] == "tavri.session.tool.errors"} == errors

        status = export_status(api)
        assert status["dropped"] == 0 and status["last_error"] is None, status
        assert status["signals"]["traces"]["sent"] == len(tools) + len(roots)
    finally:
        collector.stop()


def attrs_of(span):
    from otel_collector import attrs
    return attrs(span.get("attributes"))


def attrs_of_log(record):
    from otel_collector import attrs
    return attrs(record.get("attributes"))


def latest_points(collector, session_id):
    """{(metric, type/tool/category): value} of the newest point per series."""
    from otel_collector import attrs
    out, when = {}, {}
    for name, kind, p in collector.metric_points():
        a = attrs(p.get("attributes"))
        if a.get("gen_ai.conversation.id") != session_id:
            continue
        key = (name, a.get("gen_ai.token.type") or a.get("gen_ai.tool.name") or a.get("tavri.finding.category")
               or a.get("tavri.intervention.strategy"))
        t = int(p["timeUnixNano"])
        if t >= when.get(key, -1):
            when[key] = t
            out[key] = int(p["asInt"]) if "asInt" in p else p.get("asDouble")
    return out


@pytest.mark.parametrize("queue", [None, 3])
def test_collector_restart_loses_nothing_beyond_reported_drops(collector_binary, tmp_path, start_server, free_port,
                                                               queue):
    collector = Collector(collector_binary, tmp_path).start()
    srv, api = start(start_server, free_port)
    try:
        extra = {"batch_size": 4} if queue is None else {"batch_size": 4, "max_queue_size": queue}
        enable(api, collector.endpoint, **extra)
        first = captured_inputs()
        sessions = sessions_of(first)
        base = int(time.time() * 1000)
        replay(api, list(sessions.values())[0], base, session_id="before")
        assert collector.wait_for(lambda c: any(s["name"].startswith("invoke_agent") for _, s in c.spans()), 60)

        collector.stop()
        produced = 0
        for round_ in range(3):  # the recorded session again, under new ids, while nobody listens
            for i, hooks in enumerate(sessions.values()):
                replay(api, hooks, base + 10_000 * (round_ + 1), session_id=f"while-down-{round_}-{i}")
                produced += sum(h["hook_event_name"] in ("PostToolUse", "PostToolUseFailure", "SessionEnd")
                                for h in hooks)
        assert wait_until(lambda: export_status(api)["failed_requests"] > 0, 30), export_status(api)
        assert export_status(api)["state"] == "retrying"

        collector = Collector(collector_binary, tmp_path, port=collector.port).start()  # same port, same file
        assert wait_until(lambda: settled(api), 90), export_status(api)
        status = export_status(api)
        traces = status["signals"]["traces"]
        received = {s["spanId"] for _, s in collector.spans()
                    if attrs_of(s)["gen_ai.conversation.id"].startswith("while-down-")}
        assert len(received) + traces["dropped"] == produced, (len(received), traces, produced)
        if queue is None:
            assert traces["dropped"] == 0 and len(received) == produced
        else:
            assert traces["dropped"] > 0  # the bounded queue overflowed, and says so
        assert status["last_error"] is not None and str(collector.port) in status["last_error"]
    finally:
        collector.stop()


OTLP_FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "otlp"
SCENARIOS = pathlib.Path(__file__).resolve().parents[1] / "scenarios"


def post_telemetry(srv, name, session_id):
    """Posts a body the Claude Code CLI sent (recorded, OTLP/JSON) to the
    server's own receiver, its records naming `session_id`."""
    body = json.loads((OTLP_FIXTURES / name).read_text())
    for rl in body["resourceLogs"]:
        for sl in rl["scopeLogs"]:
            for rec in sl["logRecords"]:
                for a in rec["attributes"]:
                    if a["key"] == "session.id":
                        a["value"] = {"stringValue": session_id}
    req = urllib.request.Request(f"http://127.0.0.1:{srv.bound_port}/v1/logs", method="POST",
                                 data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        assert r.status == 200


def unix_ns(text):
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int(t.timestamp() * 1_000_000) * 1000


def test_telemetry_requests_become_chat_spans(collector_binary, tmp_path, start_server, free_port):
    collector = Collector(collector_binary, tmp_path).start()
    try:
        srv, api = start(start_server, free_port)
        enable(api, collector.endpoint)
        sid = "with-telemetry"
        replay(api, list(sessions_of(captured_inputs()).values())[0], int(time.time() * 1000), session_id=sid)

        def mine(c, prefix):
            return [s for _, s in c.spans() if s["name"].startswith(prefix)
                    and attrs_of(s)["gen_ai.conversation.id"] == sid]
        assert collector.wait_for(lambda c: mine(c, "invoke_agent "), 60)
        assert wait_until(lambda: settled(api), 30)
        assert mine(collector, "chat ") == []
        # The agent's telemetry comes after the session ended (the CLI sends it in batches).
        post_telemetry(srv, "session-json-logs.json", sid)
        records = api.get(f"/api/v1/sessions/{sid}/analysis")["api_requests"]
        assert len(records) == 3
        assert collector.wait_for(lambda c: len(mine(c, "chat ")) >= 3
                                  and latest_points(c, sid).get(("tavri.session.api.requests", None)) == 3, 60)
        post_telemetry(srv, "session-json-logs.json", sid)  # delivered twice: still one span per request
        time.sleep(1.5)  # a flush interval: anything sent again would be here by now
        assert wait_until(lambda: settled(api), 30)

        root = mine(collector, "invoke_agent ")[0]
        chats = sorted(mine(collector, "chat "), key=lambda s: int(s["endTimeUnixNano"]))
        assert len(chats) == 3, chats
        for span, rec in zip(chats, records):
            a = attrs_of(span)
            assert span["name"] == "chat " + rec["model"] and span["kind"] == 3  # SPAN_KIND_CLIENT
            assert span["traceId"] == root["traceId"] and span["parentSpanId"] == root["spanId"]
            assert a["gen_ai.operation.name"] == "chat"
            assert a["gen_ai.provider.name"] == "anthropic"
            assert a["gen_ai.request.model"] == rec["model"]
            assert a["gen_ai.usage.input_tokens"] == (rec["input_tokens"] + rec["cache_read_tokens"]
                                                      + rec["cache_creation_tokens"]) == 1200
            assert a["gen_ai.usage.output_tokens"] == rec["output_tokens"] == 42
            assert a["gen_ai.usage.cache_read.input_tokens"] == rec["cache_read_tokens"]
            assert a["gen_ai.usage.cache_creation.input_tokens"] == rec["cache_creation_tokens"]
            assert a["tavri.cost.usd"] == pytest.approx(rec["cost_usd"])
            end, start_ = int(span["endTimeUnixNano"]), int(span["startTimeUnixNano"])
            assert abs(end - unix_ns(rec["time"])) < 1_000_000
            assert end - start_ == rec["duration_ms"] * 1_000_000 > 0
            assert span.get("status", {}).get("code", 0) != 2

        # Cost as the dashboard shows it: from the agent's telemetry.
        tokens = api.get(f"/api/v1/sessions/{sid}")["tokens"]
        assert tokens["cost_source"] == "telemetry" and tokens["cost_usd"] == pytest.approx(0.01692)
        latest = latest_points(collector, sid)
        assert latest[("tavri.session.cost", None)] == pytest.approx(tokens["cost_usd"])
        assert latest[("tavri.session.api.requests", None)] == 3
        assert export_status(api)["dropped"] == 0
    finally:
        collector.stop()


def test_findings_leave_redacted_as_the_views_show_them(collector_binary, tmp_path, start_server, free_port):
    scenario = SCENARIOS / "secret-aws-key-pair-in-output"
    hooks = [json.loads(line) for line in (scenario / "hooks.jsonl").read_text().splitlines() if line.strip()]
    planted = ("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")
    assert any(p in json.dumps(hooks) for p in planted)  # the recording carries the credentials
    collector = Collector(collector_binary, tmp_path).start()
    try:
        srv, api = start(start_server, free_port)
        enable(api, collector.endpoint)
        replay(api, hooks, int(time.time() * 1000), session_id="leaky")
        detections = api.get("/api/v1/sessions/leaky")["pipeline"]["detections"]
        assert any(d["category"] == "secret_leak" for d in detections), detections

        def findings(c):
            return [l for _, l in c.logs() if l.get("eventName") == "tavri.finding"]
        assert collector.wait_for(lambda c: len(findings(c)) >= len(detections)
                                  and any(s["name"].startswith("invoke_agent") for _, s in c.spans()), 60)
        assert wait_until(lambda: settled(api), 30)
        assert sorted(l["body"]["stringValue"] for l in findings(collector)) == sorted(
            d["description"] for d in detections)
        received = collector.out.read_text()
        for p in planted:
            assert p not in received
    finally:
        collector.stop()


# ---------------------------------------------------------------- scripted receiver


@pytest.fixture
def sink():
    s = Sink()
    yield s
    s.close()


def tool_session(api, session_id, base=None):
    hooks = list(sessions_of(captured_inputs()).values())[0]
    return replay(api, hooks, base or int(time.time() * 1000), session_id=session_id)


def test_retries_on_503_and_429_then_delivers(start_server, free_port, sink):
    sink.answers = [(503, {}), (429, {"Retry-After": "1"}), (200, {})]
    srv, api = start(start_server, free_port)
    enable(api, sink.endpoint, headers={"Authorization": "Bearer team-token-1"})
    tool_session(api, "retry-me")
    assert wait_until(lambda: export_status(api)["signals"]["traces"]["sent"] >= 3, 40), export_status(api)
    traces = [r for r in sink.seen() if r[0] == "/v1/traces"]
    assert len(traces) >= 3
    # The refused batch was sent again, unchanged, after the waits.
    assert traces[0][2] == traces[1][2] == traces[2][2]
    for path, headers, body in sink.seen():
        assert headers["Authorization"] == "Bearer team-token-1"
        assert headers["Content-Type"] == "application/x-protobuf"
        assert headers["Content-Encoding"] == "gzip"
    status = export_status(api)
    assert status["dropped"] == 0 and status["failed_requests"] >= 2
    # The token is sent, never shown.
    assert "team-token-1" not in json.dumps(api.get(OTEL))


def test_other_refusals_drop_the_batch_and_say_why(start_server, free_port, sink):
    sink.answers = [(400, {})]
    srv, api = start(start_server, free_port)
    enable(api, sink.endpoint, protocol="http/json", compression="none")
    tool_session(api, "refused")
    assert wait_until(lambda: export_status(api)["signals"]["traces"]["dropped"] >= 3, 30), export_status(api)
    status = export_status(api)
    assert "HTTP 400" in status["last_error"] and status["signals"]["traces"]["sent"] == 0
    path, headers, body = sink.seen()[0]
    assert headers["Content-Type"] == "application/json" and "Content-Encoding" not in headers
    assert "resourceSpans" in json.loads(body) or "resourceLogs" in json.loads(body) or "resourceMetrics" in json.loads(body)


def test_connection_test_really_tries(start_server, free_port, sink):
    srv, api = start(start_server, free_port)
    assert api.post("/api/v1/export/test/opentelemetry") == {
        "target": "opentelemetry", "connected": False, "message": "no endpoint configured"}
    ok = api.post("/api/v1/export/test/opentelemetry", {"endpoint": sink.endpoint, "headers": {"X-Team": "a"}})
    assert ok["connected"] is True and ok["status"] == 200, ok
    path, headers, _ = sink.seen()[-1]
    assert path == "/v1/traces" and headers["X-Team"] == "a"
    closed = f"http://127.0.0.1:{free_port + 1 if free_port < 65000 else 1}"
    bad = api.post("/api/v1/export/test/opentelemetry", {"endpoint": closed})
    assert bad["connected"] is False and bad["status"] is None and "connect" in bad["message"], bad
    assert api.post("/api/v1/export/test/opentelemetry", {"endpoint": "https://x"})["connected"] is False
    # Trying changes nothing.
    assert api.get(OTEL)["enabled"] is False and api.get(OTEL)["endpoint"] == ""
    # The other targets answer as before.
    assert api.post("/api/v1/export/test/slack") == {"target": "slack", "connected": False,
                                                     "message": "API key not configured"}


def test_settings_survive_a_restart_without_header_values(start_server, tmp_home, free_port, sink):
    srv, api = start(start_server, free_port, env={"TAVRI_TEST_TEAM_AUTH": "Bearer from-env"})
    answer = enable(api, sink.endpoint, batch_size=7,
                    headers={"X-Plain": "plain-secret-1", "Authorization": "${env:TAVRI_TEST_TEAM_AUTH}"})
    assert answer["config"]["headers"] == {"X-Plain": "********", "Authorization": "${env:TAVRI_TEST_TEAM_AUTH}"}
    assert api.get("/api/v1/export/configs")["configs"][2] == {
        "target": "opentelemetry", "enabled": True, "endpoint": sink.endpoint, "batch_size": 7,
        "flush_interval_secs": 1}
    bad = api.put(OTEL, {"batch_size": 0})
    assert "batch_size" in bad["error"] and api.get(OTEL)["batch_size"] == 7
    assert srv.interrupt() == 0

    kept = (tmp_home / ".tavri" / "export.json").read_text()
    assert "plain-secret-1" not in kept and "from-env" not in kept

    srv, api = start(start_server, free_port, env={"TAVRI_TEST_TEAM_AUTH": "Bearer from-env"})
    config = api.get(OTEL)
    assert config["enabled"] is True and config["batch_size"] == 7
    assert config["headers"] == {"X-Plain": None, "Authorization": "${env:TAVRI_TEST_TEAM_AUTH}"}
    tool_session(api, "after-restart")
    assert wait_until(lambda: sink.seen(), 30)
    headers = sink.seen()[0][1]
    assert headers["Authorization"] == "Bearer from-env" and "X-Plain" not in headers

    # Turning it off stops sending at once.
    api.put(OTEL, {"enabled": False})
    before = len(sink.seen())
    tool_session(api, "while-off")
    time.sleep(2.5)
    assert len(sink.seen()) == before and export_status(api)["state"] == "off"


def test_serve_arguments_and_environment_set_the_same_record(start_server, tmp_home, free_port, sink):
    srv, api = start(start_server, free_port, env={"TAVRI_OTLP_ENDPOINT": sink.endpoint,
                                                   "TAVRI_OTLP_HEADERS": "X-Team=a%20b,X-Other=c"})
    config = api.get(OTEL)
    assert config["enabled"] is True and config["endpoint"] == sink.endpoint
    assert config["headers"] == {"X-Team": "********", "X-Other": "********"}
    assert srv.interrupt() == 0

    bad = start_server(free_port, env={**no_export_env(), "TAVRI_OTLP_ENDPOINT": "https://collector:4318"})
    assert bad.finish(60) != 0
    assert any("https" in line for line in bad.err_lines), bad.err_lines


def test_command_line_sets_and_checks_the_export(tmp_home, free_port, sink):
    import subprocess
    import sys
    from conftest import child_env
    from serverproc import NEW_PROCESS_GROUP, send_interrupt

    def cli(*args, timeout=60):
        return subprocess.run([sys.executable, "-m", "tavri_sdk", "serve", "--port", str(free_port), *args],
                              env=child_env(tmp_home, no_export_env()), capture_output=True, text=True,
                              timeout=timeout)
    bad = cli("--otlp-endpoint", sink.endpoint, "--otlp-header", "novalue")
    assert bad.returncode == 2 and "KEY=VALUE" in bad.stderr
    https = cli("--otlp-endpoint", "https://collector:4318")
    assert https.returncode == 2 and "https endpoints are not supported" in https.stderr
    header = cli("--otlp-endpoint", sink.endpoint, "--otlp-header", "Content-Type=text/plain")
    assert header.returncode == 2 and "set by the exporter itself" in header.stderr
    assert not (tmp_home / ".tavri" / "export.json").exists()  # nothing was started, nothing kept

    srv = subprocess.Popen([sys.executable, "-m", "tavri_sdk", "serve", "--port", str(free_port),
                            "--otlp-endpoint", sink.endpoint, "--otlp-header", "X-Team=cli"],
                           env=child_env(tmp_home, no_export_env()), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, creationflags=NEW_PROCESS_GROUP)
    try:
        api = Api(free_port)
        config = wait_until(lambda: _try(lambda: api.get(OTEL)), 30)
        assert config["enabled"] is True and config["endpoint"] == sink.endpoint
        assert config["headers"] == {"X-Team": "********"}
    finally:
        send_interrupt(srv)
        srv.wait(timeout=60)


def _try(f):
    try:
        return f()
    except OSError:
        return None


def test_shutdown_sends_what_waits(start_server, free_port, sink):
    srv, api = start(start_server, free_port)
    api.put(OTEL, {"enabled": True, "endpoint": sink.endpoint, "batch_size": 1000, "flush_interval_secs": 3600,
                   "protocol": "http/json"})
    tool_session(api, "at-shutdown")
    time.sleep(1)
    assert sink.seen() == [] and export_status(api)["queued"] > 0  # nothing is due yet
    assert srv.interrupt() == 0
    from otel_collector import flatten
    spans = [s for path, _, body in sink.seen() if path == "/v1/traces"
             for _, _, s in flatten(json.loads(body), "resourceSpans", "scopeSpans", "spans")]
    assert sorted(s["name"] for s in spans) == ["execute_tool Bash", "execute_tool Read", "invoke_agent claude-code"]
    assert any(path == "/v1/metrics" for path, _, _ in sink.seen())
