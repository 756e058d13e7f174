"""The dashboard in a real browser (Debian's Chromium driven by Playwright)
against the real server, fed with the captured Claude Code hook inputs
through the real Node.js hook script.

Every server runs with a throw-away home directory. Screenshots of each page
(1280x800 and a 390-pixel-wide phone) land in build/screenshots/.
"""

import json
import os
import re
import pathlib
import shutil
import subprocess
import sys
import time
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))
from conftest import ServerProcess, child_env, find_free_ports  # noqa: E402

playwright_api = pytest.importorskip("playwright.sync_api")

CHROMIUM = "/usr/bin/chromium"
CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--no-first-run", "--disable-sync"]
HOOK_SCRIPT = REPO / "src" / "tavri" / "server" / "assets" / "observe_hook.mjs"
FIXTURES = REPO / "tests" / "fixtures" / "claude-code-hooks.jsonl"
SHOTS = REPO / "build" / "screenshots"

pytestmark = [
    pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Debian's chromium is not installed"),
    pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed"),
]

# Agent text that would run if it ever became markup.
SCRIPT_TAG = "<script>window.__pwned='script'</script>"
IMG_TAG = "<img src=x onerror=window.__pwned='img'>"
XSS_SESSION = "xss0000-aaaa-bbbb-cccc-000000000001"
BUSY_SESSION = "busy0000-aaaa-bbbb-cccc-000000000002"

PAGES = ["run", "sessions", "audit", "analytics", "meta", "settings"]
TABS = ["overview", "timeline", "tools", "detections", "hooks"]


# ---------------------------------------------------------------- helpers

def fixture_inputs():
    return [json.loads(l) for l in FIXTURES.read_text().splitlines() if l.strip()]


def run_hook(port, home, hook_input):
    """One hook call exactly as Claude Code makes it: the script with the
    hook's JSON on standard input."""
    env = child_env(home)
    for name in ("TAVRI_SERVER_URL", "TAVRI_SERVER_PORT", "CLAUDE_MODEL", "ANTHROPIC_MODEL"):
        env.pop(name, None)
    subprocess.run(["node", str(HOOK_SCRIPT), "--port", str(port)], input=json.dumps(hook_input),
                   text=True, env=env, timeout=30, check=True, capture_output=True)


def http_json(base, path, method="GET", body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def eventually(check, timeout=15):
    """check() until it returns a true value (returned) or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def xss_inputs():
    base = {"session_id": XSS_SESSION, "cwd": "/home/dev/project",
            "transcript_path": "/home/dev/.claude/projects/x.jsonl"}
    return [
        dict(base, hook_event_name="SessionStart", source="startup"),
        dict(base, hook_event_name="UserPromptSubmit", prompt=f"Print {SCRIPT_TAG} and {IMG_TAG}"),
        dict(base, hook_event_name="PreToolUse", tool_name="Bash",
             tool_input={"command": f"echo '{IMG_TAG}'"}, tool_use_id="t1"),
        dict(base, hook_event_name="PostToolUse", tool_name="Bash",
             tool_input={"command": f"echo '{IMG_TAG}'"},
             tool_response=f"{IMG_TAG}\n{SCRIPT_TAG}", tool_use_id="t1", duration_ms=7),
        dict(base, hook_event_name="PostToolUseFailure", tool_name="Read",
             tool_input={"file_path": "/nope"}, error=f"File {IMG_TAG} not found", tool_use_id="t2"),
    ]


def busy_inputs():
    """A session with fourteen tool results: more than one hook group holds."""
    base = {"session_id": BUSY_SESSION, "cwd": "/home/dev/project",
            "transcript_path": "/home/dev/.claude/projects/y.jsonl"}
    out = [dict(base, hook_event_name="SessionStart", source="startup"),
           dict(base, hook_event_name="UserPromptSubmit", prompt="List every file")]
    for i in range(14):
        out.append(dict(base, hook_event_name="PostToolUse", tool_name="Glob",
                        tool_input={"pattern": f"src/{i}/*"},
                        tool_response={"filenames": [f"src/{i}/a.py"]}, duration_ms=3))
    return out


class Browser:
    """One Chromium for the module; pages record console errors, uncaught
    exceptions and failed requests."""

    def __init__(self):
        self._pw = playwright_api.sync_playwright().start()
        self.browser = self._pw.chromium.launch(executable_path=CHROMIUM, headless=True, args=CHROMIUM_ARGS)

    def page(self, width=1280, height=800):
        context = self.browser.new_context(viewport={"width": width, "height": height}, locale="en-US",
                                               accept_downloads=True)
        page = context.new_page()
        page.problems = []
        page.requests = []
        page.on("console", lambda m: page.problems.append(f"console {m.type}: {m.text}")
                if m.type in ("error", "warning") else None)
        page.on("pageerror", lambda e: page.problems.append(f"page error: {e}"))
        page.on("requestfailed", lambda r: page.problems.append(f"request failed: {r.method} {r.url}"))
        page.on("response", lambda r: page.problems.append(f"HTTP {r.status}: {r.request.method} {r.url}")
                if r.status >= 400 else None)
        page.on("request", lambda r: page.requests.append((r.method, r.url)))
        return page

    def close(self):
        self.browser.close()
        self._pw.stop()


def content_text(page):
    return page.locator("#content").inner_text()


def wait_loaded(page):
    page.wait_for_function(
        "() => { const c = document.querySelector('#content');"
        " return c && c.children.length && !c.textContent.includes('Loading...'); }")


def go(page, name):
    page.click(f'#nav-tabs a[data-page="{name}"]')
    wait_loaded(page)


def open_analysis(page, session_id):
    go(page, "sessions")
    page.click(f'#content tr:has(td[title="{session_id}"]) >> text=Analysis')
    page.wait_for_selector(".tab-bar")


def open_tab(page, tab):
    page.click(f'.tab-bar [data-tab="{tab}"]')
    page.wait_for_selector(f'.tab-bar [data-tab="{tab}"][aria-selected="true"]')


# --------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The real server with the two captured sessions, a session whose agent
    text carries markup, and a session with fourteen tool results."""
    home = tmp_path_factory.mktemp("home")
    srv = ServerProcess(find_free_ports(1), home)
    try:
        srv.wait_ready()
        for hook_input in fixture_inputs() + xss_inputs() + busy_inputs():
            run_hook(srv.bound_port, home, hook_input)
        yield srv
    finally:
        srv.kill()


@pytest.fixture(scope="module")
def empty_server(tmp_path_factory):
    home = tmp_path_factory.mktemp("empty-home")
    srv = ServerProcess(find_free_ports(1), home)
    try:
        srv.wait_ready()
        yield srv
    finally:
        srv.kill()


@pytest.fixture
def page(browser):
    p = browser.page()
    yield p
    p.context.close()


def module_paths(base):
    """Every module the page loads, found by following the imports from /app.js."""
    import re
    seen, todo = [], ["/app.js"]
    while todo:
        path = todo.pop()
        with urllib.request.urlopen(base + path, timeout=30) as r:
            body = r.read().decode()
        for name in re.findall(r"from '\./(?:js/)?([a-z_]+\.js)'", body):
            if "/js/" + name not in seen:
                seen.append("/js/" + name)
                todo.append("/js/" + name)
    return seen


def captured_ids():
    seen = []
    for hook_input in fixture_inputs():
        if hook_input["session_id"] not in seen:
            seen.append(hook_input["session_id"])
    return seen


# ------------------------------------------------------------------ tests

def test_shell_and_assets_are_served(server):
    with urllib.request.urlopen(server.url + "/", timeout=30) as r:
        html = r.read().decode()
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    for marker in ['<html lang="en">', "<title>Tavri — Agent Harness</title>", 'class="top-nav"',
                   'id="nav-tabs"', 'id="content"', 'href="/style.css"', 'src="/app.js"']:
        assert marker in html
    assert '<script type="module" src="/app.js">' in html
    for path, ctype in [("/app.js", "application/javascript; charset=utf-8"),
                        ("/style.css", "text/css; charset=utf-8")] + [
                            (m, "application/javascript; charset=utf-8") for m in module_paths(server.url)]:
        with urllib.request.urlopen(server.url + path, timeout=30) as r:
            assert r.status == 200 and r.headers["Content-Type"] == ctype
            body = r.read().decode()
        # No external resources: the page must work offline (the SVG
        # namespace is a name, not a resource).
        body = body.replace("'http://www.w3.org/2000/svg'", "")
        assert "http://" not in body and "https://" not in body and "//cdn" not in body
        # Data only ever becomes text: no markup is written from strings.
        assert not re.search(r"\.(inner|outer)HTML\s*=|insertAdjacentHTML\(|document\.write\(", body), path
    # A name that is not an embedded module is the page, as any unknown path.
    with urllib.request.urlopen(server.url + "/js/observe_hook.mjs", timeout=30) as r:
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"


def test_helpers_format_as_the_page_shows_them(page, empty_server):
    page.goto(empty_server.url)
    wait_loaded(page)
    cases = [
        ("formatDuration", 0, "0s"), ("formatDuration", 42, "42s"), ("formatDuration", 59, "59s"),
        ("formatDuration", 61, "1m 1s"), ("formatDuration", 125, "2m 5s"), ("formatDuration", 3599, "59m 59s"),
        ("formatDuration", 3725, "1h 2m"), ("formatDuration", 7384, "2h 3m"), ("formatDuration", -5, "-5s"),
        ("formatTokens", 0, "-"), ("formatTokens", 999, "999"), ("formatTokens", 1000, "1.0k"),
        ("formatTokens", 12345, "12.3k"),
        ("escapeHtml", '<a href="x">&</a>', "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"),
        ("escapeHtml", None, ""), ("escapeHtml", "", ""),
    ]
    for fn, arg, want in cases:
        assert page.evaluate(f"(a) => window.tavri.{fn}(a)", arg) == want, (fn, arg)


def test_empty_server_says_so_in_words(page, empty_server):
    page.goto(empty_server.url)
    page.wait_for_selector("#content .agent-tile")
    tiles = page.locator("#content .agent-tile").all_inner_texts()
    assert [t.strip() for t in tiles] == [
        "○Claude Code (not detected)", "○Cursor (not detected)", "○Antigravity (not detected)"]
    page.wait_for_selector("#content .stat-card")
    assert "View all sessions" not in content_text(page)

    go(page, "sessions")
    assert "No sessions yet — sessions appear automatically when you use Claude Code or other agents" \
        in content_text(page)
    go(page, "audit")
    assert "No sessions" in content_text(page)
    go(page, "analytics")
    assert "Waiting for agent activity..." in content_text(page)
    go(page, "meta")
    text = content_text(page)
    assert "No patterns mined yet. Run an improvement cycle to analyze sessions." in text
    assert "No pending proposals — run improvement cycle" in text
    assert page.problems == []


def test_every_page_renders_cleanly_and_is_photographed(browser, server):
    SHOTS.mkdir(parents=True, exist_ok=True)
    first = captured_ids()[0]
    for width, height, tag in [(1280, 800, "desktop"), (390, 844, "phone")]:
        page = browser.page(width, height)
        try:
            page.goto(server.url)
            page.wait_for_selector("#content .stat-card")
            page.wait_for_selector("#content .agent-tile")
            fits = []

            def shoot(name):
                page.screenshot(path=str(SHOTS / f"{tag}-{name}.png"))
                # Nothing is wider than the screen.
                if page.evaluate("document.documentElement.scrollWidth") > width:
                    fits.append(name)

            shoot("monitor")
            for name in PAGES[1:]:
                go(page, name)
                active = page.locator("#nav-tabs a.active")
                assert active.get_attribute("data-page") == name
                assert active.get_attribute("aria-current") == "page"
                shoot(name)
            open_analysis(page, first)
            for tab in TABS:
                open_tab(page, tab)
                shoot(f"analysis-{tab}")
            assert fits == []
            assert page.problems == [], page.problems
        finally:
            page.context.close()


def test_sessions_table_shows_the_captured_sessions(page, server):
    listed = {s["id"]: s for s in http_json(server.url, "/api/v1/sessions?limit=100")["sessions"]}
    page.goto(server.url)
    go(page, "sessions")
    for sid in captured_ids() + [XSS_SESSION, BUSY_SESSION]:
        row = page.locator(f'#content tr:has(td[title="{sid}"])')
        cells = [c.strip() for c in row.locator("td").all_inner_texts()]
        s = listed[sid]
        assert cells[0] == sid[:12]
        assert cells[2] == "project"  # the folder's name; the captured cwd is /home/dev/project
        assert cells[6] == s["status"]
        assert cells[7] == str(s["tool_calls"])
        assert cells[9] == (f'${s["cost_usd"]:.4f}' if 0 < s["cost_usd"] < 1 else f'${s["cost_usd"]:.2f}')
        assert cells[10] == str(s["findings"])
        if s["health_score"] is None:
            assert cells[11] == "-"
        else:
            assert cells[11] == str(round(s["health_score"]["overall"] * 100))
        badge = row.locator(".badge")
        assert badge.get_attribute("class") == "badge badge-" + s["status"]
    # The captured sessions stopped: completed, with the task of their first prompt.
    first = page.locator(f'#content tr:has(td[title="{captured_ids()[0]}"])')
    assert "Read the readme and say hello"[:30] in first.inner_text()
    assert "completed" in first.inner_text()
    assert page.problems == []


def test_token_counts_read_as_thousands(page, server):
    # Transcript totals give two sessions exact token counts.
    first, second = captured_ids()
    http_json(server.url, "/api/v1/ingest/transcript", "POST",
              {"sessionId": first, "totalInputTokens": 12000, "totalOutputTokens": 345, "models": ["claude-opus-4"]})
    http_json(server.url, "/api/v1/ingest/transcript", "POST",
              {"sessionId": second, "totalInputTokens": 900, "totalOutputTokens": 99})
    totals = {s["id"]: s["total_tokens"] for s in http_json(server.url, "/api/v1/sessions")["sessions"]}
    page.goto(server.url)
    go(page, "sessions")

    def shown(sid):
        return page.locator(f'#content tr:has(td[title="{sid}"]) td').nth(8).inner_text().strip()

    def expected(n):
        return "-" if n == 0 else str(n) if n < 1000 else f"{n / 1000:.1f}k"

    for sid in (first, second):
        assert shown(sid) == expected(totals[sid])
    if totals[first] == 12345:
        assert shown(first) == "12.3k"
    if totals[second] == 999:
        assert shown(second) == "999"


def test_analysis_tabs_show_the_session_numbers(page, server):
    sid = captured_ids()[1]  # the session with a failing Bash call and a missing file
    report = http_json(server.url, f"/api/v1/sessions/{sid}/analysis")
    ts, ss, ta = report["tool_summary"], report["session_summary"], report["token_analysis"]
    page.goto(server.url)
    open_analysis(page, sid)

    text = content_text(page)
    assert report["stop_analysis"] in text
    assert " · ".join([report["agent_type"], report["status"], report["duration_display"], sid[:12]]) in text
    stats = {page.locator(".stat-label").nth(i).inner_text(): page.locator(".stat-value").nth(i).inner_text()
             for i in range(page.locator(".stat-card").count())}
    assert stats["Total Events"] == f'{ss["total_events"]:,}'
    assert stats["Tool Calls (errors)"] == f'{ts["total_calls"]} ({ts["total_errors"]})'
    assert stats["User Prompts"] == str(ss["user_prompts"])
    assert stats["Subagents"] == str(ss["subagents_spawned"])
    # The session's cost by its best source, as the lists and the cost chart show it.
    label = ("Cost (Claude Code)" if ta["cost_source"] == "transcript"
             else "Cost (est.)" if ta["is_estimated"] else "Cost")
    assert stats[label] == f'${ta["cost_usd"]:.4f}'
    health = page.locator(".health-big").inner_text()
    hs = report["health_score"]
    assert health == str(round(hs["overall"] * 100) if hs else 100)
    assert ts["total_errors"] >= 1
    for tool in ts["by_tool"]:
        row = page.locator(f'#content tr:has(td:text-is("{tool["tool"]}"))')
        cells = [c.strip() for c in row.locator("td").all_inner_texts()]
        assert cells == [tool["tool"], str(tool["calls"]), str(tool["errors"]),
                         f'{tool["error_rate_pct"]:.0f}%', f'{tool["pct_of_total"]:.0f}%']
        if tool["errors"] > 0:
            assert "red" in row.locator("td").nth(2).get_attribute("class")

    open_tab(page, "timeline")
    assert f'{report["event_count"]} events captured — every agent action in sequence' in content_text(page)
    assert page.locator(".conversation .event").count() == len(report["event_log"])
    assert page.locator(".conversation .event-type.blue").count() == sum(
        1 for e in report["event_log"] if e["type"] in ("tool_start", "tool_end"))

    open_tab(page, "tools")
    tools, prompts = report["tool_instances"], report["prompt_instances"]
    assert f"{len(tools)} tool calls · {len(prompts)} prompts" in content_text(page)
    assert page.locator("#content .block.err").count() == sum(1 for t in tools if t["is_error"])
    assert "FAILED" in content_text(page)

    open_tab(page, "detections")
    dr = report["detector_report"]
    assert (f'{dr["total_detections"]} detections · {dr["total_interventions"]} interventions · '
            f'{dr["total_strategies"]} strategies') in content_text(page)
    if not dr["by_category"]:
        assert "✅ No issues detected — agent is running clean" in content_text(page)

    open_tab(page, "hooks")
    groups = report["hook_trace"]
    ca = report["context_analysis"]
    assert f'{len(groups)} hook groups · {ca["pressure_readings"]} context readings' in content_text(page)
    for g in groups:
        assert g["hook"] in content_text(page)
    assert page.problems == []


def test_a_tool_free_session_says_so(page, server):
    # A session with a prompt and no tool calls at all.
    sid = "quiet000-aaaa-bbbb-cccc-000000000003"
    run_hook(server.bound_port, server.home, {"session_id": sid, "hook_event_name": "UserPromptSubmit",
                                              "prompt": "Just say hi", "cwd": "/tmp"})
    page.goto(server.url)
    open_analysis(page, sid)
    assert "No tools used" in content_text(page)
    open_tab(page, "tools")
    assert "No tool calls recorded" in content_text(page)
    open_tab(page, "detections")
    assert "No interventions needed" in content_text(page)
    assert page.problems == []


def test_hook_group_lists_ten_then_the_rest_as_a_count(page, server):
    page.goto(server.url)
    open_analysis(page, BUSY_SESSION)
    open_tab(page, "hooks")
    group = page.locator('#content .block:has(strong:text-is("PostToolUse"))')
    assert group.locator("li").count() == 10
    assert "... and 4 more" in group.inner_text()
    assert "14 events" in group.inner_text()


def test_agent_text_is_shown_as_text_and_runs_nothing(page, server):
    page.goto(server.url)
    go(page, "sessions")
    row = page.locator(f'#content tr:has(td[title="{XSS_SESSION}"])')
    assert row.locator("td").nth(1).inner_text().startswith("Print <script>")
    open_analysis(page, XSS_SESSION)
    seen = content_text(page)
    for tab in TABS:
        open_tab(page, tab)
        seen += content_text(page)
    assert SCRIPT_TAG in seen and IMG_TAG in seen
    # Audit trail and meta pages carry the same session.
    go(page, "audit")
    page.click(f'#content tr:has(td[title="{XSS_SESSION}"]) >> text=View Trail')
    page.wait_for_selector("text=Event Summary")
    assert "Print <script>" in content_text(page)
    assert page.locator("#content img, #content script, #content [onerror]").count() == 0
    assert page.evaluate("window.__pwned") is None
    assert page.problems == []


def test_audit_trail_summarises_the_session(page, server):
    sid = captured_ids()[1]
    r = http_json(server.url, f"/api/v1/sessions/{sid}/analysis")
    page.goto(server.url)
    go(page, "audit")
    assert "Complete event-by-event audit for every session." in content_text(page)
    page.click(f'#content tr:has(td[title="{sid}"]) >> text=View Trail')
    page.wait_for_selector("text=Event Summary")
    cells = [c.strip() for c in page.locator("#content .summary-table td").all_inner_texts()]
    pairs = dict(zip(cells[0::2], cells[1::2]))
    ss, ts = r["session_summary"], r["tool_summary"]
    assert pairs == {
        "Total Events": f'{ss["total_events"]:,}', "User Prompts": str(ss["user_prompts"]),
        "Tool Calls": str(ts["total_calls"]), "Tool Errors": str(ts["total_errors"]),
        "Subagents": str(ss["subagents_spawned"]), "Interventions": str(ss["total_interventions"]),
        "Detections": str(ss["total_detections"]), "Observations": f'{ss["total_observations"]:,}',
        "Tokens": f'{r["token_analysis"]["total_tokens"]:,}',
        "Est. Cost": f'${r["token_analysis"]["effective_cost_usd"]:.5f}',
    }
    text = content_text(page)
    assert f"Audit: {sid[:12]}" in text
    assert "Stop Reason: " + (r["stop_analysis"] or "N/A") in text
    page.click("text=Full Analysis")
    page.wait_for_selector(".tab-bar")
    assert page.problems == []


def test_report_download_name_and_lines(page, server):
    sid = captured_ids()[0]
    page.goto(server.url)
    open_analysis(page, sid)
    with page.expect_download() as info:
        page.click("text=📥 Download Report")
    download = info.value
    assert download.suggested_filename == f"tavri-report-{sid[:8]}.md"
    text = pathlib.Path(download.path()).read_text()
    r = http_json(server.url, f"/api/v1/sessions/{sid}/analysis")
    ta = r["token_analysis"]
    d = r["duration_secs"]
    duration = f"{d}s" if d < 60 else f"{d // 60}m {d % 60}s" if d < 3600 else f"{d // 3600}h {d % 3600 // 60}m"
    model = (r["model"] or r["model_family"] or "?") + (" (auto-detected)" if ta["is_estimated"] else "")
    assert text.splitlines()[:14] == [
        "# Tavri Harness Report",
        "",
        "**Session:** Read the readme and say hello",
        f"**Agent:** claude-code | **Status:** {r['status']} | **Duration:** {duration}",
        f"**Model:** {model}",
        "",
        "## Token Analysis",
        f"- Total: {ta['total_tokens']} (input: {ta['input_tokens']}, output: {ta['output_tokens']})",
        f"- Est. Cost: ${ta['effective_cost_usd']:.5f}",
        f"- Data Source: {ta['data_source']}",
        f"- Cache: {ta['cache_hit_pct']:.0f}% hit rate",
        "",
        "## Prompt History",
        f"### Prompt #1 (~{r['prompt_history'][0]['estimated_tokens']} tokens)",
    ]
    assert text.rstrip("\n").splitlines()[-3:] == ["", "---", "*Generated by Tavri v0.3.0*"]
    assert "\n## Detections\n" in text and "\n## Interventions\n" in text and "\n## Recommendations\n" in text


def test_settings_toggles_change_the_harness(page, server):
    page.goto(server.url)
    go(page, "settings")
    harness = lambda: http_json(server.url, "/api/v1/harness")  # noqa: E731
    start = harness()
    assert page.locator('input[data-kind="observer"]').count() == 12
    assert page.locator('input[data-kind="detector"]').count() == 16
    assert page.locator('input[data-kind="strategy"]').count() == 14
    assert "Preset: claude-code · Version 0.3.0" in content_text(page)

    page.uncheck("#cfg-observer-cost")
    assert eventually(lambda: "cost" not in harness()["observers"])
    page.check("#cfg-observer-cost")
    assert eventually(lambda: harness()["observers"][-1:] == ["cost"])

    page.uncheck("#cfg-intervention")
    assert eventually(lambda: harness()["dry_run"] is True)
    page.check("#cfg-intervention")
    assert eventually(lambda: harness()["dry_run"] is False)

    page.click('button[aria-label="Deselect all detectors"]')
    assert eventually(lambda: harness()["detectors"] == [])
    assert page.locator('input[data-kind="detector"]:checked').count() == 0
    page.click('button[aria-label="Select all detectors"]')
    assert eventually(lambda: harness()["detectors"] == start["all_detectors"])

    # A fresh render reflects the server's lists.
    page.uncheck("#cfg-strategy-fork")
    assert eventually(lambda: "fork" not in harness()["strategies"])
    go(page, "settings")
    assert not page.is_checked("#cfg-strategy-fork")
    assert page.is_checked("#cfg-strategy-nudge")
    page.check("#cfg-strategy-fork")
    assert eventually(lambda: "fork" in harness()["strategies"])
    assert page.problems == []


def test_settings_edit_the_opentelemetry_export(page, server):
    from otel_collector import Sink
    sink = Sink()
    otel = lambda: http_json(server.url, "/api/v1/export/configs/opentelemetry")  # noqa: E731
    try:
        page.goto(server.url)
        go(page, "settings")
        assert page.is_visible("#otel-export") and not page.is_checked("#otel-enabled")
        page.fill("#otel-endpoint", sink.endpoint)
        page.fill("#otel-headers", "Authorization=Bearer page-token")
        page.click("#otel-test")  # tries what the form holds, saves nothing
        page.wait_for_selector("#otel-message:has-text('Connected: ')")
        assert sink.seen()[-1][1]["Authorization"] == "Bearer page-token"
        assert otel()["enabled"] is False

        page.check("#otel-enabled")
        page.fill("#otel-flush", "2")
        page.click("#otel-save")
        page.wait_for_selector("#otel-message:has-text('Saved.')")
        saved = otel()
        assert saved["enabled"] is True and saved["endpoint"] == sink.endpoint
        assert saved["flush_interval_secs"] == 2 and saved["headers"] == {"Authorization": "********"}
        assert page.input_value("#otel-headers") == "Authorization=********"  # the value is never shown

        page.fill("#otel-batch", "0")  # refused by the server, nothing changes
        page.click("#otel-save")
        page.wait_for_selector("#otel-message:has-text('Not saved: batch_size')")
        assert otel()["batch_size"] == saved["batch_size"]

        go(page, "settings")  # a fresh render shows the saved record; saving it back keeps the token
        assert page.is_checked("#otel-enabled") and page.input_value("#otel-endpoint") == sink.endpoint
        page.uncheck("#otel-enabled")
        page.click("#otel-save")
        page.wait_for_selector("#otel-message:has-text('Export is off.')")
        assert otel()["enabled"] is False
        page.click("#otel-test")
        page.wait_for_selector("#otel-message:has-text('Connected: ')")
        assert sink.seen()[-1][1]["Authorization"] == "Bearer page-token"
        assert page.problems == []
    finally:
        http_json(server.url, "/api/v1/export/configs/opentelemetry", "PUT", {"enabled": False})
        sink.close()


def test_settings_without_a_list_shows_everything_checked(page, server):
    # A configuration without an observers list means every observer runs.
    def answer(route):
        cfg = http_json(server.url, "/api/v1/harness")
        del cfg["observers"]
        route.fulfill(status=200, content_type="application/json", body=json.dumps(cfg))

    page.route("**/api/v1/harness", answer)
    page.goto(server.url)
    go(page, "settings")
    # The boxes are filled once the configuration arrives (answered by the
    # handler above, slowly on a busy machine): wait for them.
    playwright_api.expect(page.locator('input[data-kind="observer"]:checked')).to_have_count(12)


def test_monitor_polls_only_while_the_stream_is_down_and_stops_when_left(page, server):
    # The stream cannot be opened: the page falls back to reading the
    # server every 5 seconds, and only while Monitor is shown.
    page.route("**/api/v1/stream", lambda route: route.abort())
    page.clock.install()
    page.goto(server.url)
    page.wait_for_selector("#content .agent-tile")
    page.wait_for_function("() => window.tavri.liveState.mode === 'polling'")
    assert page.inner_text("#live-status") == "○ Polling"

    def polls():
        return sum(1 for m, u in page.requests if m == "GET" and "/api/v1/sessions?status=running" in u)

    before = polls()
    with page.expect_request(lambda r: "/api/v1/sessions?status=running" in r.url):
        page.clock.run_for(5100)
    assert polls() >= before + 1

    go(page, "analytics")
    left = polls()
    page.clock.run_for(60_000)
    page.evaluate("fetch('/api/v1/health').then(r => r.json())")
    assert polls() == left
    assert page.evaluate("window.tavri.listenerCount()") <= 1  # Analytics' own listener only


def test_monitor_counts_agents_and_links_to_sessions(page, server):
    sessions = http_json(server.url, "/api/v1/sessions")["sessions"]
    claude = sum(1 for s in sessions if s["agent_type"] == "claude-code")
    running = sum(1 for s in sessions if s["status"] == "running")
    page.goto(server.url)
    page.wait_for_selector("#content .agent-tile")
    tiles = [t.strip() for t in page.locator("#content .agent-tile").all_inner_texts()]
    assert tiles[0] == f"●Claude Code ({claude})"
    assert page.locator("#content .agent-tile .dot").first.get_attribute("class") == "dot green"
    text = content_text(page)
    assert f"{len(sessions)} sessions · {running} active" in text
    assert server.url + "/api/v1/ingest/event" in text
    if running:
        page.click("text=View all sessions →")
        wait_loaded(page)
        assert page.locator("#nav-tabs a.active").get_attribute("data-page") == "sessions"


def test_meta_page_shows_weaknesses_and_acts_on_proposals(page, server):
    listing = http_json(server.url, "/api/v1/meta/weaknesses")["weaknesses"]
    edits = http_json(server.url, "/api/v1/meta/edits")["edits"]
    dialogs = []
    page.on("dialog", lambda d: (dialogs.append(d.message), d.accept()))
    page.goto(server.url)
    go(page, "meta")
    text = content_text(page)
    assert "🧠 META — Self-Improving Harness" in text
    for w in listing:
        assert w["pattern"] in text and w["detail"] in text
    # The failing session of the captured pair has tool errors.
    assert any(w["pattern"] == "tool_errors" for w in listing)
    assert len(edits) >= 1
    assert page.locator("#content tbody tr").count() == len(edits)

    shown_id = page.locator("#content tbody tr td").first.inner_text().strip()
    with page.expect_request(lambda r: r.method == "POST" and r.url.endswith("/accept")) as req:
        page.locator("#content tbody tr").first.locator("button", has_text="Accept").click()
    accepted = req.value.url.split("/meta/edits/")[1].split("/")[0]
    assert accepted[:8] == shown_id and len(accepted) == 36
    # Accepting reloads the page: the next listing carries fresh ids.
    page.wait_for_function(
        "(old) => { const td = document.querySelector('#content tbody tr td');"
        " return td && td.textContent.trim() !== old; }", arg=shown_id)
    with page.expect_request(lambda r: r.method == "POST" and r.url.endswith("/api/v1/meta/improve")) as req:
        page.click("text=Run Improvement Cycle")
    assert req.value.post_data_json == {}
    # Dialog events reach Python only while Playwright runs, so wait through it.
    deadline = time.monotonic() + 30
    while not dialogs and time.monotonic() < deadline:
        page.wait_for_timeout(100)
    assert dialogs
    assert dialogs[0].startswith("Improvement cycle started: Analyzed ")
    assert page.problems == []


def test_keyboard_reaches_every_control(page, server):
    page.goto(server.url)
    wait_loaded(page)
    reached = []
    for _ in range(12):
        page.keyboard.press("Tab")
        reached.append(page.evaluate(
            "() => { const a = document.activeElement;"
            " return [a.tagName, a.getAttribute('data-page'), getComputedStyle(a).outlineStyle]; }"))
    pages = [p for tag, p, _ in reached if tag == "A" and p]
    assert pages[:6] == PAGES
    assert all(style != "none" for tag, p, style in reached if p)
    page.focus('#nav-tabs a[data-page="sessions"]')
    page.keyboard.press("Enter")
    wait_loaded(page)
    assert page.locator("#nav-tabs a.active").get_attribute("data-page") == "sessions"
    # Every clickable control is a button or a link, so the keyboard reaches it.
    go(page, "settings")
    assert page.locator("#content [onclick], #content div[role=button], #content span[role=button]").count() == 0
    assert page.locator("#content button").count() >= 6
