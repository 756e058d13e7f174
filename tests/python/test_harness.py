"""The harness configuration routes over real HTTP: defaults, one-entry
changes and their order rules, dry_run through the intervention type, and
the fixed version and efficacy answers."""

import json

import pytest

from api_client import Api, api, assert_sorted_keys  # noqa: F401 (fixture)

OBSERVERS = ["token", "latency", "cost", "accuracy", "security", "reliability", "context_quality",
             "orch", "comm", "compliance", "memory", "diversity"]
DETECTORS = ["loop", "stale_context", "cost_anomaly", "deadlock", "hallucination", "prompt_injection",
             "secret_leak", "variety_collapse", "conversation_stall", "goal_drift", "model_mismatch",
             "accuracy_risk", "runaway_cost", "resource_exhaustion", "output_degradation", "compliance_gap"]
STRATEGIES = ["nudge", "compact", "pause", "escalate", "fork", "reroute", "rollback", "diversify", "isolate",
              "circuit_break", "replace", "interject", "degrade", "quarantine"]


@pytest.fixture
def fresh(start_server, free_port):
    srv = start_server(free_port)
    srv.wait_ready()
    return Api(srv.bound_port)


def check_counts_and_catalogues(cfg):
    assert cfg["observer_count"] == len(cfg["observers"])
    assert cfg["detector_count"] == len(cfg["detectors"])
    assert cfg["strategy_count"] == len(cfg["strategies"])
    assert (cfg["all_observers"], cfg["all_detectors"], cfg["all_strategies"]) == (OBSERVERS, DETECTORS, STRATEGIES)


def test_defaults(fresh):
    cfg = fresh.get("/api/v1/harness")
    assert_sorted_keys(cfg)
    assert cfg["version"] == "0.3.0" and cfg["preset"] == "claude-code" and cfg["dry_run"] is False
    assert (cfg["observers"], cfg["detectors"], cfg["strategies"]) == (OBSERVERS, DETECTORS, STRATEGIES)
    assert (cfg["observer_count"], cfg["detector_count"], cfg["strategy_count"]) == (12, 16, 14)
    check_counts_and_catalogues(cfg)
    assert fresh.get("/api/v1/harness/versions") == {"versions": ["0.3.0"], "current": "0.3.0"}
    msg = "Efficacy data requires completed sessions"
    assert fresh.get("/api/v1/harness/detectors/efficacy") == {"detectors": [], "message": msg}
    assert fresh.get("/api/v1/harness/strategies/efficacy") == {"strategies": [], "message": msg}


def test_toggle_order_duplicates_and_defaults(fresh):
    off = fresh.put("/api/v1/harness", {"type": "observer", "id": "cost", "enabled": False})
    assert_sorted_keys(off)
    assert off["updated"] is True and off["type"] == "observer" and off["id"] == "cost" and off["enabled"] is False
    assert "cost" not in off["observers"] and len(off["observers"]) == 11
    # Enabling again appends at the end: the order now differs from the default.
    on = fresh.put("/api/v1/harness", {"type": "observer", "id": "cost", "enabled": True})
    assert on["observers"] == [o for o in OBSERVERS if o != "cost"] + ["cost"]
    # Already enabled: unchanged. No `enabled` (or a non-boolean one) enables.
    again = fresh.put("/api/v1/harness", {"type": "observer", "id": "token"})
    assert again["enabled"] is True and again["observers"] == on["observers"]
    added = fresh.put("/api/v1/harness", {"type": "strategy", "id": "my_strategy", "enabled": "no"})
    assert added["enabled"] is True and added["strategies"] == STRATEGIES + ["my_strategy"]
    gone = fresh.put("/api/v1/harness", {"type": "detector", "id": "loop", "enabled": False})
    assert gone["detectors"] == DETECTORS[1:]

    cfg = fresh.get("/api/v1/harness")
    assert cfg["observers"] == on["observers"] and cfg["detectors"] == DETECTORS[1:]
    assert cfg["strategies"][-1] == "my_strategy"
    check_counts_and_catalogues(cfg)


def test_dry_run_follows_the_intervention_type(fresh):
    res = fresh.put("/api/v1/harness", {"type": "intervention", "id": "enabled", "enabled": False})
    assert (res["observers"], res["detectors"], res["strategies"]) == (OBSERVERS, DETECTORS, STRATEGIES)
    assert fresh.get("/api/v1/harness")["dry_run"] is True
    fresh.put("/api/v1/harness", {"type": "intervention", "id": "whatever"})
    assert fresh.get("/api/v1/harness")["dry_run"] is False


@pytest.mark.parametrize("raw", [
    '{"type": "plugin", "id": "cost", "enabled": false}',
    '{"type": "Observer", "id": "cost", "enabled": false}',  # types match exactly
    '{"id": "cost", "enabled": false}',
    '{"type": 5, "id": "cost", "enabled": false}',
    '[]',
    '"observer"',
    'null',
    '42',
])
def test_unknown_types_and_odd_bodies_change_nothing(api, raw):
    before = api.get("/api/v1/harness")
    res = api.put("/api/v1/harness", raw=raw)
    body = json.loads(raw)
    expected_type = body.get("type") if isinstance(body, dict) and isinstance(body.get("type"), str) else ""
    assert res["updated"] is True and res["type"] == expected_type
    assert res["id"] == ("cost" if isinstance(body, dict) else "") and isinstance(res["enabled"], bool)
    assert api.get("/api/v1/harness") == before


def test_body_that_is_not_json_is_refused(api):
    for raw in ["", "{", "type=observer"]:
        status, payload = api.call("PUT", "/api/v1/harness", raw=raw)
        assert status == 400 and "error" in payload
    assert api.get("/api/v1/harness")["observer_count"] == 12


def post_tool_use(session_id, n):
    """A PostToolUse envelope as the hook script posts it."""
    return {"agentClass": "claude-code", "sessionId": session_id, "agentId": "root", "hookName": "PostToolUse",
            "toolName": "Read",
            "payload": {"session_id": session_id, "hook_event_name": "PostToolUse", "tool_name": "Read",
                        "tool_input": {"file_path": f"/p/f{n}.txt"}, "tool_response": "hello", "cwd": "/p"},
            "cwd": "/p", "timestamp": 1700000000000 + n, "flags": {}}


def observed(api, session_id, n):
    answer = api.post("/api/v1/ingest/event", post_tool_use(session_id, n))
    return answer["pipeline"]["observations"]


def test_changes_take_effect_on_the_next_ingested_envelope(fresh):
    everything = observed(fresh, "cfg", 0)
    assert len(everything) >= 2
    all_dims = [o["dimension"] for o in everything]

    for name in OBSERVERS:
        fresh.put("/api/v1/harness", {"type": "observer", "id": name, "enabled": False})
    assert observed(fresh, "cfg", 1) == []
    # A session that already exists and a new one both follow the change.
    assert observed(fresh, "other", 2) == []

    # Re-enabling observers one at a time brings back exactly their values.
    back = []
    for name in OBSERVERS:
        fresh.put("/api/v1/harness", {"type": "observer", "id": name})
        dims = [o["dimension"] for o in observed(fresh, "cfg", 3 + len(back))]
        assert len(dims) <= len(back) + 1
        back.append(name)
    assert sorted(dims) == sorted(all_dims)

    # Names the preset lacks add nothing; the run goes on as before.
    fresh.put("/api/v1/harness", {"type": "observer", "id": "no_such_observer"})
    assert sorted(o["dimension"] for o in observed(fresh, "cfg", 99)) == sorted(all_dims)
