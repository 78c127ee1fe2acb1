// The carried plug-in and extension templates, rendered by the devkit and
// loaded as modules under Node with fake host objects: what each subscribes,
// the payloads it sends, and that it never holds up or steers the host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const devkit = process.env.WISPEN_DEVKIT;
let scratch = "";
let loads = 0;

before(() => {
  assert.ok(devkit, "WISPEN_DEVKIT names the built wispen-devkit");
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "wispen-templates-"));
  process.env.HOME = path.join(scratch, "home");
  fs.mkdirSync(process.env.HOME);
});

after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A handler stand-in that saves its standard input (and its arguments) in a
// folder of its own, then sleeps the given seconds.
function stubHandler(name, sleepSeconds = 0) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  const script = path.join(dir, "handler.sh");
  fs.writeFileSync(
    script,
    `#!/bin/sh\nprintf '%s\\n' "$@" > "${dir}/args.$$"\ncat > "${dir}/in.$$"\n` +
      (sleepSeconds > 0 ? `sleep ${sleepSeconds}\n` : "") +
      `printf '{"recorded":1}'\n`,
    { mode: 0o755 },
  );
  return { script, dir };
}

function savedPayloads(dir) {
  return fs
    .readdirSync(dir)
    .filter((f) => f.startsWith("in."))
    .map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")));
}

// Renders a template for a handler path and loads it as a fresh module.
async function load(harness, handler, log = "/l/runtime.jsonl", config = "/c/config.json") {
  const text = execFileSync(devkit, [
    "hooks",
    "render",
    "--harness",
    harness,
    "--binary-path",
    handler,
    "--log-path",
    log,
    "--config-path",
    config,
  ]).toString();
  const file = path.join(scratch, `${harness}-${++loads}.mjs`);
  fs.writeFileSync(file, text);
  return { text, module: await import(pathToFileURL(file).href) };
}

// A host that records subscriptions and lets a test fire events.
function fakeHost(extra = {}) {
  const handlers = new Map();
  return {
    ...extra,
    subscribed: [],
    on(name, handler) {
      this.subscribed.push(name);
      handlers.set(name, handler);
    },
    fire(name, event, ctx) {
      return handlers.get(name)(event, ctx);
    },
  };
}

// Collects what a template hands to its test sender.
function captureSender(platform, answer = () => true) {
  const sent = [];
  const symbol = Symbol.for(`wispen.${platform}.testSender`);
  globalThis[symbol] = (payload) => {
    sent.push(payload);
    return answer(payload, sent.length);
  };
  return { sent, release: () => delete globalThis[symbol] };
}

const piEvents = [
  "session_start",
  "session_shutdown",
  "input",
  "tool_call",
  "tool_result",
  "user_bash",
  "message_end",
];

test("rendered files carry the argument vector and no placeholder", async () => {
  const { text } = await load("pi", "/opt/w&b/wispen-hooks");
  assert.equal(text.split("\n")[0], "// wispen-managed-pi-extension:v1");
  assert.ok(
    text.includes(
      '["/opt/w\\u0026b/wispen-hooks","--platform","pi","--log","/l/runtime.jsonl","--config","/c/config.json","pi-event"]',
    ),
  );
  assert.ok(!text.includes("__WISPEN_"));
  assert.ok(!/^\s*import\s/m.test(text), "nothing is imported at load time");
});

test("Pi-family subscriptions and one run per event", async () => {
  const cases = [
    { harness: "pi", events: piEvents },
    { harness: "prime", events: piEvents },
    { harness: "omo", events: piEvents },
    {
      harness: "omp",
      events: [
        "session_start",
        "session_shutdown",
        "input",
        "context",
        "tool_call",
        "tool_result",
        "tool_approval_requested",
        "tool_approval_resolved",
        "user_bash",
        "user_python",
        "message_end",
      ],
    },
  ];
  for (const c of cases) {
    const stub = stubHandler(`run-${c.harness}`);
    const { module } = await load(c.harness, stub.script);
    const host = fakeHost();
    module.default(host);
    assert.deepEqual(host.subscribed, c.events, c.harness);
    assert.deepEqual(module.createWispenExtension(fakeHost()).subscribedEvents, c.events);
    const ctx = {
      cwd: "",
      mode: "json",
      hasUI: false,
      model: { provider: "a", id: "m" },
      sessionManager: { getSessionId: () => "s9", getCwd: () => "/w" },
    };
    const answer = await host.fire(
      "tool_call",
      { type: "tool_call", toolName: "bash", toolCallId: "c1", input: { command: "ls" } },
      ctx,
    );
    assert.equal(answer, undefined, `${c.harness} answers nothing`);
    const payloads = savedPayloads(stub.dir);
    assert.equal(payloads.length, 1, c.harness);
    const p = payloads[0];
    assert.equal(p.sessionId, "s9");
    assert.equal(p.model, "a/m");
    assert.equal(p.type, "tool_call");
    assert.deepEqual(p.input, { command: "ls" });
    assert.equal(p.cwd, c.harness === "omo" ? undefined : "/w", c.harness);
    const args = fs
      .readFileSync(path.join(stub.dir, fs.readdirSync(stub.dir).find((f) => f.startsWith("args."))), "utf8")
      .trim()
      .split("\n");
    assert.deepEqual(args, [
      "--platform",
      c.harness,
      "--log",
      "/l/runtime.jsonl",
      "--config",
      "/c/config.json",
      `${c.harness}-event`,
    ]);
    const extras = { pi: "piMode", omp: "ompMode", prime: "primeHasUi", omo: "omoHasUi" };
    assert.ok(extras[c.harness] in p, `${c.harness} carries ${extras[c.harness]}`);
  }
});

test("a slow handler is abandoned after the time limit", async () => {
  const stub = stubHandler("slow", 5);
  const { module } = await load("pi", stub.script);
  const host = fakeHost();
  module.default(host);
  const started = performance.now();
  await host.fire("input", { type: "input", text: "hi" }, {});
  const waited = performance.now() - started;
  assert.ok(waited >= 1900, `waited ${waited} ms`);
  assert.ok(waited < 4500, `waited ${waited} ms`);
});

test("payload clean-up", async () => {
  const { module } = await load("pi", "/nonexistent/wispen-hooks");
  const shared = { k: 1 };
  const cyclic = { name: "x", shared, again: shared, list: [shared, () => 1, undefined] };
  cyclic.self = cyclic;
  cyclic.big = 12345678901234567890n;
  cyclic.fn = () => 0;
  cyclic.err = new TypeError("bad");
  cyclic.when = new Date(0);
  cyclic.never = new Date(NaN);
  let deep = { leaf: true };
  for (let i = 0; i < 10; i++) deep = { deep };
  cyclic.deep = deep;
  const cleaned = module.safeClone(cyclic);
  assert.deepEqual(JSON.parse(JSON.stringify(cleaned)), {
    name: "x",
    shared: { k: 1 },
    again: { k: 1 },
    list: [{ k: 1 }, null, null],
    big: "12345678901234567890",
    err: { name: "TypeError", message: "bad" },
    when: "1970-01-01T00:00:00.000Z",
    never: null,
    deep: { deep: { deep: { deep: { deep: { deep: { deep: {} } } } } } },
  });
});

test("Amp answers, turns and summaries", async () => {
  const { module, text } = await load("amp", "/nonexistent/wispen-hooks");
  assert.ok(text.includes("export const description = \"Records this machine's Amp activity"));
  assert.ok(module.description.length <= 300);
  const api = fakeHost({
    system: { workspaceRoot: "file:///w" },
    helpers: { filePathFromURI: (uri) => uri.replace("file://", "") },
  });
  module.default(api);
  assert.deepEqual(api.subscribed, [
    "session.start",
    "agent.start",
    "tool.call",
    "tool.result",
    "agent.end",
  ]);
  // The handler cannot start: the call is still allowed.
  assert.deepEqual(await api.fire("tool.call", { thread: { id: "t1" }, tool: "Bash" }), {
    action: "allow",
  });

  const capture = captureSender("amp", () => {
    throw new Error("sender broke");
  });
  try {
    assert.deepEqual(await api.fire("tool.call", { thread: { id: "t1" }, toolUseID: "u9" }), {
      action: "allow",
    });
    assert.deepEqual(await api.fire("agent.start", { thread: { id: "t1" }, id: 42, message: "go" }), {});
    assert.equal(
      await api.fire("agent.end", {
        thread: { id: "t1" },
        status: "done",
        messages: [
          { role: "user", id: 1, content: [{ type: "text", text: "secret prompt" }] },
          {
            role: "assistant",
            id: 2,
            stopReason: "end",
            content: [
              { type: "thinking", thinking: "hmm" },
              { type: "text", text: "a" },
              { type: "tool_use", input: { x: 1 } },
              { type: "text", text: "b" },
            ],
          },
        ],
      }),
      undefined,
    );
    await api.fire("agent.end", { thread: { id: "t1" }, messages: [] });
  } finally {
    capture.release();
  }
  const [call, start, end, lateEnd] = capture.sent;
  assert.equal(call.toolUseId, "u9");
  assert.equal(call.sessionId, "t1");
  assert.equal(call.cwd, "/w");
  assert.equal(start.promptId, "42");
  assert.equal(end.promptId, "42");
  assert.equal(end.messages, undefined);
  assert.deepEqual(end.assistant, [{ id: 2, stopReason: "end", text: "a\nb", reasoning: "hmm" }]);
  assert.equal(lateEnd.sessionId, "t1");
  assert.equal("promptId" in lateEnd, false, "no turn is known after agent.end");
});

test("Cline setup identity reaches every payload", async () => {
  const { module } = await load("cline", "/nonexistent/wispen-hooks");
  const plugin = module.default;
  assert.equal(plugin, module.WispenEndpointPlugin);
  assert.equal(plugin.name, "wispen-endpoint");
  assert.deepEqual(plugin.manifest.capabilities, ["hooks"]);
  const capture = captureSender("cline");
  try {
    plugin.setup({}, { workspaceInfo: { rootPath: "/repo" }, version: "3.1", taskId: "" });
    assert.equal(await plugin.hooks.beforeTool({ tool_name: "read_file", task: { id: "k1" } }), undefined);
    await plugin.hooks.afterRun({ status: "done", cwd: "/other" });
  } finally {
    capture.release();
  }
  assert.deepEqual(capture.sent[0], {
    cwd: "/repo",
    clineVersion: "3.1",
    taskId: "k1",
    tool_name: "read_file",
    task: { id: "k1" },
    type: "beforeTool",
  });
  assert.equal(capture.sent[1].cwd, "/other");
  assert.equal(capture.sent[1].type, "afterRun");
});

test("Cline payloads leave the snapshot and the tool definition out", async () => {
  const { module } = await load("cline", "/nonexistent/wispen-hooks");
  const plugin = module.default;
  const capture = captureSender("cline");
  const messages = [
    { role: "user", content: [{ type: "text", text: '<user_input mode="yolo">fix it</user_input>' }] },
    { role: "user", content: [{ type: "text", text: "[SYSTEM] This run is not complete" }],
      metadata: { userRunSpan: 0 } },
  ];
  const snapshot = { messages, status: "running", usage: { inputTokens: 1 } };
  const tool = { name: "run_commands", description: "long", execute: () => {} };
  const toolCall = { toolCallId: "c1", toolName: "run_commands", input: { commands: ["ls"] },
    metadata: { toolSource: {} } };
  try {
    plugin.setup({}, { session: { sessionId: "s1" }, cwd: "/repo" });
    await plugin.hooks.beforeRun({ snapshot });
    await plugin.hooks.beforeTool({ snapshot, tool, toolCall, input: { commands: ["ls"] } });
    await plugin.hooks.afterTool({ snapshot, tool, toolCall, input: { commands: ["ls"] },
      result: { output: [{ query: "ls", result: "a", success: true }] }, durationMs: 3 });
    await plugin.hooks.afterRun({ snapshot: { ...snapshot, status: "completed" },
      result: { status: "completed", usage: { inputTokens: 9, cacheReadTokens: 2 }, messages } });
  } finally {
    capture.release();
  }
  const [run, pre, post, end] = capture.sent;
  assert.deepEqual(run, { sessionId: "s1", cwd: "/repo", prompt: '<user_input mode="yolo">fix it</user_input>',
    type: "beforeRun" });
  assert.deepEqual(pre, { sessionId: "s1", cwd: "/repo", input: { commands: ["ls"] }, toolName: "run_commands",
    toolCall: { toolCallId: "c1", toolName: "run_commands" }, type: "beforeTool" });
  assert.equal(post.snapshot, undefined);
  assert.equal(post.tool, undefined);
  assert.equal(post.durationMs, 3);
  assert.deepEqual(post.result, { output: [{ query: "ls", result: "a", success: true }] });
  assert.deepEqual(end.result, { status: "completed", usage: { inputTokens: 9, cacheReadTokens: 2 } });
  assert.deepEqual(end.usage, { inputTokens: 9, cacheReadTokens: 2 });
  assert.equal(end.status, "completed");
  for (const payload of capture.sent) {
    assert.ok(JSON.stringify(payload).length < 400, JSON.stringify(payload));
  }
});

const skillPrompt = [
  "You are helpful.",
  "# Skills & Rules",
  "Use these when they apply.",
  "<skills>",
  "- alpha: does a",
  "- beta: does b",
  "</skills>",
  "## MCP Tool Routes",
  "Routes:",
  '- "Search" \u2192 `xd://mcp__srv__search` \u2014 Searches the index ',
  '- "Blank" \u2192 `xd://mcp__srv__blank` \u2014  ',
  '- "Bad" -> `xd://mcp__srv__bad` \u2014 wrong arrow',
].join("\n");

test("Oh My Pi listings, prompts and approvals", async () => {
  const { module } = await load("omp", "/nonexistent/wispen-hooks");
  const host = fakeHost();
  module.default(host);
  let recorded = false;
  const capture = captureSender("omp", () => recorded);
  const ctx = (prompt, extra = {}) => ({
    sessionManager: { getSessionId: () => "s1" },
    getSystemPrompt: () => [{ type: "text", text: prompt }, { type: "image" }],
    ...extra,
  });
  try {
    // Not recorded: tried again on later context events, three attempts in all.
    for (let i = 0; i < 4; i++) await host.fire("context", {}, ctx(skillPrompt));
    const skills = capture.sent.filter((p) => "skillListing" in p);
    const routes = capture.sent.filter((p) => "mcpToolRoutes" in p);
    assert.equal(skills.length, 3);
    assert.equal(routes.length, 3);
    assert.equal(skills[0].skillListing, "- alpha: does a\n- beta: does b");
    assert.equal(skills[0].type, "context");
    assert.equal(skills[0].sessionId, "s1");
    assert.deepEqual(routes[0].mcpToolRoutes, [{ name: "mcp__srv__search", description: "Searches the index" }]);

    // A changed listing is sent again; once recorded, an unchanged one is not.
    capture.sent.length = 0;
    recorded = true;
    const changed = skillPrompt.replace("- beta: does b", "- gamma: does c");
    await host.fire("context", {}, ctx(changed));
    await host.fire("context", {}, ctx(changed));
    assert.deepEqual(
      capture.sent.map((p) => ("skillListing" in p ? "skills" : "routes")),
      ["skills"],
    );

    // A skills block quoted in operator text is not the listing.
    capture.sent.length = 0;
    await host.fire("context", {}, ctx("Operator note:\n<skills>\n- x: y\n</skills>", {
      sessionManager: { getSessionId: () => "s2" },
    }));
    assert.equal(capture.sent.length, 0);

    // User messages: never in the terminal UI; once otherwise.
    capture.sent.length = 0;
    const user = { role: "user", content: [{ type: "text", text: "hello" }, { type: "image" }] };
    await host.fire("message_end", { type: "message_end", message: user }, ctx("", { mode: "tui" }));
    await host.fire("message_end", { type: "message_end", message: user }, ctx("", { mode: "rpc" }));
    await host.fire("input", { type: "input", text: "hello" }, ctx("", { mode: "rpc" }));
    await host.fire("message_end", { type: "message_end", message: user }, ctx("", { mode: "rpc" }));
    assert.deepEqual(
      capture.sent.map((p) => [p.type, p.prompt]),
      [
        ["message_end", "hello"],
        ["input", undefined],
      ],
    );
    assert.deepEqual(capture.sent[0].message, { role: "user" });
    assert.equal(capture.sent[0].ompMode, "rpc");

    // Approvals carry the input of a call seen before, and none otherwise.
    capture.sent.length = 0;
    await host.fire("tool_call", { type: "tool_call", toolCallId: "c1", input: { command: "ls" } }, ctx(""));
    await host.fire("tool_approval_requested", { type: "tool_approval_requested", toolCallId: "c1" }, ctx(""));
    await host.fire("tool_approval_resolved", { type: "tool_approval_resolved", toolCallId: "c9", approved: false }, ctx(""));
    assert.deepEqual(capture.sent[1].input, { command: "ls" });
    assert.equal("input" in capture.sent[2], false);
  } finally {
    capture.release();
  }
  assert.equal(module.hookRecorded('{"recorded":2}'), true);
  assert.equal(module.hookRecorded('{"recorded":0}'), false);
  assert.equal(module.hookRecorded("[1]"), false);
  assert.equal(module.hookRecorded("nope"), false);
});

test("Oh My Pi reads the handler's reply", async () => {
  const stub = stubHandler("omp-reply");
  const { module } = await load("omp", stub.script);
  const host = fakeHost();
  module.default(host);
  const ctx = {
    sessionManager: { getSessionId: () => "s1" },
    getSystemPrompt: () => skillPrompt,
  };
  // The stub replies {"recorded":1}: each listing is sent once.
  await host.fire("context", {}, ctx);
  await host.fire("context", {}, ctx);
  assert.equal(savedPayloads(stub.dir).length, 2);
});
