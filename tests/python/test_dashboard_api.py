"""The routes the dashboard reads at scale, over real HTTP: the session
list's search, filters, sort and paging (and the plain list left as it
was), sessions' projects, the analytics aggregates and the per-project and
per-day totals, the catalogue, and the server-wide session feed."""

import http.client
import json
import pathlib
import time

import pytest

from api_client import Api, module_server

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "claude-code-hooks.jsonl"
PLAIN_ENTRY_KEYS = {"agent_type", "completed_at", "created_at", "health_score", "id", "model", "pipeline",
                    "status", "stop_reason", "task", "tool_calls", "total_tokens"}
ROW_KEYS = PLAIN_ENTRY_KEYS | {"project", "cwd", "duration_secs", "cost_usd", "findings", "last_activity", "activity"}


def fixture_inputs():
    return [json.loads(line) for line in FIXTURES.read_text().splitlines() if line.strip()]


def hook(api, session_id, name, cwd, **extra):
    api.post("/api/v1/ingest/hook", dict({"session_id": session_id, "hook_event_name": name, "cwd": cwd}, **extra))


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The captured sessions, plus sessions in two projects (one a git
    work tree whose hooks run in a sub-folder), with distinct call counts."""
    srv, api = module_server(tmp_path_factory)
    repo = tmp_path_factory.mktemp("repo")
    (repo / ".git").mkdir()
    (repo / "src" / "deep").mkdir(parents=True)
    loose = tmp_path_factory.mktemp("loose")
    for h in fixture_inputs():
        api.post("/api/v1/ingest/hook", h)
    made = []
    for i in range(7):
        sid = f"scale{i:02d}-aaaa-bbbb-cccc-000000000000"
        cwd = str(repo / "src" / "deep") if i % 2 == 0 else str(loose)
        hook(api, sid, "UserPromptSubmit", cwd, prompt=f"Task number {i} {'Alpha' if i == 3 else ''}")
        for c in range(i):
            hook(api, sid, "PostToolUse", cwd, tool_name="Glob", tool_input={"pattern": f"{c}/*"},
                 tool_response={"filenames": []}, tool_use_id=f"t{c}")
        made.append(sid)
    yield srv, api, repo, loose, made
    srv.kill()


def test_plain_list_is_unchanged(world):
    _, api, *_ = world
    body = api.get("/api/v1/sessions")
    assert set(body) == {"sessions", "total"}
    assert body["total"] == len(body["sessions"]) == 9
    for entry in body["sessions"]:
        assert set(entry) == PLAIN_ENTRY_KEYS
    starts = [e["created_at"] for e in body["sessions"]]
    assert starts == sorted(starts, reverse=True)


def test_projects_are_git_roots_else_the_directory(world):
    _, api, repo, loose, made = world
    rows = {r["id"]: r for r in api.get("/api/v1/sessions?limit=1000")["sessions"]}
    assert rows[made[0]]["project"] == str(repo)
    assert rows[made[0]]["cwd"] == str(repo / "src" / "deep")
    assert rows[made[1]]["project"] == str(loose)
    # The captured sessions ran in a folder that does not exist here.
    captured = fixture_inputs()[0]
    assert rows[captured["session_id"]]["project"] == captured["cwd"]
    only = api.get("/api/v1/sessions?project=" + str(repo))
    assert sorted(r["id"] for r in only["sessions"]) == [made[i] for i in (0, 2, 4, 6)]
    assert only["total"] == 4


def test_query_pages_sorts_and_searches(world):
    _, api, repo, loose, made = world
    page = api.get("/api/v1/sessions?sort=-calls&limit=3")
    assert set(page) == {"sessions", "total", "offset", "limit", "next_offset", "sort"}
    assert [r["id"] for r in page["sessions"]] == [made[6], made[5], made[4]]
    assert (page["total"], page["offset"], page["limit"], page["next_offset"], page["sort"]) == (9, 0, 3, 3, "-calls")
    for r in page["sessions"]:
        assert set(r) == ROW_KEYS and len(r["activity"]) == 30
    # Pages never overlap and together hold everything once.
    seen = []
    offset = 0
    while offset is not None:
        p = api.get(f"/api/v1/sessions?sort=calls&limit=4&offset={offset}")
        seen += [r["id"] for r in p["sessions"]]
        offset = p["next_offset"]
    assert len(seen) == len(set(seen)) == 9
    calls = {r["id"]: r["tool_calls"] for r in api.get("/api/v1/sessions?limit=100")["sessions"]}
    assert [calls[i] for i in seen] == sorted(calls[i] for i in seen)
    assert api.get("/api/v1/sessions?offset=50")["sessions"] == []

    # Search: task, id and project, any case.
    assert [r["id"] for r in api.get("/api/v1/sessions?q=alpha")["sessions"]] == [made[3]]
    assert [r["id"] for r in api.get("/api/v1/sessions?q=SCALE05")["sessions"]] == [made[5]]
    assert api.get("/api/v1/sessions?q=" + loose.name)["total"] == 3
    assert api.get("/api/v1/sessions?status=completed")["total"] == 2
    assert api.get("/api/v1/sessions?q=nothing-like-this")["sessions"] == []


@pytest.mark.parametrize("query", ["limit=0", "limit=1001", "limit=ten", "offset=-1", "sort=colour", "sort=-"])
def test_bad_query_is_refused_in_words(world, query):
    _, api, *_ = world
    status, body = api.call("GET", "/api/v1/sessions?" + query)
    assert status == 400 and isinstance(body["error"], str) and body["error"]


def test_analytics_sum_what_the_sessions_say(world):
    _, api, repo, loose, made = world
    rows = api.get("/api/v1/sessions?limit=1000")["sessions"]
    costs = {}
    for r in rows:
        a = api.get(f"/api/v1/sessions/{r['id']}/analysis")
        # One cost figure everywhere: the analysis, the list, the analytics.
        assert r["cost_usd"] == pytest.approx(a["token_analysis"]["effective_cost_usd"])
        costs[r["id"]] = r["cost_usd"]
    assert sum(costs.values()) > 0
    o = api.get("/api/v1/analytics/overview")
    assert o["total_sessions"] == 9
    assert o["total_tokens"] == sum(r["total_tokens"] for r in rows) > 0
    assert o["total_cost"] == pytest.approx(sum(costs.values()))
    scores = [r["health_score"]["overall"] for r in rows if r["health_score"]]
    assert o["avg_health"] == pytest.approx(sum(scores) / len(scores))
    assert o["interventions_total"] == sum(r["pipeline"]["intervention_count"] for r in rows)
    assert {c["session_id"]: c["cost"] for c in api.get("/api/v1/analytics/costs")["costs"]} == pytest.approx(costs)
    assert {t["session_id"]: t["tokens"] for t in api.get("/api/v1/analytics/tokens")["tokens"]} == \
        {r["id"]: r["total_tokens"] for r in rows}
    iv = api.get("/api/v1/analytics/interventions")
    assert iv["total"] == sum(i["count"] for i in iv["interventions"]) == o["interventions_total"]

    split = api.get("/api/v1/analytics/projects")
    by_project = {p["project"]: p for p in split["projects"]}
    assert set(by_project) == {str(repo), str(loose), fixture_inputs()[0]["cwd"]}
    assert by_project[str(repo)]["sessions"] == 4
    assert by_project[str(repo)]["tool_calls"] == 0 + 2 + 4 + 6
    for key in ("sessions", "tool_calls", "tokens"):
        assert sum(p[key] for p in split["projects"]) == sum(d[key] for d in split["days"])
    assert sum(p["cost_usd"] for p in split["projects"]) == pytest.approx(o["total_cost"])
    assert [list(d) for d in split["days"]][0] == ["cost_usd", "day", "sessions", "tokens", "tool_calls"]
    assert all(len(d["day"]) == 10 for d in split["days"])
    shares = [p["cost_usd"] for p in split["projects"]]
    assert shares == sorted(shares, reverse=True)


def test_empty_store_analytics(tmp_path_factory):
    srv, api = module_server(tmp_path_factory)
    try:
        assert api.get("/api/v1/analytics/overview") == {
            "avg_health": 1.0, "completed": 0, "interventions_total": 0, "running": 0,
            "total_cost": 0.0, "total_sessions": 0, "total_tokens": 0}
        assert api.get("/api/v1/analytics/projects") == {"days": [], "projects": []}
        assert api.get("/api/v1/analytics/interventions") == {"interventions": [], "total": 0}
        assert api.get("/api/v1/sessions?limit=5") == {
            "limit": 5, "next_offset": None, "offset": 0, "sessions": [], "sort": "-start", "total": 0}
    finally:
        srv.kill()


def test_catalogue_is_the_servers_own_lists(world):
    _, api, *_ = world
    cat = api.get("/api/v1/catalogue")
    harness = api.get("/api/v1/harness")
    assert [o["id"] for o in cat["observers"]] == harness["all_observers"]
    assert [d["id"] for d in cat["detectors"]] == harness["all_detectors"]
    assert [s["id"] for s in cat["strategies"]] == harness["all_strategies"]
    assert (len(cat["observers"]), len(cat["detectors"]), len(cat["strategies"])) == (12, 16, 14)
    for entry in cat["observers"] + cat["detectors"] + cat["strategies"]:
        assert entry["title"] and entry["description"]
    assert {"id": "token", "title": "Token Watcher",
            "description": "Token efficiency, cache hit rate, waste detection"} in cat["observers"]
    assert [m["id"] for m in cat["remediation_modes"]] == ["observe", "advise", "enforce"]
    assert [m["id"] for m in cat["hook_modes"]] == ["command", "http", "none"]
    assert len(cat["presets"]) == 31 and {"name", "observers", "detectors", "strategies"} <= set(cat["presets"][0])
    import tavri_sdk
    assert cat["version"] == tavri_sdk.get_version()


def read_events(conn_response, want, timeout=10):
    """Reads server-sent events until want(list of parsed data) holds."""
    got = []
    deadline = time.monotonic() + timeout
    buf = b""
    while not want(got):
        assert time.monotonic() < deadline, got
        chunk = conn_response.fp.read1(65536) if hasattr(conn_response.fp, "read1") else conn_response.read(1)
        assert chunk, "stream ended"
        buf += chunk
        while b"\n\n" in buf:
            event, buf = buf.split(b"\n\n", 1)
            for line in event.decode().splitlines():
                if line.startswith("data: "):
                    got.append(json.loads(line[6:]))
    return got


def test_feed_tells_changes_and_removals(world):
    srv, api, repo, *_ = world
    conn = http.client.HTTPConnection("127.0.0.1", api.port, timeout=10)
    conn.request("GET", "/api/v1/stream")
    res = conn.getresponse()
    assert res.status == 200 and res.getheader("Content-Type") == "text/event-stream"
    sid = "feed0000-aaaa-bbbb-cccc-000000000000"
    hook(api, sid, "UserPromptSubmit", str(repo), prompt="Followed live")
    # The session is told as it changes: created first, its project found
    # by the next step of the same hook, so wait for the entry that has it.
    got = read_events(res, lambda g: any(s["id"] == sid and s["project"] for m in g for s in m.get("sessions", [])))
    entry = next(s for m in got for s in m.get("sessions", []) if s["id"] == sid and s["project"])
    assert set(entry) == ROW_KEYS and entry["task"] == "Followed live" and entry["project"] == str(repo)
    assert all(m["type"] in ("sessions", "resync") for m in got)
    api.delete(f"/api/v1/sessions/{sid}")
    read_events(res, lambda g: any(sid in m.get("removed", []) for m in g))
    conn.close()


def test_project_and_history_survive_a_restart(tmp_path):
    from conftest import ServerProcess, find_free_ports
    repo = tmp_path / "repo"
    (repo / ".git").mkdir(parents=True)
    home = tmp_path / "home"
    home.mkdir()
    srv = ServerProcess(find_free_ports(1), home)
    srv.wait_ready()
    api = Api(srv.bound_port)
    sid = "keep0000-aaaa-bbbb-cccc-000000000000"
    hook(api, sid, "SessionStart", str(repo), source="startup")
    hook(api, sid, "UserPromptSubmit", str(repo), prompt="Remember me")
    before = api.get(f"/api/v1/sessions/{sid}/analysis")["series"]
    assert len(before["samples"]) == 2
    srv.interrupt()
    srv = ServerProcess(find_free_ports(1), home)
    try:
        srv.wait_ready()
        api = Api(srv.bound_port)
        row = api.get("/api/v1/sessions?q=keep0000")["sessions"][0]
        assert (row["project"], row["cwd"]) == (str(repo), str(repo))
        after = api.get(f"/api/v1/sessions/{sid}/analysis")["series"]
        # Times are kept to the millisecond in the file.
        assert [s["tokens"] for s in after["samples"]] == [s["tokens"] for s in before["samples"]]
        assert [s["health"] for s in after["samples"]] == [s["health"] for s in before["samples"]]
        assert [s["at"][:23] for s in after["samples"]] == [s["at"][:23] for s in before["samples"]]
    finally:
        srv.kill()
