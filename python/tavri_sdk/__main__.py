"""Command line: ``python -m tavri_sdk`` (or ``tavri``).

    tavri serve [--port 3000] [--hooks command|http|none] [--remediation observe|advise|enforce]
                                       start the dashboard server
    tavri hooks install [--port 3000] [--mode command|http] [--telemetry]
                                       register the Claude Code hooks (and, with
                                       --telemetry, send Claude Code's own telemetry here)
    tavri hooks uninstall                                    remove exactly our hooks and telemetry settings
    tavri hooks status [--port 3000]                         what is registered, and is a server up
    tavri run TASK [--preset P] [--turns N]   run a task through the simulated agent
    tavri presets                      list the presets
"""

import argparse
import http.client
import json
import sys

from . import _tavri_sdk as sdk
from . import _hooks


def _server_answers(port, timeout=1.0):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", "/api/v1/health")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def _hooks_command(args):
    if args.action == "install":
        answer = _hooks.admin({"action": "install", "port": args.port, "mode": args.mode,
                               "telemetry": args.telemetry})
        if "error" in answer:
            print(f"tavri: {answer['error']}", file=sys.stderr)
            return 2
        if not answer["registered"]:
            print(f"Hooks not registered in {answer['status']['settings']} (see the warning above)",
                  file=sys.stderr)
            return 1
        print(f"Tavri hooks registered in {answer['status']['settings']} ({args.mode} mode, port {args.port})")
        telemetry = answer.get("telemetry")
        if telemetry is not None:
            if not telemetry["ok"]:
                print(f"tavri: {telemetry['message']}", file=sys.stderr)
                return 1
            print(telemetry["message"])
        return 0
    if args.action == "uninstall":
        answer = _hooks.admin({"action": "uninstall"})
        if "error" in answer:
            print(f"tavri: {answer['error']}", file=sys.stderr)
            return 1
        print(f"Removed {answer['removed']} Tavri hook(s)")
        if answer.get("telemetry_removed"):
            print(f"Removed {answer['telemetry_removed']} Tavri telemetry setting(s)")
        return 0
    status = _hooks.admin({"action": "status"})
    ports = status["ports"] or [args.port]
    server = status["server"]
    if server["running"]:
        where = f"port {server['port']}" if server["port"] is not None else "starting, no port yet"
        print(f"Running server for this home: {where} (pid {server['pid']})")
        if server["port"] is not None and server["port"] not in ports:
            ports = [server["port"]] + ports
    else:
        print("Running server for this home: none")
    print(f"Settings: {status['settings']}" + ("" if status["readable"] else " (unreadable)"))
    print(f"Mode: {status['mode']}")
    if status["events"]:
        for event, kinds in status["events"].items():
            print(f"  {event}: {', '.join(kinds)}")
    telemetry = status.get("telemetry") or {}
    if telemetry.get("enabled"):
        print(f"Telemetry: on, to port {telemetry['port']}")
        ports = ports if telemetry["port"] in ports else [*ports, telemetry["port"]]
    else:
        print("Telemetry: off" + (" (partly set: " + ", ".join(sorted(telemetry["env"])) + ")"
                                   if telemetry.get("env") else ""))
    for port in ports:
        state = "answers" if _server_answers(port) else "does not answer"
        print(f"Server on port {port}: {state}")
    if args.json:
        print(json.dumps(status, indent=2))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tavri", description="Tavri agent harness")
    sub = parser.add_subparsers(dest="command")
    p_serve = sub.add_parser("serve", help="start the dashboard server")
    p_serve.add_argument("--port", type=int, default=3000)
    p_serve.add_argument("--hooks", choices=["command", "http", "none"], default="command",
                         help="how Claude Code reports to the server (default: command)")
    p_serve.add_argument("--remediation", choices=["observe", "advise", "enforce"], default="observe",
                         help="what the http hooks answer the agent: nothing (observe, the default), "
                              "advice (advise), advice and denied tool calls (enforce)")
    p_hooks = sub.add_parser("hooks", help="manage the Claude Code hooks")
    p_hooks.add_argument("action", choices=["install", "uninstall", "status"])
    p_hooks.add_argument("--port", type=int, default=3000)
    p_hooks.add_argument("--mode", choices=["command", "http"], default="command")
    p_hooks.add_argument("--json", action="store_true", help="status: also print the raw status")
    p_hooks.add_argument("--telemetry", action="store_true",
                         help="install: also have Claude Code send its own OpenTelemetry (costs, tokens, API "
                              "errors) to the server, through the env of its settings")
    p_run = sub.add_parser("run", help="run a task through the simulated agent")
    p_run.add_argument("task")
    p_run.add_argument("--preset", default="solo")
    p_run.add_argument("--turns", type=int, default=4)
    sub.add_parser("presets", help="list the presets")
    args = parser.parse_args(argv)

    if args.command == "run":
        result = sdk.quick_run(args.task, args.preset, args.turns)
        print(result)
        for key, value in result.to_dict().items():
            print(f"  {key}: {value}")
        return 0
    if args.command == "presets":
        print("\n".join(sdk.list_presets()))
        return 0
    if args.command == "hooks":
        if not 1 <= args.port <= 65535:
            parser.error("--port must be in 1..65535")
        return _hooks_command(args)
    port = args.port if args.command == "serve" else 3000
    hooks = args.hooks if args.command == "serve" else "command"
    remediation = args.remediation if args.command == "serve" else "observe"
    try:
        sdk.serve(port, hooks=hooks, remediation=remediation)
    except RuntimeError:
        return 1  # the failure text is already on standard error
    return 0


if __name__ == "__main__":
    sys.exit(main())
