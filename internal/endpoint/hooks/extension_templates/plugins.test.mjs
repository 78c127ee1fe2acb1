// The opencode (and Kilo Code) plug-in and the OpenClaw Gateway plug-in,
// rendered by the devkit and loaded as modules under Node with fake hosts of
// both opencode plug-in interfaces and of the gateway.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const devkit = process.env.WISPEN_DEVKIT;
let scratch = "";
let loads = 0;
const realNow = Date.now;
const opencodeSender = Symbol.for("wispen.opencode.testSender");
const openclawSender = Symbol.for("wispen.openclaw.testSender");

before(() => {
  assert.ok(devkit, "WISPEN_DEVKIT names the built wispen-devkit");
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "wispen-plugins-"));
  process.env.HOME = path.join(scratch, "home");
  fs.mkdirSync(process.env.HOME);
});

after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
});

afterEach(() => {
  Date.now = realNow;
  delete globalThis[opencodeSender];
  delete globalThis[openclawSender];
});

function render(harness, handler) {
  return execFileSync(devkit, [
    "hooks",
    "render",
    "--harness",
    harness,
    "--binary-path",
    handler,
    "--log-path",
    "/l/runtime.jsonl",
    "--config-path",
    "/c/config.json",
  ]).toString();
}

async function load(harness, handler = "/h/wispen-hooks") {
  const text = render(harness, handler);
  const file = path.join(scratch, `${harness}-${++loads}.mjs`);
  fs.writeFileSync(file, text);
  return { text, module: await import(pathToFileURL(file).href) };
}

// Payloads handed to the test sender, in the order they arrive.
function capture(symbol) {
  const sent = [];
  globalThis[symbol] = async (payload) => {
    sent.push(payload);
  };
  return sent;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 30));

// Until every host's consumer took the events fed to it, and a moment more.
async function drain(...hosts) {
  for (let i = 0; i < 500 && hosts.some((h) => h.queued() > 0); i++) await settle();
  await settle();
}

const start = { project: { id: "prj" }, directory: "/w", worktree: "/w" };

test("the command literal is the quoted hook line", async () => {
  const handler = "/opt/it's \"here\"/wispen-hooks";
  const text = render("opencode", handler);
  const match = /const wispenCommand = (".*");\n/.exec(text);
  assert.ok(match);
  const line = new Function(`return ${match[1]};`)();
  assert.equal(
    line,
    `'/opt/it'\\''s "here"/wispen-hooks' --platform opencode --log '/l/runtime.jsonl' --config '/c/config.json' opencode-event`,
  );
  const { text: kilo, module: kiloModule } = await load("kilo");
  assert.ok(!/opencode/i.test(kilo));
  assert.match(kilo, /--platform kilo .* kilo-event"/);
  // The rebranded copy still loads, with its own test-sender name.
  const sent = [];
  globalThis[Symbol.for("wispen.kilo.testSender")] = async (p) => sent.push(p);
  await kiloModule.default.server(start).event({ event: { type: "session.idle", properties: { sessionID: "ses_k" } } });
  delete globalThis[Symbol.for("wispen.kilo.testSender")];
  assert.equal(sent.length, 1);
  assert.equal(sent[0].session_id, "ses_k");
});

test("shell deletions are reported only for a successful run and literal paths", async () => {
  const cases = [
    { command: "rm -rf build 2>/dev/null", exit: 0, want: [{ path: "build", operation: "delete" }] },
    { command: "rm $TMP/x", exit: 0, want: [] },
    { command: "rm *.log", exit: 0, want: [] },
    { command: "cd src && rm -- -odd 'two words' \"$HOME/x\"", exit: 0, want: [
      { path: "-odd", operation: "delete" },
      { path: "two words", operation: "delete" },
    ] },
    { command: "rm -rf build", exit: 1, want: [] },
  ];
  const { module } = await load("opencode");
  for (const c of cases) {
    const sent = capture(opencodeSender);
    const hooks = module.default.server(start);
    const input = { tool: "bash", sessionID: "ses_1", callID: "c1" };
    await hooks["tool.execute.before"](input, { args: { command: c.command } });
    await hooks["tool.execute.after"](input, { output: "", metadata: { exit: c.exit } });
    const last = sent.at(-1);
    assert.equal(last.type, "tool.execute.after");
    assert.deepEqual(last.file_mutations, c.want, c.command);
    assert.equal(last.directory, "/w");
  }
});

test("payloads reach the hook line in the order they were produced", async () => {
  const dir = path.join(scratch, "ordered");
  fs.mkdirSync(dir);
  const stub = path.join(dir, "handler.sh");
  // The first payload is slow: a send that overtook it would land first.
  fs.writeFileSync(
    stub,
    `#!/bin/sh\nin=$(cat)\ncase "$in" in *'"n":0'*) sleep 0.3;; esac\nprintf '%s\\n' "$in" >> "${dir}/out"\n`,
    { mode: 0o755 },
  );
  const { module } = await load("opencode", stub);
  const hooks = module.default.server(start);
  const waits = [];
  for (let n = 0; n < 4; n++) {
    waits.push(hooks.event({ event: { type: "command.executed", properties: { sessionID: "ses_1", n } } }));
  }
  await Promise.all(waits);
  // A hook stops waiting after its time limit; the queue goes on, so wait
  // for all four lines.
  const out = path.join(dir, "out");
  const written = () => (fs.existsSync(out) ? fs.readFileSync(out, "utf8").trim().split("\n") : []);
  for (let i = 0; i < 500 && written().length < 4; i++) await settle();
  const lines = written().map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((p) => p.properties.n), [0, 1, 2, 3]);
  assert.equal(lines[0].type, "command.executed");
});

test("a text part waits for its assistant message and takes the streamed text", async () => {
  const { module } = await load("opencode");
  const sent = capture(opencodeSender);
  const hooks = module.default.server(start);
  const part = { id: "p1", messageID: "m1", sessionID: "ses_1", type: "text", text: "" };
  await hooks.event({ event: { type: "message.part.updated", properties: { part } } });
  for (const delta of ["Hel", "lo"]) {
    await hooks.event({
      event: { type: "message.part.delta", properties: { sessionID: "ses_1", messageID: "m1", partID: "p1", field: "text", delta } },
    });
  }
  const info = { id: "m1", role: "assistant", sessionID: "ses_1", providerID: "p", modelID: "m" };
  await hooks.event({ event: { type: "message.updated", properties: { info } } });
  assert.equal(sent.length, 0);
  await hooks.event({
    event: { type: "message.updated", properties: { info: { ...info, finish: "stop", time: { completed: 9 } } } },
  });
  assert.deepEqual(sent.map((p) => p.type), ["message.part.updated", "message.updated"]);
  assert.equal(sent[0].part.text, "Hello");
  assert.equal(sent[0].part.time.end, 9);
  assert.equal(sent[0].model, "p/m");
  // A completed message is not sent again.
  await hooks.event({
    event: { type: "message.updated", properties: { info: { ...info, finish: "stop", time: { completed: 9 } } } },
  });
  assert.equal(sent.length, 2);
});

test("a user prompt's parts travel only in chat.message", async () => {
  const { module } = await load("opencode");
  const sent = capture(opencodeSender);
  const hooks = module.default.server(start);
  await hooks["chat.message"]({ sessionID: "ses_1" }, { message: { id: "mu" }, parts: [{ type: "text", text: "hi" }] });
  const part = { id: "p1", messageID: "mu", sessionID: "ses_1", type: "text", text: "hi", time: { start: 1, end: 2 } };
  await hooks.event({ event: { type: "message.part.updated", properties: { part } } });
  await hooks.event({ event: { type: "message.updated", properties: { info: { id: "mu", role: "user", sessionID: "ses_1", time: { completed: 3 } } } } });
  await hooks.event({ event: { type: "session.idle", properties: { sessionID: "ses_1" } } });
  assert.deepEqual(sent.map((p) => p.type), ["chat.message", "session.idle"]);
  assert.deepEqual(Object.keys(sent[0]), ["type", "session_id", "model", "input", "output", "project", "directory", "worktree"]);
});

test("a repeated session status sends nothing", async () => {
  const { module } = await load("opencode");
  const sent = capture(opencodeSender);
  const hooks = module.default.server(start);
  const status = { type: "session.status", properties: { sessionID: "ses_1", status: { type: "busy" } } };
  await hooks.event({ event: status });
  await hooks.event({ event: status });
  await hooks.event({ event: { type: "session.unknown", properties: { sessionID: "ses_1" } } });
  assert.deepEqual(sent.map((p) => p.type), ["session.status"]);
});

test("a session diff drops the files a tool edited moments earlier", async () => {
  const { module } = await load("opencode");
  for (const [elapsed, sentCount] of [[2000, 0], [6000, 1]]) {
    const sent = capture(opencodeSender);
    const hooks = module.default.server(start);
    let now = 1_000_000;
    Date.now = () => now;
    const input = { tool: "write", sessionID: "ses_1", callID: "c1" };
    await hooks["tool.execute.before"](input, { args: { filePath: "/w/a.go", content: "x" } });
    now += elapsed;
    const diff = [
      { file: "/w/a.go", before: "", after: "x", additions: 1, deletions: 0 },
      { file: "/w/same.go", before: "y", after: "y", additions: 0, deletions: 0 },
    ];
    await hooks.event({ event: { type: "session.diff", properties: { sessionID: "ses_1", diff } } });
    const diffs = sent.filter((p) => p.type === "session.diff");
    assert.equal(diffs.length, sentCount, `after ${elapsed} ms`);
    if (sentCount) assert.deepEqual(diffs[0].properties.diff.map((d) => d.file), ["/w/a.go"]);
    Date.now = realNow;
  }
});

// A 2.x host: hook registration and an event stream the test feeds.
function v2Host(directory) {
  const hooks = {};
  const queue = [];
  let wake = null;
  const stream = {
    [Symbol.asyncIterator]() {
      return {
        next: async () => {
          while (queue.length === 0) {
            if (stream.closed) return { done: true, value: undefined };
            await new Promise((resolve) => {
              wake = resolve;
            });
          }
          return { done: false, value: queue.shift() };
        },
        return: async () => {
          stream.closed = true;
          if (wake) wake();
          return { done: true, value: undefined };
        },
      };
    },
    closed: false,
  };
  const domain = (prefix) => ({
    hook(name, callback) {
      hooks[`${prefix}.${name}`] = callback;
      return () => delete hooks[`${prefix}.${name}`];
    },
  });
  return {
    hooks,
    queued: () => queue.length,
    push(event) {
      queue.push(event);
      if (wake) wake();
    },
    ctx: {
      location: { project: { id: "prj", directory: "/repo", canonical: "/repo" }, directory },
      session: domain("session"),
      tool: domain("tool"),
      event: { subscribe: () => stream },
      app: { version: "2.0.0" },
    },
  };
}

test("two worktrees of one project: a creation naming only the project waits for a claim", async () => {
  const { module } = await load("opencode");
  const sent = capture(opencodeSender);
  const a = v2Host("/wt1");
  const b = v2Host("/wt2");
  const disposeA = await module.default.setup(a.ctx);
  const disposeB = await module.default.setup(b.ctx);
  const creation = { type: "session.created", data: { id: "ses_9", projectID: "prj", title: "t" } };
  a.push(creation);
  b.push(creation);
  await drain(a, b);
  assert.equal(sent.length, 0);
  await a.hooks["session.prompt"]({ sessionID: "ses_9", messageID: "msg_1", text: "hi" });
  await drain(a, b);
  assert.deepEqual(sent.map((p) => [p.type, p.directory]), [
    ["session.created", "/wt1"],
    ["chat.message", "/wt1"],
  ]);
  assert.equal(sent[0].properties.info.id, "ses_9");
  // The same creation again is not sent twice.
  a.push(creation);
  await drain(a);
  assert.equal(sent.filter((p) => p.type === "session.created").length, 1);
  await disposeA();
  await disposeB();
});

test("a 2.x tool completion other than completed becomes a failed tool part", async () => {
  const { module } = await load("opencode");
  const sent = capture(opencodeSender);
  const host = v2Host("/w");
  const dispose = await module.default.setup(host.ctx);
  await host.hooks["tool.execute.after"]({
    sessionID: "ses_3",
    messageID: "msg_3",
    id: "call_3",
    tool: "bash",
    input: { command: "false" },
    status: "error",
  });
  assert.equal(sent.length, 1);
  const part = sent[0].part;
  assert.equal(sent[0].type, "message.part.updated");
  assert.equal(part.id, "msg_3:tool:call_3");
  assert.equal(part.state.status, "error");
  assert.equal(part.state.error, "tool failed");
  await host.hooks["tool.execute.after"]({ sessionID: "ses_3", id: "call_4", tool: "bash", status: "completed", input: { command: "ls" }, result: { output: { output: "a", exit: 0 }, metadata: {} } });
  assert.equal(sent[1].type, "tool.execute.after");
  assert.equal(sent[1].tool_response.output, "a");
  assert.equal(sent[1].tool_response.metadata.exit, 0);
  await dispose();
});

test("the gateway plug-in registers its twelve hooks and never holds a tool call", async () => {
  const { module, text } = await load("openclaw");
  assert.equal(text.split("\n")[0], "// wispen-managed-openclaw-plugin:v1");
  const sent = [];
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  globalThis[openclawSender] = async (payload) => {
    sent.push(payload);
    await gate;
  };
  const handlers = new Map();
  const api = {
    on(name, handler) {
      handlers.set(name, handler);
    },
  };
  module.default.register(api);
  assert.deepEqual([...handlers.keys()], [
    "session_start",
    "session_end",
    "message_received",
    "llm_input",
    "before_tool_call",
    "after_tool_call",
    "llm_output",
    "agent_end",
    "before_compaction",
    "after_compaction",
    "subagent_spawned",
    "subagent_ended",
  ]);
  assert.equal(module.default.id, "wispen-endpoint");
  const ctx = { sessionId: "s1", workspaceDir: "/w", modelProviderId: "p", modelId: "m", channel: "" };
  const before = handlers.get("before_tool_call")(
    { toolName: "apply_patch", toolCallId: "t1", derivedPaths: ["a.go", "b.go"], runId: "r2" },
    ctx,
  );
  assert.equal(before, undefined);
  const afterCall = handlers.get("after_tool_call")({ toolName: "apply_patch", toolCallId: "t1" }, ctx);
  assert.ok(afterCall instanceof Promise);
  release();
  assert.equal(await afterCall, undefined);
  handlers.get("after_tool_call")({ toolName: "read", toolCallId: "unseen" }, ctx);
  await settle();
  assert.deepEqual(sent[0], {
    sessionId: "s1",
    cwd: "/w",
    model: "p/m",
    hook: "before_tool_call",
    runId: "r2",
    event: { toolName: "apply_patch", toolCallId: "t1", derivedPaths: ["a.go", "b.go"], runId: "r2" },
  });
  assert.deepEqual(sent[1].event.derivedPaths, ["a.go", "b.go"]);
  assert.deepEqual(sent[2].event, { toolName: "read", toolCallId: "unseen" });
});

test("a local run's prompt, end and usage reach the handler without the conversation", async () => {
  const { module } = await load("openclaw");
  const sent = capture(openclawSender);
  const handlers = new Map();
  module.default.register({ on: (name, handler) => handlers.set(name, handler) });
  const ctx = { runId: "r1", sessionId: "s1", workspaceDir: "/w", trigger: "user" };
  // As OpenClaw 2026.9 fires them for `openclaw agent --local`.
  const history = [{ role: "user", content: "earlier" }];
  await handlers.get("llm_input")(
    { runId: "r1", sessionId: "s1", provider: "p", model: "m", systemPrompt: "x".repeat(50000),
      prompt: "[Tue 2026-12-29 17:07 UTC] fix it", historyMessages: history, imagesCount: 0,
      tools: [{ name: "exec" }] },
    ctx,
  );
  // A second model call of the run records no second prompt.
  await handlers.get("llm_input")({ runId: "r1", sessionId: "s1", prompt: "again" }, ctx);
  // The tool hooks' context names no workspace.
  handlers.get("before_tool_call")({ toolName: "exec", params: { command: "ls" }, runId: "r1",
    toolCallId: "c1" }, { runId: "r1", sessionId: "s1", toolCallId: "c1" });
  await handlers.get("agent_end")({ runId: "r1", messages: history, success: true, durationMs: 9 },
    ctx);
  await handlers.get("llm_output")(
    { runId: "r1", sessionId: "s1", assistantTexts: ["done"], lastAssistant: { content: history },
      usage: { input: 5, output: 2 } },
    ctx,
  );
  await settle();
  assert.deepEqual(sent.map((e) => e.hook), ["llm_input", "before_tool_call", "agent_end", "llm_output"]);
  assert.deepEqual(sent[0].event, { runId: "r1", sessionId: "s1", provider: "p", model: "m",
    prompt: "[Tue 2026-12-29 17:07 UTC] fix it", imagesCount: 0 });
  assert.equal(sent[1].cwd, "/w");
  assert.deepEqual(sent[2].event, { runId: "r1", success: true, durationMs: 9 });
  assert.equal(sent[3].event.lastAssistant, undefined);
  assert.deepEqual(sent[3].event.usage, { input: 5, output: 2 });
  assert.equal(typeof sent[3].runStartedAt, "number");
  // A channel's message names the run: its llm_input sends no prompt again.
  await handlers.get("message_received")({ from: "u", content: "hi", runId: "r2" }, { runId: "r2" });
  await handlers.get("llm_input")({ runId: "r2", prompt: "hi" }, { runId: "r2" });
  await settle();
  assert.deepEqual(sent.slice(4).map((e) => e.hook), ["message_received"]);
  // One without a run id: the next run of its session is the one it started;
  // a later run of the session records its own prompt.
  const channel = { sessionKey: "agent:main:telegram:1" };
  await handlers.get("message_received")({ from: "u", content: "hello" }, channel);
  await handlers.get("llm_input")({ runId: "r3", prompt: "hello" }, { ...channel, runId: "r3" });
  await handlers.get("llm_input")({ runId: "r4", prompt: "later" }, { ...channel, runId: "r4" });
  await settle();
  assert.deepEqual(sent.slice(5).map((e) => [e.hook, e.runId]), [
    ["message_received", undefined],
    ["llm_input", "r4"],
  ]);
});

test("payloads still queued when the runtime exits are sent by the exit hook, once", async () => {
  const { module } = await load("opencode");
  const sent = [];
  let release = () => {};
  globalThis[opencodeSender] = (payload) => {
    sent.push(payload.type);
    // The first hand-off hangs, so the queue holds the later payloads.
    if (sent.length === 1) return new Promise((resolve) => (release = resolve));
    return undefined;
  };
  const hooks = module.default.server(start);
  const event = (type) => hooks.event({ event: { type, properties: { sessionID: "ses_x" } } });
  void event("session.created");
  void event("session.error");
  void event("session.deleted");
  await settle();
  assert.deepEqual(sent, ["session.created"]);
  process.emit("exit", 0);
  assert.deepEqual(sent, ["session.created", "session.error", "session.deleted"]);
  // The queue, once free again, sends none of them a second time.
  release();
  await settle();
  process.emit("exit", 0);
  assert.deepEqual(sent, ["session.created", "session.error", "session.deleted"]);
});
