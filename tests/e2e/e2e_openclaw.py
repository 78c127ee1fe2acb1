"""OpenClaw Gateway in a local run (`openclaw agent --local`), pointed at the
scripted model as a Chat Completions provider, with the wispen-endpoint
plug-in; then the sync of its session store (from 2026.9 the agent database
agents/main/agent/openclaw-agent.sqlite)."""

import http.cookiejar
import json
import os
import re
import subprocess
import time
import urllib.request
import uuid

from e2e import (GITHUB_TOKEN, action, command_checks, common_checks, free_port, get, method,
                 run_runtime, secret_checks, served_calls, shell_steps, sync_checks,
                 usage_checks, view_checks)

PROMPT = "Run the scripted steps."
PLUGIN = "wispen-endpoint"


def script(env):
    """The shell steps through exec, then write, read and edit (whose
    replacements come as a list)."""
    main = shell_steps("exec", "command", env)
    hello = os.path.join(env.work, "hello.py")
    main += [
        {"tool": "write", "input": {"path": hello, "content": "print('hello')\n"}},
        {"tool": "read", "input": {"path": hello}},
        {"tool": "edit", "input": {"path": hello, "edits": [{"oldText": "hello", "newText": "world"}]}},
    ]
    return {"main": main, "final_text": "All done.", "model": "scripted-model",
            "usage": {"input": 1100, "cached": 250, "output": 50}}


def state_dir(env):
    return os.path.join(env.home, ".openclaw")


def write_config(env, port, plugins):
    config = {
        # The project is the agent's workspace; OpenClaw seeds no bootstrap
        # files (persona, memory, a git repository) into it.
        "agents": {"defaults": {"workspace": env.work, "skipBootstrap": True,
                                "model": {"primary": "scripted/scripted-model"}}},
        "models": {"providers": {"scripted": {
            "baseUrl": f"http://127.0.0.1:{port}/v1", "apiKey": "sk-e2e-scripted",
            "api": "openai-completions",
            "models": [{"id": "scripted-model", "name": "Scripted Model", "input": ["text"],
                        "contextWindow": 128000, "maxTokens": 4096}]}}},
    }
    # OpenClaw's own log goes beside the temporary HOME, not to /tmp/openclaw.
    config["logging"] = {"file": os.path.join(env.root, "openclaw.log")}
    if plugins is not None:
        config["plugins"] = plugins
    os.makedirs(state_dir(env), exist_ok=True)
    with open(os.path.join(state_dir(env), "openclaw.json"), "w") as f:
        json.dump(config, f, indent=2)


def hooks_status(env):
    return env.wispen_run("endpoint", "hooks", "status", "--harness", "openclaw",
                          check=False).stdout


def run(env, exe, c):
    port = env.start_server(script(env))
    env.wispen_run("endpoint", "hooks", "install", "--harness", "openclaw")
    # A user's first configuration has no plug-in section: OpenClaw warns
    # on every run that its allowlist is empty, and without conversation
    # access the plug-in sees neither the prompt nor the turn's end.
    write_config(env, port, None)
    status = hooks_status(env)
    c.check("plugins.allow" in status, "hooks status advises naming the plug-in in plugins.allow",
            status)
    c.check("allowConversationAccess" in status, "hooks status advises conversation access",
            status)
    write_config(env, port, {"allow": [PLUGIN], "entries": {PLUGIN: {
        "enabled": True, "hooks": {"allowConversationAccess": True}}}})
    status = hooks_status(env)
    c.check("plugins.allow" not in status and "allowConversationAccess" not in status,
            "hooks status gives no advice once both are set", status)
    session_id = str(uuid.uuid4())
    run_env = env.base_env()
    run_env.update({"OPENCLAW_STATE_DIR": state_dir(env), "OPENCLAW_NO_AUTO_UPDATE": "1",
                    "OPENCLAW_SKIP_CHANNELS": "1", "OPENCLAW_SKIP_CRON": "1"})
    p, elapsed = run_runtime(env, c, "openclaw", [
        exe, "agent", "--local", "--agent", "main", "--session-id", session_id,
        "-m", PROMPT], run_env)
    c.check("All done." in p.stdout, "openclaw prints the final reply", p.stdout[-300:])
    return session_id, elapsed


def live_checks(c, env, events, session_id):
    live = [e for e in events if method(e) == "plugin"]
    c.check(bool(live), "the plug-in recorded events")
    prompts = [e for e in live if action(e) == "prompt.submitted"]
    c.equal([get(e, "prompt.text") for e in prompts], [PROMPT],
            "one plug-in event for the user's prompt, as typed")
    for call_id, tool, _ in served_calls(env):
        mine = [e for e in live if get(e, "gen_ai.tool.call.id") == call_id]
        pre = [e for e in mine if action(e) == "tool.invoked"]
        c.equal(len(pre), 1, f"one plug-in event before {tool} call {call_id}")
        c.equal(len(mine) - len(pre), 1, f"one plug-in event after {tool} call {call_id}")
    c.equal(sum(1 for e in live if action(e) == "turn.completed"), 1,
            "one plug-in event for the turn's end")
    c.check(any(action(e) == "agent.message" and "All done." in json.dumps(get(e, "gen_ai.output"))
                for e in live), "the final reply is recorded")
    c.equal(sum(1 for e in live if action(e) == "token.usage"), 1,
            "one plug-in usage event for the run")
    files = {action(e): get(e, "file.path") for e in live if action(e).startswith("file.")}
    hello = os.path.join(env.work, "hello.py")
    c.equal(files, {"file.created": hello, "file.read": hello, "file.modified": hello},
            "the file steps are recorded as created, read and modified")
    command_checks(c, env, live)
    c.equal(sorted({get(e, "session.working_directory") or "" for e in live}), [env.work],
            "plug-in events carry the working directory")
    c.check(not any(GITHUB_TOKEN in json.dumps(e) for e in events), "no token in clear in the log")
    # The plug-in sends what the event needs, not the conversation.
    c.check(all(len(json.dumps(get(e, "raw.openclaw") or {})) < 8000 for e in live),
            "plug-in payloads carry no conversation snapshot",
            str(max(len(json.dumps(get(e, "raw.openclaw") or {})) for e in live)) if live else "")
    common_checks(c, env, events, session_id)


def polled_checks(c, env, before, after, session_id):
    polled = after[len(before):]
    c.check(bool(polled), "the sync reads the agent database")
    c.check(all("openclaw-agent.sqlite" in (get(e, "raw.openclaw.source_path") or "")
                for e in polled), "the sync reads the 2026.9 agent database")
    c.equal([get(e, "prompt.text") for e in polled if action(e) == "prompt.submitted"], [PROMPT],
            "the sync records the prompt once")
    served = [r for r in env.requests() if r.get("agent") == "main"]
    c.equal(sum(1 for e in polled if action(e) == "token.usage"), len(served),
            "the sync records one usage event per model response")
    # The plug-in recorded every call: the sync adds no second record of
    # one (the writer drops a polled line that repeats a live one); what it
    # adds of a call is only what the live records lack (OpenClaw's own
    # text of a command it redacted, a file's creation).
    for call_id, tool, _ in served_calls(env):
        mine = [e for e in polled if get(e, "gen_ai.tool.call.id") == call_id]
        c.equal([action(e) for e in mine if action(e) in ("tool.invoked", "file.read",
                                                          "file.modified")], [],
                f"the sync repeats no live record of {tool} call {call_id}")
        c.check(len(mine) <= 1, f"the sync adds at most the result of {tool} call {call_id}",
                str([action(e) for e in mine]))
    c.equal(sorted({get(e, "session.working_directory") or "" for e in polled}), [env.work],
            "polled events carry the working directory")
    common_checks(c, env, after, session_id)


def trace_id(env, session_id):
    listed = env.wispen_run("endpoint", "traces", "list", check=False).stdout
    rows = [line for line in listed.splitlines() if session_id in line]
    return rows, (rows[0].split("\t")[0] if rows else "")


def view_once_checks(c, env, session_id):
    rows, trace = trace_id(env, session_id)
    c.equal(len(rows), 1, "traces list shows the session once")
    c.check(bool(rows) and PROMPT in rows[0], "the trace is titled by the prompt",
            rows[0] if rows else "")
    p = env.wispen_run("endpoint", "traces", "show", trace, "--json", check=False)
    if not c.check(p.returncode == 0, "traces show --json runs", p.stderr[-300:]):
        return
    try:
        shown = json.loads(p.stdout)
    except ValueError:
        c.check(False, "traces show --json prints JSON", p.stdout[:300])
        return
    rows = shown.get("events") if isinstance(shown, dict) else shown
    rows = rows or []
    c.equal(sum(1 for r in rows if r.get("action") == "prompt.submitted"), 1,
            "traces show has the prompt once")
    c.equal(sum(1 for r in rows if r.get("action") == "turn.completed"), 1,
            "traces show has the turn's end once")
    for call_id, tool, _ in served_calls(env):
        mine = [r for r in rows if r.get("tool_call_id") == call_id]
        c.equal(len(mine), 1, f"traces show has {tool} call {call_id} in one row")


def dashboard_checks(c, env, session_id):
    """The dashboard's session list and session page: the session once, its
    prompt, commands and files once each, and each tool call in one row."""
    port = free_port()
    proc = subprocess.Popen([env.wispen, "endpoint", "dashboard", "--addr", f"127.0.0.1:{port}"],
                            env=env.base_env(), cwd=env.work, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        link = ""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not link:
            line = proc.stdout.readline()
            if not line:
                break
            m = re.search(r"(http://127\.0\.0\.1:\d+/\?token=\S+)", line)
            link = m.group(1) if m else ""
        if not c.check(bool(link), "the dashboard prints its link"):
            return
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        opener.open(link, timeout=10).read()

        def api(path):
            with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
                return json.loads(r.read())
        sessions = [s for s in api("/api/sessions").get("sessions", []) if s.get("id") == session_id]
        c.equal(len(sessions), 1, "the dashboard lists the session once")
        if sessions:
            s = sessions[0]
            c.equal((s.get("prompt_count"), s.get("command_count"), s.get("file_count")), (1, 4, 3),
                    "the dashboard counts the prompt, the commands and the files once each")
            c.equal(s.get("original_prompt"), PROMPT, "the dashboard's session has the prompt")
        trace = f"session:openclaw_gateway:{session_id}"
        rows = api("/api/session?id=" + urllib.request.quote(trace)).get("events") or []
        c.equal(sum(1 for r in rows if get(r, "event.event.action") == "prompt.submitted"), 1,
                "the dashboard's session page shows the prompt once")
        for call_id, tool, _ in served_calls(env):
            mine = [r for r in rows if get(r, "event.gen_ai.tool.call.id") == call_id]
            c.equal(len(mine), 1, f"the dashboard's session page shows {tool} call {call_id} once")
    finally:
        proc.terminate()
        proc.wait()


def uninstall_checks(c, env):
    folder = os.path.join(state_dir(env), "extensions", PLUGIN)
    # A file of the user's in the plug-in folder, added after the install.
    mine = os.path.join(folder, "notes.txt")
    with open(mine, "w") as f:
        f.write("mine\n")
    p = env.wispen_run("endpoint", "hooks", "uninstall", "--harness", "openclaw", check=False)
    c.check(p.returncode == 0, "hooks uninstall runs", p.stderr[-300:])
    left = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    c.equal(left, ["notes.txt"], "uninstall removes the plug-in and keeps the user's file")
    with open(os.path.join(state_dir(env), "openclaw.json")) as f:
        c.check(PLUGIN in f.read(), "uninstall leaves the user's OpenClaw configuration alone")


def checks(c, env, session_id):
    c.check(any(r.get("api") == "upload" for r in env.requests()), "the upload reached the server")
    events = env.events()
    live_checks(c, env, events, session_id)
    status = env.wispen_run("endpoint", "openclaw", "status", "--json", check=False)
    c.check(status.returncode == 0 and session_id in status.stdout,
            "endpoint openclaw status lists the session", status.stdout[-300:] + status.stderr[-300:])
    after = sync_checks(c, env, "openclaw", events)
    polled_checks(c, env, events, after, session_id)
    status = env.wispen_run("endpoint", "openclaw", "status", check=False).stdout
    c.check(any(session_id in line and "collected" in line for line in status.splitlines()),
            "endpoint openclaw status shows the session collected", status[-300:])
    # The live total and the polled per-response counts are one usage.
    usage_checks(c, env, lambda s: s["input"])
    view_checks(c, env, session_id)
    view_once_checks(c, env, session_id)
    dashboard_checks(c, env, session_id)
    secret_checks(c, env)
    uninstall_checks(c, env)
