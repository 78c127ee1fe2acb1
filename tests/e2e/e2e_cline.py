"""Cline CLI: its plug-in (~/.cline/plugins/wispen.ts) live, its session
store through `endpoint cline sync`, against the scripted model speaking
Chat Completions."""

import json
import os
import shutil
import subprocess

from e2e import (action, common_checks, event_id, free_port, get, method, redacted_command,
                 secret_checks, served_calls, shell_steps, sync_checks, usage_checks, view_checks,
                 run_runtime)

PROMPT = "Run the scripted steps."
MODEL = "scripted-model"


def script(env):
    """The four shell steps through run_commands (a list of commands), a
    file created, read and edited, then the completion tool the CLI waits
    for."""
    main = [{"tool": "run_commands", "input": {"commands": [s["input"]["command"]]}}
            for s in shell_steps("run_commands", "command", env)]
    hello = os.path.join(env.work, "hello.py")
    main += [
        {"tool": "editor", "input": {"path": hello, "new_text": "print('hello')\n"}},
        {"tool": "read_files", "input": {"files": [{"path": hello}]}},
        {"tool": "editor", "input": {"path": hello, "old_text": "hello", "new_text": "world"}},
        {"tool": "submit_and_exit", "input": {"summary": "Ran every scripted step.", "verified": True}},
    ]
    return {"main": main, "final_text": "All done.", "model": MODEL,
            "usage": {"input": 1100, "cached": 250, "output": 50}}


def run(env, exe, c):
    port = env.start_server(script(env))
    env.wispen_run("endpoint", "hooks", "install", "--harness", "cline")
    c.check(os.path.exists(os.path.join(env.home, ".cline", "plugins", "wispen.ts")),
            "hooks install writes the Cline plug-in")
    run_env = env.base_env()
    auth = subprocess.run([exe, "auth", "-p", "openai", "-k", "sk-e2e-scripted", "-m", MODEL,
                           "-b", f"http://127.0.0.1:{port}/v1"], env=run_env, cwd=env.work,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    c.check(auth.returncode == 0, "cline auth configures the scripted provider", auth.stderr[-400:])
    p, elapsed = run_runtime(env, c, "cline", [exe, "--json", PROMPT], run_env)
    ids = {get(e, "session.id") for e in env.events() if get(e, "session.id")}
    return (ids.pop() if len(ids) == 1 else ""), elapsed


def served_commands(env):
    """(call id, command line) of each run_commands call the model made."""
    out = []
    for call_id, tool, args in served_calls(env):
        if tool == "run_commands":
            for command in args.get("commands") or []:
                out.append((call_id, redacted_command(command.replace("{PORT}", str(env.port)))))
    return out


def commands_recorded(c, env, events, channel):
    executed = {get(e, "gen_ai.tool.call.id"): get(e, "command.command") or ""
                for e in events if action(e) == "command.executed"}
    for call_id, want in served_commands(env):
        c.check(want in executed.get(call_id, ""), f"the {channel} records the command", want)


def file_checks(c, env, events, channel):
    hello = os.path.join(env.work, "hello.py")
    calls = [(i, t, a) for i, t, a in served_calls(env) if t in ("editor", "read_files")]
    want = ["file.created", "file.read", "file.modified"]
    for (call_id, tool, _), act in zip(calls, want):
        mine = [e for e in events if get(e, "gen_ai.tool.call.id") == call_id
                and action(e) != "tool.invoked"]
        c.equal([(action(e), get(e, "file.path")) for e in mine], [(act, hello)],
                f"the {channel} records {tool} call {call_id} as {act} of hello.py")


def rows_once(c, env, rows, view):
    """`rows`: the view's events as (action, tool call id, prompt text)."""
    prompts = [text for act, _, text in rows if act == "prompt.submitted"]
    c.equal(prompts, [PROMPT], f"{view} shows the prompt once and no injected reminder")
    for call_id, tool, _ in served_calls(env):
        done = [act for act, call, _ in rows if call == call_id and act != "tool.invoked"]
        c.equal(len(done), 1, f"{view} shows {tool} call {call_id} once")


def views_once(c, env, session_id):
    """Each prompt and tool call shows once in the trace views and the
    dashboard's session routes."""
    p = env.wispen_run("endpoint", "traces", "show", session_id, "--json", check=False)
    try:
        shown = json.loads(p.stdout)
    except ValueError:
        shown = None
    if c.check(isinstance(shown, dict), "traces show --json prints the session",
               p.stderr[-300:] + p.stdout[:300]):
        rows = [(e.get("action"), e.get("tool_call_id"), get(e, "content.text"))
                for e in shown.get("events") or []]
        rows_once(c, env, rows, "traces show")
        usage = get(shown, "trace.token_usage") or {}
        served = env.served_usage()
        c.equal((usage.get("input_tokens"), usage.get("output_tokens"),
                 usage.get("cache_read_input_tokens")),
                (served["input"], served["output"], served["cached"]),
                "traces show counts the tokens the model served")
    listed = env.wispen_run("endpoint", "traces", "list", check=False).stdout
    c.equal(sum(1 for line in listed.splitlines() if session_id in line), 1,
            "traces list shows the session once")


def store_alone_checks(c, env):
    """The session store read into a HOME of its own, with no plug-in
    events beside it: the sync alone records the prompt once, each command
    and each file action."""
    home = os.path.join(env.root, "store-only")
    shutil.copytree(os.path.join(env.home, ".cline"), os.path.join(home, ".cline"), symlinks=True)
    run_env = dict(env.base_env(), HOME=home)
    p = subprocess.run([env.wispen, "endpoint", "cline", "sync"], env=run_env, cwd=env.work,
                       capture_output=True, text=True)
    c.check(p.returncode == 0, "endpoint cline sync reads the store alone", p.stderr[-300:])
    log = os.path.join(home, ".wispen", "endpoint", "logs", "runtime.jsonl")
    with open(log) as f:
        polled = [json.loads(line) for line in f if line.strip()]
    c.equal([get(e, "prompt.text") for e in polled if action(e) == "prompt.submitted"], [PROMPT],
            "the sync records the prompt once, not the injected reminder")
    commands_recorded(c, env, polled, "sync")
    file_checks(c, env, polled, "sync")
    for call_id, tool, _ in served_calls(env):
        mine = [e for e in polled if get(e, "gen_ai.tool.call.id") == call_id]
        c.equal(sorted(action(e) == "tool.invoked" for e in mine), [False, True],
                f"the sync records {tool} call {call_id} before and after")
    c.equal(sum((get(e, "gen_ai.usage.input_tokens") or 0) for e in polled),
            env.served_usage()["input"], "the sync counts the uncached input once")


def dashboard_checks(c, env, session_id):
    """The dashboard's session list and session route show the session
    once, with one prompt and each call once."""
    import http.cookiejar
    import urllib.request
    port = free_port()
    server = subprocess.Popen([env.wispen, "endpoint", "dashboard", "--addr", f"127.0.0.1:{port}"],
                              env=env.base_env(), cwd=env.work, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        if not c.check(": http://" in line, "the dashboard starts", line):
            return
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        opener.open(line.split(": ", 1)[1].strip(), timeout=10).read()
        base = f"http://127.0.0.1:{port}"
        listed = json.loads(opener.open(base + "/api/sessions?limit=50", timeout=10).read())
        mine = [s for s in listed.get("sessions") or [] if s.get("id") == session_id]
        c.equal(len(mine), 1, "the dashboard lists the session once")
        if mine:
            c.equal((mine[0].get("prompt_count"), mine[0].get("command_count"),
                     mine[0].get("file_count")), (1, 4, 3),
                    "the dashboard counts one prompt, four commands and three file actions")
        one = json.loads(opener.open(base + f"/api/session?id={session_id}", timeout=10).read())
        rows = [(get(e, "event.event.action"), get(e, "event.gen_ai.tool.call.id"),
                 get(e, "event.prompt.text")) for e in one.get("events") or []]
        rows_once(c, env, rows, "the dashboard's session route")
    finally:
        server.terminate()
        server.wait()


def uninstall_checks(c, env):
    plugins = os.path.join(env.home, ".cline", "plugins")
    mine = os.path.join(plugins, "user.ts")
    with open(mine, "w") as f:
        f.write("export default { name: 'user-plugin' };\n")
    p = env.wispen_run("endpoint", "hooks", "uninstall", "--harness", "cline", check=False)
    c.check(p.returncode == 0, "hooks uninstall runs", p.stderr[-300:])
    c.check(not os.path.exists(os.path.join(plugins, "wispen.ts")),
            "uninstall removes the Cline plug-in")
    with open(mine) as f:
        c.equal(f.read(), "export default { name: 'user-plugin' };\n",
                "uninstall keeps the user's own plug-in")
    left = [n for n in os.listdir(plugins) if "wispen" in n]
    c.equal(left, [], "no plug-in of ours is left")
    status = env.wispen_run("endpoint", "hooks", "status", "--harness", "cline", check=False).stdout
    c.check("installed=false" in status, "hooks status says the plug-in is gone", status)


def checks(c, env, session_id):
    c.check(bool(session_id), "the plug-in and the store name one session id")
    c.check(any(r.get("api") == "upload" for r in env.requests()), "the upload reached the server")
    events = env.events()
    live = [e for e in events if method(e) == "plugin"]
    c.check(bool(live), "the plug-in recorded events")
    prompts = [e for e in live if action(e) == "prompt.submitted"]
    c.equal([get(e, "prompt.text") for e in prompts], [PROMPT],
            "one plug-in event for the user's prompt, none for the injected reminder")
    for call_id, tool, _ in served_calls(env):
        mine = [e for e in live if get(e, "gen_ai.tool.call.id") == call_id]
        pre = [e for e in mine if action(e) == "tool.invoked"]
        c.equal(len(pre), 1, f"one plug-in event before {tool} call {call_id}")
        c.equal(len(mine) - len(pre), 1, f"one plug-in event after {tool} call {call_id}")
    c.equal(sum(1 for e in live if action(e) == "session.ended"), 1,
            "one plug-in event for the run's end")
    c.equal(sorted({get(e, "session.working_directory") for e in live}), [env.work],
            "plug-in events carry the working directory")
    commands_recorded(c, env, live, "plug-in")
    file_checks(c, env, live, "plug-in")
    biggest = max((len(json.dumps(get(e, "raw") or {})) for e in live), default=0)
    c.check(biggest < 4000, "plug-in payloads are cut to what the event needs",
            f"largest raw payload {biggest} bytes")
    c.check(not any(get(e, "raw.cline.snapshot") for e in live),
            "no plug-in event keeps the conversation snapshot")
    common_checks(c, env, events, session_id)

    after = sync_checks(c, env, "cline", events)
    polled = after[len(events):]
    # What the plug-in recorded already, the log's duplicate check keeps
    # out; the sync adds the rest (the model's replies, per-response usage,
    # the file creation the duplicate check leaves to the views' fold).
    c.check(not any("[SYSTEM] This run is not complete" in (get(e, "prompt.text") or "")
                    for e in after), "no injected reminder is a prompt")
    for call_id, tool, _ in served_calls(env):
        mine = [action(e) for e in polled if get(e, "gen_ai.tool.call.id") == call_id]
        c.check(all(a in ("file.created", "tool.completed") for a in mine),
                f"the sync adds nothing the plug-in has of {tool} call {call_id}", str(mine))
    store_alone_checks(c, env)
    c.equal(sorted({get(e, "session.working_directory") for e in polled
                    if get(e, "session.working_directory")}), [env.work],
            "sync events carry the working directory")
    common_checks(c, env, after, session_id)
    # Cline counts the cached prompt tokens into its input; the report counts
    # them once, as cache reads.
    usage_checks(c, env, lambda s: s["input"])
    view_checks(c, env, session_id)
    views_once(c, env, session_id)
    dashboard_checks(c, env, session_id)
    secret_checks(c, env)
    uninstall_checks(c, env)
