"""Qwen Code against the scripted model's Chat Completions stream: its hooks
in ~/.qwen/settings.json record the run live, and `wispen endpoint qwen sync`
reads its chat files for what the hooks lack (the token usage of each model
response)."""

import http.client
import json
import os
import re
import subprocess
import urllib.parse

from e2e import (action, command_checks, common_checks, get, hook_checks, method,
                 run_runtime, secret_checks, served_calls, sync_checks, tool_script,
                 usage_checks, view_checks)

PROMPT = "Run the scripted steps."
MODEL = "scripted-model"


def qwen_script(env):
    return tool_script(env, "run_shell_command", ("write_file", "read_file", "edit"),
                       ("file_path", "content", "old_string", "new_string"), MODEL,
                       {"input": 1150, "cached": 260, "output": 45})


def settings_path(env):
    return os.path.join(env.home, ".qwen", "settings.json")


def run(env, exe, c):
    port = env.start_server(qwen_script(env))
    env.wispen_run("endpoint", "hooks", "install", "--harness", "qwen")
    run_env = env.base_env()
    run_env.update({
        "OPENAI_BASE_URL": f"http://127.0.0.1:{port}/v1",
        "OPENAI_API_KEY": "sk-e2e-scripted",
        "OPENAI_MODEL": MODEL,
        "QWEN_CODE_SUPPRESS_YOLO_WARNING": "1",
    })
    _, elapsed = run_runtime(env, c, "qwen", [exe, "--auth-type", "openai", "--yolo", PROMPT],
                             run_env)
    ids = {get(e, "session.id") for e in env.events() if get(e, "session.id")}
    return (ids.pop() if len(ids) == 1 else ""), elapsed


def chat_file(env, session_id):
    projects = os.path.join(env.home, ".qwen", "projects")
    for dirpath, _, files in os.walk(projects):
        if f"{session_id}.jsonl" in files:
            return os.path.join(dirpath, f"{session_id}.jsonl")
    return ""


def uninstall_checks(c, env):
    """Uninstall removes our hooks and keeps an edit the user made after
    the install."""
    path = settings_path(env)
    with open(path) as f:
        settings = json.load(f)
    settings["ui"] = {"theme": "e2e-user-theme"}
    with open(path, "w") as f:
        json.dump(settings, f)
    p = env.wispen_run("endpoint", "hooks", "uninstall", "--harness", "qwen", check=False)
    c.check(p.returncode == 0, "endpoint hooks uninstall runs", p.stderr[-400:])
    with open(path) as f:
        text = f.read()
    c.check("wispen-hooks" not in text, "uninstall leaves none of our hooks", text[:400])
    c.equal(get(json.loads(text), "ui.theme"), "e2e-user-theme",
            "uninstall keeps the user's later edit")


def checks(c, env, session_id):
    c.check(bool(session_id), "the hooks recorded one session id")
    c.check(any(r.get("api") == "upload" for r in env.requests()), "the upload reached the server")
    events = env.events()
    hooks = [e for e in events if method(e) == "hook"]
    # Qwen Code ends a headless run without a SessionEnd hook.
    hook_checks(c, env, events, session_id, PROMPT,
                lambda e: action(e) == "tool.invoked" or get(e, "message") == "Tool invocation observed",
                session_end=False)
    # The continuations after each tool result fire UserPromptSubmit with an
    # empty prompt: no prompt row of their own.
    c.equal(sum(1 for e in hooks if action(e) == "prompt.submitted"), 1,
            "the user's prompt is the only prompt the hooks record")
    replies = [e for e in hooks if action(e) == "agent.message"]
    c.check(any("All done." in (get(e, "content.text") or get(e, "content.excerpt") or
                                json.dumps(get(e, "gen_ai.output") or ""))
                for e in replies), "the Stop hook records the final reply",
            json.dumps(replies)[:400])
    # Every live tool event carries the model's call id, the one the chat
    # file keeps.
    served_ids = {call_id for call_id, _, _ in served_calls(env)}
    live_ids = {get(e, "gen_ai.tool.call.id") for e in hooks if get(e, "gen_ai.tool.call.id")}
    c.equal(sorted(live_ids), sorted(served_ids), "the hooks record the model's tool call ids")
    path = chat_file(env, session_id)
    c.check(bool(path), "Qwen Code wrote its chat file", session_id)
    status = env.wispen_run("endpoint", "qwen", "status", "--json", check=False)
    c.check(status.returncode == 0 and session_id in status.stdout,
            "endpoint qwen status lists the session", (status.stderr + status.stdout)[-400:])
    after = sync_checks(c, env, "qwen", events)
    polled = after[len(events):]
    served = [r for r in env.requests() if r.get("agent") == "main"]
    usage = [e for e in polled if action(e) == "token.usage"]
    c.equal(len(usage), len(served), "the sync records one usage event per model response")
    # The hooks recorded the prompt and every tool call: the sync adds none
    # of them again.
    c.equal([action(e) for e in polled if action(e) not in ("token.usage", "agent.message")], [],
            "the sync adds only what the hooks lack")
    status = env.wispen_run("endpoint", "qwen", "status", "--json", check=False)
    try:
        rows = json.loads(status.stdout).get("sessions") or []
    except ValueError:
        rows = []
    c.check(any(r.get("session_id") == session_id and r.get("collected") for r in rows),
            "endpoint qwen status shows the session collected", status.stdout[-400:])
    command_checks(c, env, hooks)
    common_checks(c, env, after, session_id)
    c.equal(sorted({get(e, "session.working_directory") for e in after
                    if get(e, "session.working_directory")}), [env.work],
            "every event carries the working directory")
    # Qwen Code's prompt count includes the cache reads; the report counts
    # them once, as cache reads.
    usage_checks(c, env, lambda s: s["input"])
    view_checks(c, env, session_id)
    trace_checks(c, env, session_id)
    dashboard_checks(c, env, session_id)
    secret_checks(c, env)
    uninstall_checks(c, env)


def trace_checks(c, env, session_id):
    """The session is one trace, and its view shows each tool call, the
    prompt and the final reply once, though the hooks and the sync both
    recorded them."""
    trace = f"session:qwen_code:{session_id}"
    listed = env.wispen_run("endpoint", "traces", "list", check=False).stdout
    c.equal(sum(1 for line in listed.splitlines() if session_id in line), 1,
            "traces list shows the session once")
    p = env.wispen_run("endpoint", "traces", "show", trace, "--json", "--limit", "1000",
                       check=False)
    try:
        rows = json.loads(p.stdout).get("events") or []
    except ValueError:
        rows = []
    if not c.check(bool(rows), "traces show gives the session's events", (p.stderr + p.stdout)[-400:]):
        return
    for call_id, tool, _ in served_calls(env):
        c.equal(sum(1 for r in rows if r.get("tool_call_id") == call_id), 1,
                f"traces show has {tool} call {call_id} once")
    c.equal(sum(1 for r in rows if r.get("action") == "prompt.submitted"), 1,
            "traces show has the prompt once")
    c.equal(sum(1 for r in rows if r.get("action") == "agent.message"), 1,
            "traces show has the final reply once")
    served = [r for r in env.requests() if r.get("agent") == "main"]
    c.equal(sum(1 for r in rows if r.get("action") == "token.usage"), len(served),
            "traces show has each model response's usage once")


def dashboard_checks(c, env, session_id):
    """The dashboard's session list and session page show the session once
    and each action of it once."""
    p = subprocess.Popen([env.wispen, "endpoint", "dashboard", "--addr", "127.0.0.1:0"],
                         env=env.base_env(), cwd=env.work, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    try:
        link = ""
        for line in p.stdout:
            m = re.search(r"http://127\.0\.0\.1:\d+\S*", line)
            if m:
                link = m.group(0)
                break
        if not c.check(bool(link), "the dashboard starts"):
            return
        url = urllib.parse.urlparse(link)

        def fetch(target, cookie=None):
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
            conn.request("GET", target, headers={"Cookie": cookie} if cookie else {})
            r = conn.getresponse()
            body = r.read().decode()
            return r, body

        first, _ = fetch(url.path + "?" + url.query)
        cookie = (first.getheader("Set-Cookie") or "").split(";")[0]
        _, body = fetch("/api/sessions", cookie)
        sessions = [s for s in (json.loads(body).get("sessions") or []) if s.get("id") == session_id]
        if not c.equal(len(sessions), 1, "the dashboard lists the session once"):
            return
        commands = [a for _, t, a in served_calls(env) if t == "run_shell_command"]
        c.equal(sessions[0].get("prompt_count"), 1, "the dashboard counts one prompt")
        c.equal(sessions[0].get("command_count"), len(commands), "the dashboard counts each command once")
        _, body = fetch("/api/session?id=" + urllib.parse.quote(session_id), cookie)
        rows = [r.get("event") or {} for r in json.loads(body).get("events") or []]
        for call_id, tool, _ in served_calls(env):
            c.equal(sum(1 for e in rows if get(e, "gen_ai.tool.call.id") == call_id), 1,
                    f"the dashboard's session page has {tool} call {call_id} once")
        c.equal(sum(1 for e in rows if action(e) == "prompt.submitted"), 1,
                "the dashboard's session page has the prompt once")
        c.equal(sum(1 for e in rows if action(e) == "agent.message"), 1,
                "the dashboard's session page has the final reply once")
    finally:
        p.terminate()
        p.wait()
