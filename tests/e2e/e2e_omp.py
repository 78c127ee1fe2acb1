"""Oh My Pi (a flavour of Pi that runs on Bun) against the scripted model's
Chat Completions stream: its Wispen extension records the run live, and the
session sweep reads its session files under ~/.omp/agent/sessions as Oh My
Pi's, folding them with the live records."""

import json
import os

import time

from e2e import (command_checks, common_checks, event_id, fixture_lines, get, method,
                 reply_once_checks, run_runtime, secret_checks, shell_steps, view_checks)

PROMPT = "Run the scripted steps."
MODEL = "scripted-model"
HARNESS = "omp"


def omp_script(env):
    """The shell steps, then a file written, read and edited; its edit tool
    takes Pi's old and new strings when PI_EDIT_VARIANT is "replace"."""
    main = shell_steps("bash", "command", env)
    hello = os.path.join(env.work, "hello.py")
    main += [
        {"tool": "write", "input": {"path": hello, "content": "print('hello')\n"}},
        {"tool": "read", "input": {"path": hello}},
        {"tool": "edit", "input": {"path": hello, "old_string": "hello", "new_string": "world"}},
    ]
    return {"main": main, "final_text": "All done.", "model": MODEL,
            "usage": {"input": 1050, "cached": 240, "output": 55}}


def agent_dir(env):
    return os.path.join(env.home, ".omp", "agent")


def run_env_of(env):
    run_env = env.base_env()
    run_env.update({"PI_OFFLINE": "1", "PI_TELEMETRY": "0", "PI_EDIT_VARIANT": "replace",
                    "OMP_NO_UPDATE_CHECK": "1"})
    return run_env


def write_models(env, port):
    """The scripted provider, in the models file Oh My Pi reads (JSON is YAML)."""
    os.makedirs(agent_dir(env), exist_ok=True)
    with open(os.path.join(agent_dir(env), "models.yml"), "w") as f:
        json.dump({"providers": {"scripted": {
            "baseUrl": f"http://127.0.0.1:{port}/v1", "api": "openai-completions",
            "apiKey": "sk-e2e-scripted",
            "compat": {"supportsDeveloperRole": False, "supportsReasoningEffort": False},
            "models": [{"id": MODEL}]}}}, f)


def run(env, exe, c):
    env.omp_started = time.time()
    port = env.start_server(omp_script(env))
    env.wispen_run("endpoint", "hooks", "install", "--harness", "omp")
    write_models(env, port)
    _, elapsed = run_runtime(env, c, "omp", [
        exe, "-p", "--no-title", "--auto-approve", "--model", f"scripted/{MODEL}", PROMPT],
        run_env_of(env))
    ids = {get(e, "session.id") for e in env.events() if get(e, "session.id")}
    return (ids.pop() if len(ids) == 1 else ""), elapsed


def session_files(env):
    out = []
    for dirpath, _, files in os.walk(os.path.join(agent_dir(env), "sessions")):
        out += [os.path.join(dirpath, f) for f in files if f.endswith(".jsonl")]
    return out


def totals(c, env, what):
    p = env.wispen_run("token-usage", "--json", check=False)
    if not c.check(p.returncode == 0, f"token-usage --json runs {what}", p.stderr[-400:]):
        return {}
    try:
        return json.loads(p.stdout).get("totals") or {}
    except ValueError:
        c.check(False, f"token-usage --json prints a report {what}", p.stdout[:300])
        return {}


def live_checks(c, env, session_id):
    """What the extension's records show before any sync: the finding, the
    search hit on the uploaded command and the trace's title."""
    scan = json.loads(env.wispen_run("scan", "--json", check=False).stdout or "[]")
    c.check(any(f.get("rule_id") == "secret-read-then-egress" and f.get("session_id") == session_id
                for f in scan), "before any sync, scan finds the credential read then the upload",
            str(scan)[:400])
    p = env.wispen_run("endpoint", "traces", "search", "curl", "--json", check=False)
    c.check(p.returncode == 0 and session_id in p.stdout,
            "before any sync, traces search curl finds the session", (p.stdout + p.stderr)[-400:])
    listed = json.loads(env.wispen_run("endpoint", "traces", "list", "--json", "--limit", "1000",
                                       check=False).stdout or "{}").get("traces") or []
    titles = [t.get("title") or "" for t in listed if get(t, "session.id") == session_id]
    c.check(bool(titles) and all(PROMPT in t for t in titles),
            "before any sync, the session's traces are titled by the prompt", str(titles)[:300])


def sweep_checks(c, env, before):
    """`endpoint sessions sync` reads the session file as Oh My Pi's: poll
    events only, under the extension's harness, no id twice; a second sweep
    and Pi's own command over the same folder add nothing."""
    p = env.wispen_run("endpoint", "sessions", "sync", check=False)
    c.check(p.returncode == 0, "endpoint sessions sync runs", p.stderr[-400:])
    c.check("Oh My Pi" in p.stdout, "the sweep names Oh My Pi", p.stdout[-400:])
    after = env.events()
    c.check(after[:len(before)] == before, "the sweep leaves the recorded events as they were")
    added = after[len(before):]
    c.check(bool(added), "the sweep reads Oh My Pi's session file")
    c.check(all(method(e) == "poll" for e in added), "the sweep adds poll events only")
    c.equal(sorted({get(e, "harness.name") for e in added}), [HARNESS],
            "the swept events are Oh My Pi's")
    ids = {event_id(e) for e in before}
    c.check(not any(event_id(e) in ids for e in added), "the sweep adds no event id twice")
    env.wispen_run("endpoint", "sessions", "sync", check=False)
    c.equal(len(env.events()), len(after), "a second sweep adds nothing")
    sessions = os.path.join(agent_dir(env), "sessions")
    p = env.wispen_run("endpoint", "pi", "sync", "--sessions-dir", sessions, check=False)
    c.check(p.returncode == 0, "endpoint pi sync --sessions-dir over Oh My Pi's folder runs",
            p.stderr[-400:])
    c.equal(len(env.events()), len(after),
            "endpoint pi sync over Oh My Pi's folder adds nothing after the sweep")
    return after


def record(env, session_id, events):
    """With WISPEN_E2E_OMP_RECORD=DIR: the extension's records and the
    session file, normalised as fixtures, into DIR."""
    out = os.environ.get("WISPEN_E2E_OMP_RECORD")
    if not out:
        return
    os.makedirs(out, exist_ok=True)
    live = "\n".join(json.dumps(e, separators=(",", ":"), ensure_ascii=False) for e in events)
    with open(os.path.join(out, "live.jsonl"), "w") as f:
        f.write("\n".join(fixture_lines(env, live, env.omp_started)) + "\n")
    for path in session_files(env):
        with open(path) as f:
            text = f.read()
        with open(os.path.join(out, "session.jsonl"), "w") as f:
            f.write("\n".join(fixture_lines(env, text, env.omp_started)) + "\n")


def checks(c, env, session_id):
    c.check(bool(session_id), "the extension recorded one session id")
    c.check(any(r.get("api") == "upload" for r in env.requests()), "the upload reached the server")
    c.equal(len(session_files(env)), 1, "Oh My Pi wrote one session file")
    events = env.events()
    c.check(bool(events), "the extension recorded events")
    c.equal(sorted({get(e, "harness.name") for e in events}), [HARNESS],
            "the extension's events are Oh My Pi's")
    command_checks(c, env, events)
    common_checks(c, env, events, session_id)
    live_checks(c, env, session_id)
    record(env, session_id, events)
    live = totals(c, env, "before any sync")
    served = env.served_usage()
    c.equal(live.get("output_tokens"), served["output"], "before any sync, the output tokens served")
    after = sweep_checks(c, env, events)
    common_checks(c, env, after, session_id)
    swept = totals(c, env, "after the sweep")
    keys = ("input_tokens", "output_tokens", "cache_read_input_tokens")
    c.equal({k: swept.get(k) for k in keys}, {k: live.get(k) for k in keys},
            "the sweep leaves token-usage's totals as the live records gave them")
    c.equal(swept.get("input_tokens"), served["input"], "token-usage input tokens")
    c.equal(swept.get("output_tokens"), served["output"], "token-usage output tokens")
    c.equal(swept.get("cache_read_input_tokens"), served["cached"], "token-usage cache reads")
    view_checks(c, env, session_id)
    reply_once_checks(c, env, session_id)
    secret_checks(c, env)
