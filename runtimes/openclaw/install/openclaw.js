// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry plugin for OpenClaw Gateway.
// Managed by wispen endpoint hooks install --harness openclaw.
//
// Observes only: each registered gateway hook goes to the local Wispen hook
// handler as one JSON envelope. No handler returns a value, so nothing is
// blocked, rewritten or claimed; a tool call is never held up, and every other
// hook waits at most two seconds. Reinstalling rewrites this file.

const wispenArgv = ["__WISPEN_ARGV__"];
const wispenDebugVariable = "WISPEN_OPENCLAW_DEBUG";
const wispenDebugPrefix = "[wispen-openclaw]";
const wispenTestSenderSymbol = Symbol.for("wispen.openclaw.testSender");
const wispenSendTimeoutMs = 2000;
const wispenReadsReply = false;

// __WISPEN_INCLUDE_SHARED__

/**
 * @typedef {{ on: (hook: string, handler: (event: any, ctx: any) => unknown) => void }} OpenClawPluginAPI
 */

// Observation hooks only: hooks that could inject prompt text, claim or drop
// a message or vote on a skill installation are never registered.
// A local run (`openclaw agent --local`) fires no session or message hooks:
// its prompt comes with llm_input and its end with agent_end, both of which
// need the conversation access of plugins.entries.<id>.hooks.
const wispenHooks = Object.freeze([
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

const wispenMaxDerivedPaths = 256;
const wispenMaxPromptedRuns = 256;
const wispenChannelRunMs = 300000;
// What of a hook's event the handler reads: the gateway hands these hooks
// the whole conversation (system prompt, history, tool schemas, every
// message), which the log has no use for and must not keep.
const wispenEventKeep = Object.freeze({
  llm_input: ["runId", "sessionId", "sessionKey", "provider", "model", "prompt", "imagesCount"],
  agent_end: ["runId", "sessionId", "sessionKey", "success", "error", "durationMs"],
});
const wispenEventDrop = Object.freeze({
  llm_output: ["lastAssistant"],
  before_compaction: ["messages"],
});
const wispenIdentityKeys = Object.freeze([
  "sessionId",
  "sessionKey",
  "runId",
  "agentId",
  "channel",
  "accountId",
  "trigger",
]);

/**
 * @param {unknown} value
 * @returns {value is string}
 */
function nonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

/**
 * @param {unknown} value
 * @returns {Record<string, any>}
 */
function objectOf(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value)
    ? /** @type {Record<string, any>} */ (value)
    : {};
}

/**
 * The event cut to what the handler reads (see wispenEventKeep).
 * @param {string} hook
 * @param {unknown} event
 * @returns {unknown}
 */
function slimEvent(hook, event) {
  const ev = objectOf(event);
  const keep = wispenEventKeep[hook];
  if (keep !== undefined) {
    /** @type {Record<string, unknown>} */
    const out = {};
    for (const key of keep) {
      if (ev[key] !== undefined) out[key] = ev[key];
    }
    return out;
  }
  const drop = wispenEventDrop[hook];
  if (drop === undefined || !drop.some((key) => key in ev)) return event;
  const out = { ...ev };
  for (const key of drop) delete out[key];
  return out;
}

/**
 * The envelope of one hook call: the context's identity, the hook name, the
 * event's own ids over the context's, and the event nested as it came.
 * @param {string} hook
 * @param {unknown} event
 * @param {unknown} context
 * @returns {Record<string, unknown>}
 */
function buildEnvelope(hook, event, context) {
  const ctx = objectOf(context);
  /** @type {Record<string, unknown>} */
  const envelope = {};
  for (const key of wispenIdentityKeys) {
    if (nonEmptyText(ctx[key])) envelope[key] = ctx[key];
  }
  if (nonEmptyText(ctx.workspaceDir)) envelope.cwd = ctx.workspaceDir;
  if (nonEmptyText(ctx.modelProviderId) && nonEmptyText(ctx.modelId)) {
    envelope.model = `${ctx.modelProviderId}/${ctx.modelId}`;
  } else if (nonEmptyText(ctx.modelId)) {
    envelope.model = ctx.modelId;
  }
  envelope.hook = hook;
  const ev = objectOf(event);
  for (const key of ["sessionId", "sessionKey", "runId"]) {
    if (nonEmptyText(ev[key])) envelope[key] = ev[key];
  }
  envelope.event = event === undefined || event === null ? {} : event;
  return envelope;
}

/**
 * Creates one plug-in instance with its own derived-path memory.
 */
export function createWispenPlugin() {
  /** @type {Map<string, unknown[]>} */
  const derivedPaths = new Map();
  /** @type {Set<string>} */
  const promptedRuns = new Set();
  /** @type {Map<string, number>} */
  const channelPrompts = new Map();
  /** @type {Map<string, string>} */
  const runDirs = new Map();
  /** @type {Map<string, number>} */
  const runStarts = new Map();

  // llm_output reports the whole run's usage: the envelope says since when
  // (the run's first llm_input), so that the per-call counts of the session
  // store are known to be inside it.
  /**
   * @param {string} hook
   * @param {Record<string, unknown>} envelope
   */
  const trackRunStart = (hook, envelope) => {
    const run = envelope.runId;
    if (!nonEmptyText(run)) return;
    if (hook === "llm_input") {
      if (runStarts.has(run)) return;
      runStarts.set(run, Date.now());
      while (runStarts.size > wispenMaxPromptedRuns) {
        const oldest = runStarts.keys().next().value;
        if (oldest === undefined) break;
        runStarts.delete(oldest);
      }
    } else if (hook === "llm_output") {
      const started = runStarts.get(run);
      if (started === undefined) return;
      runStarts.delete(run);
      envelope.runStartedAt = started;
    }
  };

  // The tool hooks' context names no workspace: a run's calls take the
  // folder its other hooks named.
  /** @param {Record<string, unknown>} envelope */
  const fillDirectory = (envelope) => {
    const keys = [envelope.runId, envelope.sessionId].filter(nonEmptyText);
    if (nonEmptyText(envelope.cwd)) {
      for (const key of keys) {
        runDirs.delete(key);
        runDirs.set(key, envelope.cwd);
      }
      while (runDirs.size > wispenMaxPromptedRuns) {
        const oldest = runDirs.keys().next().value;
        if (oldest === undefined) break;
        runDirs.delete(oldest);
      }
      return;
    }
    for (const key of keys) {
      const dir = runDirs.get(key);
      if (dir !== undefined) {
        envelope.cwd = dir;
        return;
      }
    }
  };

  // A run's prompt is recorded once: from message_received when a channel
  // delivered it, else from the run's first llm_input.
  /**
   * @param {string} hook
   * @param {unknown} event
   * @param {unknown} context
   * @returns {boolean} false when the call is not sent
   */
  const firstPrompt = (hook, event, context) => {
    if (hook !== "message_received" && hook !== "llm_input") return true;
    const ev = objectOf(event);
    const ctx = objectOf(context);
    // A channel's message without a run id: the next run of its session
    // (within wispenChannelRunMs) is the one it started.
    const session = nonEmptyText(ev.sessionKey) ? ev.sessionKey : ctx.sessionKey;
    if (nonEmptyText(session)) {
      if (hook === "message_received") {
        channelPrompts.delete(session);
        channelPrompts.set(session, Date.now());
        while (channelPrompts.size > wispenMaxPromptedRuns) {
          const oldest = channelPrompts.keys().next().value;
          if (oldest === undefined) break;
          channelPrompts.delete(oldest);
        }
      } else if (channelPrompts.has(session)) {
        const at = channelPrompts.get(session) ?? 0;
        channelPrompts.delete(session);
        if (Date.now() - at <= wispenChannelRunMs) return false;
      }
    }
    const run = nonEmptyText(ev.runId) ? ev.runId : ctx.runId;
    if (!nonEmptyText(run)) return true;
    if (promptedRuns.has(run)) return hook === "message_received";
    promptedRuns.add(run);
    while (promptedRuns.size > wispenMaxPromptedRuns) {
      const oldest = promptedRuns.values().next().value;
      if (oldest === undefined) break;
      promptedRuns.delete(oldest);
    }
    return true;
  };

  /**
   * @param {string} hook
   * @param {unknown} event
   */
  const trackPaths = (hook, event) => {
    const ev = objectOf(event);
    if (!nonEmptyText(ev.toolCallId)) return event;
    if (hook === "before_tool_call") {
      if (Array.isArray(ev.derivedPaths) && ev.derivedPaths.length > 0) {
        derivedPaths.delete(ev.toolCallId);
        derivedPaths.set(ev.toolCallId, [...ev.derivedPaths]);
        while (derivedPaths.size > wispenMaxDerivedPaths) {
          const oldest = derivedPaths.keys().next().value;
          if (oldest === undefined) break;
          derivedPaths.delete(oldest);
        }
      }
      return event;
    }
    if (hook === "after_tool_call") {
      const paths = derivedPaths.get(ev.toolCallId);
      if (paths === undefined) return event;
      derivedPaths.delete(ev.toolCallId);
      return { ...ev, derivedPaths: paths };
    }
    return event;
  };

  /**
   * @param {string} hook
   * @returns {(event: unknown, ctx: unknown) => Promise<void> | undefined}
   */
  const handlerFor = (hook) => (event, ctx) => {
    let envelope;
    try {
      envelope = buildEnvelope(hook, slimEvent(hook, trackPaths(hook, event)), ctx);
      trackRunStart(hook, envelope);
      fillDirectory(envelope);
      if (!firstPrompt(hook, event, ctx)) return undefined;
    } catch (error) {
      wispenDebug("envelope could not be built", error);
      return undefined;
    }
    const sending = sendToWispen(envelope).then(
      () => undefined,
      () => undefined,
    );
    // The gateway never waits on a tool call's payload.
    if (hook === "before_tool_call") return undefined;
    return sending;
  };

  return {
    subscribedHooks: [...wispenHooks],
    /** @param {OpenClawPluginAPI} api */
    register(api) {
      for (const hook of wispenHooks) {
        try {
          api.on(hook, handlerFor(hook));
        } catch (error) {
          wispenDebug("hook registration failed", error);
        }
      }
    },
  };
}

export default {
  id: "wispen-endpoint",
  name: "Wispen Endpoint Telemetry",
  description: "Records OpenClaw agent activity to the local Wispen endpoint log.",
  /** @param {OpenClawPluginAPI} api */
  register(api) {
    createWispenPlugin().register(api);
  },
};
