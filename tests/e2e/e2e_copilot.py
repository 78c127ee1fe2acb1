"""GitHub Copilot CLI against the scripted model (its custom provider over
Chat Completions), with its own hooks, its OpenTelemetry export to the
endpoint collector and its session store read by `endpoint copilot sync`:
the three copies of one session fold into one trace with one prompt row."""

import http.cookiejar
import json
import os
import re
import subprocess
import time
import urllib.request

from e2e import (start_collector, command_checks, common_checks, event_id, file_steps, free_port,
                 get, action, method, redacted_command, run_runtime, secret_checks, served_calls,
                 shell_steps, sync_checks, usage_checks, view_checks)

PROMPT = "Run the scripted steps."
MODEL = "gpt-4.1"


def script(env):
    main = shell_steps("bash", "command", env, {"description": "scripted step"})
    main += file_steps(env, ("create", "view", "edit"), ("path", "file_text", "old_str", "new_str"))
    return {"main": main, "final_text": "All done.", "model": MODEL,
            "usage": {"input": 1200, "cached": 300, "output": 45}}


def hooks_file(env):
    return os.path.join(env.home, ".copilot", "hooks", "wispen-copilot-cli.json")


def run(env, exe, c):
    port = env.start_server(script(env))
    start_collector(env, c, "copilot")
    http = env.otlp_http_port
    c.check(os.path.exists(hooks_file(env)), "endpoint install writes Copilot CLI's hooks file")
    # VS Code's hooks live in the same folder, and Copilot CLI runs them too:
    # they must record nothing twice.
    env.wispen_run("endpoint", "hooks", "install", "--harness", "vscode")
    env.http_port = http
    run_env = env.base_env()
    run_env.update({
        "COPILOT_PROVIDER_BASE_URL": f"http://127.0.0.1:{port}/v1",
        "COPILOT_PROVIDER_API_KEY": "sk-e2e-scripted",
        "COPILOT_MODEL": MODEL,
        "COPILOT_AUTO_UPDATE": "false",
        "COPILOT_OTEL_ENABLED": "true",
        "OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{http}",
    })
    p, elapsed = run_runtime(env, c, "copilot", [
        exe, "-p", PROMPT, "--allow-all-tools", "--allow-all-paths"], run_env)
    ids = {get(e, "session.id") for e in env.events() if method(e) == "hook"
           and get(e, "session.id")}
    return (ids.pop() if len(ids) == 1 else ""), elapsed


def otlp_events(env, want_spans):
    """The OTLP events once the collector has written the model calls'
    spans, within 20 s."""
    events = []
    for _ in range(200):
        events = [e for e in env.events() if method(e) == "otlp"]
        chats = [e for e in events if (get(e, "raw.span_name") or get(e, "message") or "")
                 .startswith("chat")]
        if len(chats) >= want_spans:
            break
        time.sleep(0.1)
    return events


def json_of(env, *args):
    p = env.wispen_run(*args, check=False)
    try:
        return json.loads(p.stdout)
    except ValueError:
        return {}


def call_input(tool, value):
    """What identifies a call besides its id: its tool and its command (as
    recorded, secrets redacted) or its file's path."""
    if tool == "bash":
        return (tool, redacted_command(value.get("command", "")))
    return (tool, value.get("path", ""))


def recorded_input(e, prefix=""):
    """call_input of a recorded event or a `traces show` row."""
    tool = get(e, prefix + "tool.name") or ""
    if tool == "bash":
        return (tool, get(e, prefix + "command.command") or get(e, prefix + "tool.command") or "")
    return (tool, get(e, prefix + "file.path") or get(e, prefix + "tool.path") or "")


def by_call(env, items, call_id_of, input_of, phases=(None,)):
    """Each served call's items: those that name its id, and for one whose
    hook payload or row named none, the first unclaimed item of the same
    tool on the same input in each phase (the way the views join a hook's
    record to the session store's). Also the items no call claims."""
    served = served_calls(env)
    mine = {call_id: [] for call_id, _, _ in served}
    loose = []
    for item in items:
        call_id = call_id_of(item)
        if call_id in mine:
            mine[call_id].append(item)
        elif not call_id:
            loose.append(item)
    for call_id, tool, value in served:
        want = call_input(tool, value)
        for phase in phases:
            if any(phase is None or phase(i) for i in mine[call_id]):
                continue
            for item in loose:
                if (phase is None or phase(item)) and input_of(item) == want:
                    mine[call_id].append(item)
                    loose.remove(item)
                    break
    return mine, loose


def view_trace_checks(c, env, session_id):
    """The hooks', the store's and the telemetry's copies of the session are
    one trace: one row for the prompt, one for each tool call and one for
    the final reply."""
    trace_id = f"session:copilot_cli:{session_id}"
    listed = [t for t in json_of(env, "endpoint", "traces", "list", "--json").get("traces") or []
              if get(t, "harness.name") == "copilot_cli"]
    c.equal([t.get("id") for t in listed], [trace_id], "traces list shows the session as one trace")
    shown = json_of(env, "endpoint", "traces", "show", trace_id, "--json", "--limit", "1000")
    rows = shown.get("events") or []
    c.check(bool(rows), "traces show shows the session's events")
    c.equal(sum(1 for r in rows if r.get("action") == "prompt.submitted"), 1,
            "traces show has one prompt row")
    # A call's row joins the hook's copy and the store's, whether or not the
    # hook found the call's id.
    calls = [r for r in rows if (r.get("tool") or {}).get("name")]
    mine, loose = by_call(env, calls, lambda r: r.get("tool_call_id"), recorded_input)
    for call_id, tool, _ in served_calls(env):
        c.equal(len(mine[call_id]), 1, f"traces show has {tool} call {call_id} once")
        channels = (mine[call_id][0].get("channels") or "") if mine[call_id] else ""
        c.check("hook" in channels and "transcript" in channels,
                f"traces show joins the hook's and the store's copies of {tool} call {call_id}",
                channels)
    c.equal(len(loose), 0, "traces show has no tool row beside the calls the model asked for")
    replies = [r for r in rows if r.get("action") in ("agent.message", "agent.response")]
    c.equal(len(replies), 1, "traces show has one row for the final reply")


def checks(c, env, session_id):
    c.check(bool(session_id), "the hooks recorded one session id")
    c.check(any(r.get("api") == "upload" for r in env.requests()), "the upload reached the server")
    served = [r for r in env.requests() if r.get("agent") == "main"]
    otlp = otlp_events(env, len(served))
    c.check(bool(otlp), "the collector recorded Copilot CLI's OTLP data")
    events = env.events()
    hooks = [e for e in events if method(e) == "hook"]
    c.check(bool(hooks), "the hooks recorded events")
    c.equal(sorted({get(e, "harness.name") for e in events if get(e, "session.id")}),
            ["copilot_cli"], "every channel labels its events copilot_cli")
    prompts = [e for e in hooks if action(e) == "prompt.submitted"]
    c.equal(sum(1 for e in prompts if get(e, "prompt.text") == PROMPT), 1,
            "one hook event for the user's prompt")
    # A tool hook's payload names no call id: the hook finds it in the
    # session's event log when the call is written there, and a call not
    # written yet is known by its tool and input.
    def is_pre(e):
        return get(e, "message") == "Tool invocation observed"
    tool_hooks = [e for e in hooks if get(e, "tool.name")]
    by_id, loose = by_call(env, tool_hooks, lambda e: get(e, "gen_ai.tool.call.id"),
                           recorded_input, (is_pre, lambda e: not is_pre(e)))
    for call_id, tool, _ in served_calls(env):
        mine = by_id[call_id]
        pre = [e for e in mine if is_pre(e)]
        c.equal(len(pre), 1, f"one hook event before {tool} call {call_id}")
        c.equal(len(mine) - len(pre), 1, f"one hook event after {tool} call {call_id}")
    c.equal(len(loose), 0, "no tool hook event beside the calls the model asked for")
    turn_ends = [e for e in hooks if action(e) in ("agent.message", "turn.completed")]
    c.check(1 <= len(turn_ends) <= len(prompts), "a hook event for each turn end",
            f"{len(turn_ends)} turn ends, {len(prompts)} prompts")
    c.equal(sum(1 for e in hooks if action(e) == "session.ended"), 1,
            "one hook event for the session end")
    c.equal(sorted({get(e, "session.working_directory") for e in hooks}), [env.work],
            "hook events carry the working directory")
    command_checks(c, env, hooks)
    c.equal(sorted({get(e, "session.id") for e in otlp if get(e, "session.id")}), [session_id],
            "the OTLP events carry the runtime's session id")
    common_checks(c, env, events, session_id)

    after = sync_checks(c, env, "copilot", events)
    polled = after[len(events):]
    c.check(bool(polled), "the sync reads Copilot CLI's session store")
    common_checks(c, env, after, session_id)
    # One trace, one prompt row, each action once.
    view_trace_checks(c, env, session_id)
    dashboard_checks(c, env, session_id)
    # Copilot CLI's input count holds the cache reads; the report counts
    # them once, as cache reads, whatever channel brought them.
    usage_checks(c, env, lambda s: s["input"])
    view_checks(c, env, session_id)
    secret_checks(c, env)
    uninstall_checks(c, env)


def dashboard_checks(c, env, session_id):
    """The dashboard's session routes: the session once, each tool call once."""
    port = free_port()
    proc = subprocess.Popen([env.wispen, "endpoint", "dashboard", "--addr", f"127.0.0.1:{port}"],
                            env=env.base_env(), cwd=env.work, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        url = ""
        for _ in range(100):
            line = proc.stdout.readline()
            m = re.search(r"(http://127\.0\.0\.1:\d+/\?token=\S+)", line or "")
            if m:
                url = m.group(1)
                break
        if not c.check(bool(url), "the dashboard prints its link"):
            return
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
            urllib.request.ProxyHandler({}))
        opener.open(url, timeout=10).read()

        def api(path):
            with opener.open(f"http://127.0.0.1:{port}{path}", timeout=20) as r:
                return json.loads(r.read())
        sessions = [s for s in api("/api/sessions").get("sessions") or []
                    if s.get("harness") == "copilot_cli"]
        c.equal([s.get("id") for s in sessions], [session_id],
                "the dashboard lists the session once")
        if sessions:
            shells = sum(1 for _, tool, _ in served_calls(env) if tool == "bash")
            c.equal(sessions[0].get("prompt_count"), 1, "the dashboard counts one prompt")
            c.equal(sessions[0].get("command_count"), shells, "the dashboard counts each command once")
        detail = api(f"/api/session?id={session_id}").get("events") or []
        calls = [e for e in detail if get(e, "event.tool.name")]
        mine, loose = by_call(env, calls, lambda e: get(e, "event.gen_ai.tool.call.id"),
                              lambda e: recorded_input(e, "event."))
        for call_id, tool, _ in served_calls(env):
            c.equal(len(mine[call_id]), 1, f"the dashboard's session shows {tool} call {call_id} once")
        c.equal(len(loose), 0, "the dashboard's session shows no tool call beside the model's")
    finally:
        proc.terminate()
        proc.wait()


def uninstall_checks(c, env):
    path = hooks_file(env)
    with open(path) as f:
        doc = json.load(f)
    doc.setdefault("hooks", {}).setdefault("sessionStart", []).append(
        {"type": "command", "bash": "echo mine"})
    with open(path, "w") as f:
        json.dump(doc, f)
    p = env.wispen_run("endpoint", "hooks", "uninstall", "--harness", "copilot", check=False)
    c.check(p.returncode == 0, "hooks uninstall runs", p.stderr[-300:])
    with open(path) as f:
        left = json.load(f)
    commands = [h.get("bash", "") for hs in left.get("hooks", {}).values() for h in hs]
    c.equal(commands, ["echo mine"], "uninstall leaves none of our hooks and keeps the user's")
