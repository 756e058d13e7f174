"""The dashboard as people look at it, in Chromium against the real server:
live updates from the server-wide stream (the time from an ingested hook to
the page showing it is measured and printed), addresses that survive a
reload and Back, sessions searched, sorted and paged by the server, ten
thousand stored sessions, charts with text alternatives and keyboard
details, the catalogue read from the server, and an axe-core check of
every page with no serious or critical violation."""

import json
import pathlib
import time
import urllib.request

import pytest

from test_dashboard import (ServerProcess, browser, content_text, find_free_ports, fixture_inputs, go,  # noqa: F401
                            http_json, module_paths, page, pytestmark, wait_loaded)

REPO = pathlib.Path(__file__).resolve().parents[2]
AXE = REPO / "tests" / "browser" / "node_modules" / "axe-core" / "axe.min.js"
# Generous: the figure itself is printed, the bound only catches a page
# that stopped following the stream (polling would take seconds).
LIVE_BOUND_MS = 2000


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The captured sessions, fed with pauses so their calls spread in time,
    and 60 more sessions (more than one page of the list)."""
    home = tmp_path_factory.mktemp("live-home")
    srv = ServerProcess(find_free_ports(1), home)
    try:
        srv.wait_ready()
        for h in fixture_inputs():
            http_json(srv.url, "/api/v1/ingest/hook", "POST", h)
            time.sleep(0.05)
        envelopes = []
        for i in range(60):
            sid = f"many{i:04d}-aaaa-bbbb-cccc-000000000000"
            envelopes.append({"sessionId": sid, "hookName": "UserPromptSubmit",
                              "payload": {"prompt": f"Batch task {i:02d}", "cwd": f"/work/p{i % 3}"}})
        http_json(srv.url, "/api/v1/ingest/batch", "POST", {"agentClass": "claude-code", "events": envelopes})
        yield srv
    finally:
        srv.kill()


def post_and_time(page, body, selector):
    """Posts a hook from the page, with the install token the page carries as
    a hook would, and measures until `selector` exists (ms)."""
    return page.evaluate("""async ([body, selector]) => {
        const t0 = performance.now();
        const seen = new Promise((resolve) => {
            const check = () => { if (document.querySelector(selector)) { resolve(performance.now() - t0); return true; } return false; };
            if (check()) return;
            const obs = new MutationObserver(() => { if (check()) obs.disconnect(); });
            obs.observe(document.body, { childList: true, subtree: true, attributes: true });
        });
        const token = document.querySelector('meta[name="tavri-token"]').getAttribute('content');
        await fetch('/api/v1/ingest/hook', { method: 'POST', body: JSON.stringify(body),
                                             headers: { 'Content-Type': 'application/json',
                                                        Authorization: 'Bearer ' + token } });
        const late = new Promise((resolve) => setTimeout(() => resolve(1e9), 10000));
        return await Promise.race([seen, late]);
    }""", [body, selector])


def test_ingested_hooks_show_without_polling(page, server):
    figures = {}
    page.goto(server.url + "/#/run")
    page.wait_for_function("() => window.tavri.liveState.mode === 'live'")
    page.wait_for_selector("#active-sessions h2")
    sid = "live0001-aaaa-bbbb-cccc-000000000000"
    figures["monitor"] = post_and_time(page, {"session_id": sid, "hook_event_name": "SessionStart",
                                              "source": "startup", "cwd": "/tmp"},
                                       f'#active-sessions li[data-session="{sid}"]')

    page.goto(server.url + "/#/sessions")
    page.wait_for_selector("#sessions-table tbody tr")
    sid2 = "live0002-aaaa-bbbb-cccc-000000000000"
    figures["sessions"] = post_and_time(page, {"session_id": sid2, "hook_event_name": "UserPromptSubmit",
                                               "prompt": "Newest first", "cwd": "/tmp"},
                                        f'#sessions-table tr[data-session="{sid2}"]')

    page.goto(server.url + f"/#/session/{sid}/timeline")
    page.wait_for_selector(".conversation .event")
    figures["session"] = post_and_time(page, {"session_id": sid, "hook_event_name": "PostToolUse",
                                              "tool_name": "Grep", "tool_input": {"pattern": "needle"},
                                              "tool_response": "found", "tool_use_id": "g1"},
                                       ".conversation .event-detail strong")
    print("\nhook-to-page latency (ms):", {k: round(v, 1) for k, v in figures.items()})
    for where, ms in figures.items():
        assert ms < LIVE_BOUND_MS, (where, ms)
    # Nothing was polled: the stream carried it all.
    assert page.evaluate("window.tavri.liveState.polls") == 0
    assert page.problems == []


def test_stream_comes_back_after_a_failure(page, server):
    blocked = {"on": True}
    page.route("**/api/v1/stream", lambda r: r.abort() if blocked["on"] else r.continue_())
    page.goto(server.url + "/#/run")
    page.wait_for_function("() => window.tavri.liveState.mode === 'polling'")
    blocked["on"] = False
    # Retried after 0.5 s, 1 s, 2 s ...: back within a few seconds.
    page.wait_for_function("() => window.tavri.liveState.mode === 'live'", timeout=20000)
    assert page.inner_text("#live-status") == "● Live"


def test_addresses_survive_reload_back_and_sharing(page, server):
    sid = fixture_inputs()[0]["session_id"]
    page.goto(server.url + f"/#/session/{sid}/hooks")
    page.wait_for_selector('.tab-bar [data-tab="hooks"][aria-selected="true"]')
    assert page.locator("#nav-tabs a.active").get_attribute("data-page") == "sessions"
    page.reload()
    page.wait_for_selector('.tab-bar [data-tab="hooks"][aria-selected="true"]')
    page.click('.tab-bar [data-tab="tools"]')
    page.wait_for_selector('.tab-bar [data-tab="tools"][aria-selected="true"]')
    assert page.url.endswith(f"#/session/{sid}/tools")
    go(page, "analytics")
    page.go_back()
    page.wait_for_selector('.tab-bar [data-tab="tools"][aria-selected="true"]')
    page.go_back()
    page.wait_for_selector('.tab-bar [data-tab="hooks"][aria-selected="true"]')
    page.go_forward()
    page.wait_for_selector('.tab-bar [data-tab="tools"][aria-selected="true"]')
    # Every page has its own address.
    for name in ["run", "sessions", "audit", "analytics", "meta", "settings"]:
        page.goto(server.url + f"/#/{name}")
        wait_loaded(page)
        assert page.locator("#nav-tabs a.active").get_attribute("data-page") == name
    page.goto(server.url + f"/#/audit/{sid}")
    page.wait_for_selector("text=Event Summary")
    # A reload ends the open event stream; that is the only failed request.
    assert [p for p in page.problems if not p.endswith("/api/v1/stream")] == []


def test_sessions_search_sort_and_pages(page, server):
    total = http_json(server.url, "/api/v1/sessions?limit=1")["total"]
    page.goto(server.url + "/#/sessions")
    page.wait_for_selector("#sessions-table tbody tr")
    assert page.locator("#sessions-table tbody tr").count() == 50
    assert f"1–50 of {total}" in content_text(page)
    page.click("text=Older →")
    page.wait_for_function("() => location.hash.includes('page=2')")
    page.wait_for_selector(f"text=51–{total} of {total}")
    page.click('button[data-sort="task"]')
    page.wait_for_function("() => location.hash.includes('sort=task')")
    page.wait_for_selector('th[aria-sort="ascending"] button[data-sort="task"]')
    tasks = page.locator("#sessions-table tbody tr td:nth-child(2)").all_inner_texts()
    assert tasks == sorted(tasks)
    page.fill("#session-search", "batch task 07")
    page.wait_for_function("() => document.querySelectorAll('#sessions-table tbody tr').length === 1")
    assert "Batch task 07" in content_text(page)
    assert "q=batch" in page.url
    page.reload()
    page.wait_for_function("() => document.querySelectorAll('#sessions-table tbody tr').length === 1")
    assert page.input_value("#session-search") == "batch task 07"
    assert [p for p in page.problems if not p.endswith("/api/v1/stream")] == []


def test_catalogue_lives_on_the_server_only(page, server):
    cat = http_json(server.url, "/api/v1/catalogue")
    sources = ""
    for path in ["/app.js"] + module_paths(server.url):
        with urllib.request.urlopen(server.url + path, timeout=30) as r:
            sources += r.read().decode()
    for entry in cat["observers"] + cat["detectors"] + cat["strategies"] + cat["remediation_modes"]:
        assert entry["description"] not in sources, entry
    assert "0.3.0" not in sources
    page.goto(server.url + "/#/settings")
    wait_loaded(page)
    text = content_text(page)
    for entry in cat["observers"] + cat["detectors"] + cat["strategies"]:
        assert entry["title"] in text and entry["description"] in text
    assert f"Version {cat['version']}" in text


def test_charts_read_as_text_and_by_keyboard(page, server):
    sid = fixture_inputs()[-1]["session_id"]
    report = http_json(server.url, f"/api/v1/sessions/{sid}/analysis")
    page.goto(server.url + f"/#/session/{sid}/overview")
    page.wait_for_selector(".chart-svg")
    names = page.locator('.charts svg[role="img"]').evaluate_all("els => els.map(e => e.getAttribute('aria-label'))")
    assert any(n.startswith("Tokens (cumulative)") for n in names)
    assert any(n.startswith("Health") for n in names)
    first = page.locator(".charts .chart").first
    assert first.locator(".chart-data tbody tr").count() == len(report["series"]["samples"])

    page.goto(server.url + f"/#/session/{sid}/timeline")
    group = page.locator('.timeline-svg[role="group"]')
    calls = len(report["tool_instances"])
    assert f"{calls} tool calls" in group.get_attribute("aria-label")
    assert page.locator(".timeline-svg .span-failed").count() == sum(1 for t in report["tool_instances"] if t["is_error"])
    page.locator(".timeline-svg [tabindex='0']").focus()
    tip = page.locator(".chart-tip")
    assert tip.is_visible() and report["tool_instances"][0]["tool"] in tip.inner_text()
    page.keyboard.press("ArrowRight")
    assert report["tool_instances"][1]["tool"] in tip.inner_text()
    assert page.evaluate("document.activeElement.getAttribute('tabindex')") == "0"
    assert page.problems == []


def axe_violations(page):
    page.add_script_tag(path=str(AXE))
    found = page.evaluate("""async () => {
        const r = await axe.run(document, { resultTypes: ['violations'] });
        return r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
            .map(v => v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(' | '));
    }""")
    return found


@pytest.mark.skipif(not AXE.exists(), reason="axe-core is not installed (scripts/install.sh)")
def test_no_serious_accessibility_violations(browser, server):
    sid = fixture_inputs()[-1]["session_id"]
    places = ["#/run", "#/sessions", "#/audit", "#/analytics", "#/meta", "#/settings", f"#/audit/{sid}"] + [
        f"#/session/{sid}/{tab}" for tab in ["overview", "timeline", "tools", "detections", "hooks"]]
    problems = {}
    for width in (1280, 390):
        page = browser.page(width, 900)
        try:
            for place in places:
                page.goto(server.url + "/" + place)
                wait_loaded(page)
                page.wait_for_timeout(200)
                found = axe_violations(page)
                if found:
                    problems[(width, place)] = found
        finally:
            page.context.close()
    assert problems == {}


@pytest.fixture(scope="module")
def big_server(tmp_path_factory):
    """Ten thousand sessions, stored through the real batch route."""
    home = tmp_path_factory.mktemp("big-home")
    srv = ServerProcess(find_free_ports(1), home)
    try:
        srv.wait_ready()
        for chunk in range(10):
            events = [{"sessionId": f"bulk{chunk:02d}{i:04d}-aaaa-bbbb-cccc-000000000000", "hookName": "UserPromptSubmit",
                       "payload": {"prompt": f"Bulk task {chunk}-{i}", "cwd": f"/work/repo{i % 20}"}}
                      for i in range(1000)]
            http_json(srv.url, "/api/v1/ingest/batch", "POST", {"agentClass": "claude-code", "events": events})
        yield srv
    finally:
        srv.kill()


def test_ten_thousand_sessions_paint_one_page(page, big_server):
    assert http_json(big_server.url, "/api/v1/sessions?limit=1")["total"] == 10000
    page.goto(big_server.url + "/#/run")
    wait_loaded(page)
    ms = page.evaluate("""async () => {
        const t0 = performance.now();
        location.hash = '#/sessions';
        await new Promise((resolve) => {
            const done = () => document.querySelectorAll('#sessions-table tbody tr').length === 50;
            if (done()) return resolve();
            const obs = new MutationObserver(() => { if (done()) { obs.disconnect(); resolve(); } });
            obs.observe(document.body, { childList: true, subtree: true });
        });
        await new Promise((r) => requestAnimationFrame(() => r()));
        return performance.now() - t0;
    }""")
    print(f"\n10,000 sessions: the list painted in {ms:.0f} ms")
    assert ms < 10000
    assert "1–50 of 10,000" in content_text(page)
