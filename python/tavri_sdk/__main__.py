"""Command line: ``python -m tavri_sdk`` (or ``tavri``).

    tavri serve [--port 3000] [--hooks auto|command|http|none] [--remediation observe|advise|enforce]
                [--ready-file PATH] [--otlp-endpoint URL] [--otlp-header KEY=VALUE]...
                                       start the dashboard server (optionally exporting over OTLP)
    tavri hooks install [--port 3000] [--mode auto|command|http] [--telemetry]
                                       register the Claude Code hooks (and, with
                                       --telemetry, send Claude Code's own telemetry here)
    tavri hooks uninstall                                    remove exactly our hooks and telemetry settings
    tavri hooks status [--port 3000]                         what is registered, and is a server up
    tavri doctor [--port N]            check the hooks, the server and what they need
    tavri run TASK [--preset P] [--turns N]   run a task through the simulated agent
    tavri presets                      list the presets
    tavri --version
"""

import argparse
import json
import sys

from . import _tavri_sdk as sdk
from . import _doctor
from . import _hooks
from ._local import server_answers


def _port(low):
    """An argparse type: an integer port in low..65535."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
        if not low <= value <= 65535:
            raise argparse.ArgumentTypeError(f"{value} is not a port in {low}..65535")
        return value
    return parse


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
        choice = answer["choice"]
        print(f"Tavri hooks registered in {answer['status']['settings']} ({choice['mode']} mode, port {args.port})")
        if args.mode == "auto":
            print(f"  auto chose {choice['mode']}: {choice['reason']}")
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
    choice = _hooks.admin({"action": "choose"})
    print(f"  auto would choose {choice['mode']}: {choice['reason']}")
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
        state = "answers" if server_answers(port) else "does not answer"
        print(f"Server on port {port}: {state}")
    if args.json:
        print(json.dumps(status, indent=2))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tavri", description="Tavri agent harness")
    parser.add_argument("--version", action="version", version=f"tavri {sdk.get_version()}")
    sub = parser.add_subparsers(dest="command")
    p_serve = sub.add_parser("serve", help="start the dashboard server")
    p_serve.add_argument("--port", type=_port(0), default=3000,
                         help="the first port tried (default 3000; 0: any free port)")
    p_serve.add_argument("--hooks", choices=["auto", "command", "http", "none"], default="auto",
                         help="how Claude Code reports to the server (default: auto, http where the "
                              "installed Claude Code supports it, command otherwise)")
    p_serve.add_argument("--remediation", choices=["observe", "advise", "enforce"], default="observe",
                         help="what the http hooks answer the agent: nothing (observe, the default), "
                              "advice (advise), advice and denied tool calls (enforce)")
    p_serve.add_argument("--ready-file", metavar="PATH",
                         help="write {port, url, pid, hooks} as JSON here once the server answers "
                              "(removed when it stops)")
    p_serve.add_argument("--otlp-endpoint", metavar="URL", default=None,
                         help="export sessions, findings and interventions over OTLP/HTTP to this collector "
                              "(http://host:4318; also TAVRI_OTLP_ENDPOINT)")
    p_serve.add_argument("--otlp-header", metavar="KEY=VALUE", action="append", default=None,
                         help="a header sent with every export request (repeatable; also TAVRI_OTLP_HEADERS)")
    p_hooks = sub.add_parser("hooks", help="manage the Claude Code hooks")
    p_hooks.add_argument("action", choices=["install", "uninstall", "status"])
    p_hooks.add_argument("--port", type=_port(1), default=3000)
    p_hooks.add_argument("--mode", choices=["auto", "command", "http"], default="auto",
                         help="install: http or command hooks (default: auto, as for serve)")
    p_hooks.add_argument("--json", action="store_true", help="status: also print the raw status")
    p_hooks.add_argument("--telemetry", action="store_true",
                         help="install: also have Claude Code send its own OpenTelemetry (costs, tokens, API "
                              "errors) to the server, through the env of its settings")
    p_doctor = sub.add_parser("doctor", help="check the hooks, the server and what they need")
    p_doctor.add_argument("--port", type=_port(1), default=None,
                          help="the server's port (default: the one the hooks name, else 3000)")
    p_run = sub.add_parser("run", help="run a task through the simulated agent")
    p_run.add_argument("task")
    p_run.add_argument("--preset", default="solo")
    p_run.add_argument("--turns", type=int, default=4)
    sub.add_parser("presets", help="list the presets")
    args = parser.parse_args(argv)

    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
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
        return _hooks_command(args)
    if args.command == "doctor":
        return _doctor.run(args.port)
    otlp = {}
    if args.otlp_endpoint is not None:
        otlp["otlp_endpoint"] = args.otlp_endpoint
    if args.otlp_header is not None:
        headers = {}
        for item in args.otlp_header:
            key, sep, value = item.partition("=")
            if not sep or not key.strip():
                parser.error(f"--otlp-header wants KEY=VALUE, not {item!r}")
            headers[key.strip()] = value.strip()
        otlp["otlp_headers"] = headers
    try:
        sdk.serve(args.port, hooks=args.hooks, remediation=args.remediation, ready_file=args.ready_file, **otlp)
    except ValueError as e:
        print(f"tavri: {e}", file=sys.stderr)
        return 2
    except RuntimeError:
        return 1  # the failure text is already on standard error
    return 0


if __name__ == "__main__":
    sys.exit(main())
