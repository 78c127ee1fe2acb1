"""Factory Droid (`droid exec`) against the scripted model, through a custom
model of the generic Chat Completions provider, with wispen's hooks in
~/.factory/settings.json and the session sync over ~/.factory/sessions."""

import http.cookiejar
import json
import os
import re
import subprocess
import urllib.request

from e2e import (command_checks, common_checks, get, action, method, run_runtime, free_port,
                 secret_checks, served_calls, shell_steps, file_steps, sync_checks, usage_checks,
                 view_checks, redacted_command)

PROMPT = "Run the scripted steps."
MODEL = "scripted-model"


def script(env):
    """Droid's Execute tool wants a summary and a risk level beside the
    command; its file tools are Create, Read and Edit."""
    main = shell_steps("Execute", "command", env, {"summary": "Run one scripted step",
                                                   "riskLevel": "low",
                                                   "riskLevelReason": "a scripted step"})
    main += file_steps(env, ("Create", "Read", "Edit"), ("file_path", "content", "old_str", "new_str"))
    return {"main": main, "final_text": "All done.", "model": MODEL,
            "usage": {"input": 1250, "cached": 350, "output": 45}}


def settings_path(env):
    return os.path.join(env.home, ".factory", "settings.json")


def run(env, exe, c):
    env.factory_exe = exe
    port = env.start_server(script(env))
    env.wispen_run("endpoint", "hooks", "install", "--harness", "factory")
    path = settings_path(env)
    with open(path) as f:
        settings = json.load(f)
    c.check(bool(settings.get("hooks")), "hooks install writes Droid's hooks", json.dumps(settings)[:300])
    settings["customModels"] = [{
        "model": MODEL, "displayName": "Scripted", "baseUrl": f"http://127.0.0.1:{port}/v1",
        "apiKey": "sk-e2e-scripted", "provider": "generic-chat-completion-api",
        "maxOutputTokens": 4096}]
    with open(path, "w") as f:
        json.dump(settings, f, indent=2)
    status = env.wispen_run("endpoint", "hooks", "status", "--harness", "factory", check=False)
    c.check("the prompt arrives with the session sync" in status.stdout,
            "hooks status tells what Droid's hooks miss", status.stdout[-600:])
    p, elapsed = run_runtime(env, c, "droid", [
        exe, "exec", "--auto", "high", "-o", "json", "-m", f"custom:{MODEL}", PROMPT],
        env.base_env())
    session_id = ""
    for line in p.stdout.splitlines():
        try:
            out = json.loads(line)
        except ValueError:
            continue
        if isinstance(out, dict) and out.get("session_id"):
            session_id = out["session_id"]
    return session_id, elapsed


def call_input(env, args):
    """What a recorded call of the scripted step names: its command (as the
    log keeps it, secrets redacted) or its file."""
    command = args.get("command")
    if isinstance(command, str):
        return "command", redacted_command(command.replace("{PORT}", str(env.port)))
    return "path", args.get("file_path")


def records_of(env, events, tool, args):
    """The records of one call among `events`: its tool, and its command or
    file."""
    kind, want = call_input(env, args)
    mine = [e for e in events if get(e, "tool.name") == tool]
    if kind == "command":
        return [e for e in mine if want in (get(e, "command.command") or get(e, "tool.command") or "")]
    return [e for e in mine if want in (get(e, "file.path"), get(e, "tool.path"))]


def hook_call_checks(c, env, hooks):
    """Droid's tool hooks carry no call id: each call is found by its tool
    and its command or file, once before it runs and once after."""
    for call_id, tool, args in served_calls(env):
        mine = records_of(env, hooks, tool, args)
        pre = [e for e in mine if get(e, "message") == "Tool invocation observed"]
        c.equal(len(pre), 1, f"one hook event before {tool} call {call_id}")
        c.equal(len(mine) - len(pre), 1, f"one hook event after {tool} call {call_id}")
    c.equal(sum(1 for e in hooks if action(e) == "file.created"), 1,
            "the hook records the new file as created")
    c.equal(sum(1 for e in hooks if action(e) == "file.modified"), 1,
            "the hook records the edit as a modification")


def trace_checks(c, env, session_id):
    """`endpoint traces list` shows the session once; `endpoint traces show`
    lists each call once (the hook's and the sync's copies fold), the prompt
    once and the turn's end once."""
    trace_id = f"session:factory:{session_id}"
    p = env.wispen_run("endpoint", "traces", "list", "--json", check=False)
    if c.check(p.returncode == 0, "traces list runs", p.stderr[-300:]):
        ids = [t.get("id") for t in json.loads(p.stdout).get("traces", [])]
        c.equal(ids, [trace_id], "traces list shows the session as one trace")
    p = env.wispen_run("endpoint", "traces", "show", trace_id, "--json", check=False)
    if not c.check(p.returncode == 0, "traces show runs", p.stderr[-300:] + p.stdout[-300:]):
        return
    rows = json.loads(p.stdout).get("events", [])
    for call_id, tool, args in served_calls(env):
        mine = records_of(env, rows, tool, args)
        c.equal(len(mine), 1, f"traces show lists {tool} call {call_id} once")
        c.equal([r.get("channels") for r in mine], ["hook + transcript"],
                f"the row of {tool} call {call_id} names both channels")
    c.equal(sum(1 for r in rows if r.get("action") == "prompt.submitted"), 1,
            "traces show lists the prompt once")
    c.equal(sum(1 for r in rows if r.get("action") == "turn.completed"), 1,
            "traces show lists the turn's end once")
    c.equal(sum(1 for r in rows if r.get("action") == "agent.message"), 1,
            "traces show lists the reply once")


def dashboard_checks(c, env, session_id):
    """The dashboard's session routes: the session once, with one prompt,
    four commands and three files, and each call once among its events."""
    port = free_port()
    p = subprocess.Popen([env.wispen, "endpoint", "dashboard", "--addr", f"127.0.0.1:{port}"],
                         env=env.base_env(), cwd=env.work, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        found = re.search(r"(http://127\.0\.0\.1:\d+/\S*)", line)
        if not c.check(bool(found), "the dashboard starts", line + p.stderr.read()[-300:]
                       if not found else line):
            return
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
            urllib.request.ProxyHandler({}))
        opener.open(found.group(1), timeout=20).read()
        base = f"http://127.0.0.1:{port}"
        sessions = json.loads(opener.open(base + "/api/sessions", timeout=60).read())
        mine = [s for s in sessions.get("sessions", []) if s.get("id") == session_id]
        c.equal(len(mine), 1, "the dashboard lists the session once")
        if mine:
            counts = {k: mine[0].get(k) for k in ("prompt_count", "command_count", "file_count")}
            c.equal(counts, {"prompt_count": 1, "command_count": 4, "file_count": 3},
                    "the dashboard counts each action once")
        detail = json.loads(opener.open(base + "/api/session?id=" + session_id, timeout=60).read())
        rows = [e.get("event") or {} for e in detail.get("events", [])]
        for call_id, tool, args in served_calls(env):
            c.equal(len(records_of(env, rows, tool, args)), 1,
                    f"the dashboard's session shows {tool} call {call_id} once")
        c.equal(sum(1 for e in rows if action(e) == "prompt.submitted"), 1,
                "the dashboard's session shows the prompt once")
    finally:
        p.terminate()
        p.wait()


def checks(c, env, session_id):
    c.check(bool(session_id), "droid reported its session id")
    c.check(any(r.get("api") == "upload" for r in env.requests()), "the upload reached the server")
    events = env.events()
    hooks = [e for e in events if method(e) == "hook"]
    c.check(bool(hooks), "the hooks recorded events")
    c.equal(sorted({get(e, "harness.name") for e in hooks}), ["factory"],
            "the hook events name Factory Droid")
    c.equal(sum(1 for e in hooks if action(e) == "session.started"), 1,
            "one hook event for the session start")
    c.equal(sum(1 for e in hooks if action(e) == "session.ended"), 1,
            "one hook event for the session end")
    c.equal(sum(1 for e in hooks if action(e) == "turn.completed"), 1,
            "one hook event for the turn end")
    c.equal(sum(1 for e in hooks if action(e) == "tool.completed"
                and get(e, "message") == "Agent response completed"), 0,
            "the turn end is not a tool call")
    c.equal(sum(1 for e in hooks if action(e) == "agent.message"), 1,
            "the final reply is recorded at the stop")
    c.equal(sum(1 for e in hooks if action(e) == "prompt.submitted"), 0,
            "droid exec sends no prompt hook")
    c.equal(sorted({get(e, "session.working_directory") for e in hooks}), [env.work],
            "hook events carry the working directory")
    hook_call_checks(c, env, hooks)
    command_checks(c, env, hooks)
    common_checks(c, env, events, session_id)

    after = sync_checks(c, env, "factory", events)
    polled = after[len(events):]
    c.equal(sum(1 for e in polled if action(e) == "prompt.submitted"
                and get(e, "prompt.text") == PROMPT), 1, "the sync records the prompt once")
    c.equal(sum(1 for e in polled if action(e) == "prompt.submitted"), 1,
            "the sync records no other text as a prompt")
    c.equal(sum(1 for e in polled if action(e) == "error.observed"), 0,
            "Droid's injected reminders are not errors")
    calls = served_calls(env)
    for call_id, tool, args in calls:
        mine = [e for e in polled if get(e, "gen_ai.tool.call.id") == call_id]
        c.equal(len(mine), 2, f"the sync records {tool} call {call_id} and its result")
    command_checks(c, env, polled)
    c.equal(sum(1 for e in polled if action(e) == "token.usage"), 1,
            "the sync records the session's token totals")
    common_checks(c, env, after, session_id)
    # Droid's inputTokens leave the cache reads out.
    usage_checks(c, env, lambda s: s["input"])
    view_checks(c, env, session_id)
    trace_checks(c, env, session_id)
    dashboard_checks(c, env, session_id)
    secret_checks(c, env)
    uninstall_checks(c, env)
    gap_checks(c, env, env.factory_exe)


def gap_checks(c, env, exe):
    """With droid on PATH, discovery and the endpoint status tell which
    channels record it and what they miss. Last: discovery records what it
    found in the log."""
    run_env = env.base_env()
    run_env["PATH"] = os.path.dirname(exe) + ":" + run_env["PATH"]
    for args in (["endpoint", "discover"], ["status"]):
        p = subprocess.run([env.wispen, *args], env=run_env, cwd=env.work, capture_output=True,
                           text=True, timeout=120)
        lines = p.stdout.splitlines()
        at = next((i for i, line in enumerate(lines) if "Factory Droid" in line), -1)
        note = lines[at + 1] if 0 <= at < len(lines) - 1 else ""
        c.check(note.startswith("  channels: hooks + session sync; gaps: ")
                and "the prompt arrives with the session sync" in note,
                f"wispen {' '.join(args)} tells what Droid's channels miss", p.stdout[-800:])


def uninstall_checks(c, env):
    """Uninstall removes wispen's hooks and keeps what the user added to the
    file after the install."""
    path = settings_path(env)
    with open(path) as f:
        settings = json.load(f)
    user_hook = {"hooks": [{"type": "command", "command": "echo user-hook"}]}
    settings.setdefault("hooks", {}).setdefault("Stop", []).append(user_hook)
    with open(path, "w") as f:
        json.dump(settings, f, indent=2)
    p = env.wispen_run("endpoint", "hooks", "uninstall", "--harness", "factory", check=False)
    c.check(p.returncode == 0, "hooks uninstall runs", p.stderr[-300:])
    with open(path) as f:
        text = f.read()
    c.check("wispen-hooks" not in text, "uninstall leaves none of our hooks", text[:500])
    c.check("echo user-hook" in text, "uninstall keeps the user's later hook", text[:500])
    c.check(MODEL in text, "uninstall keeps the user's models", text[:300])
