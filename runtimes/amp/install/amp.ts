// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry plugin for Amp.
// Managed by wispen endpoint hooks install --harness amp.
//
// Observes only: each registered event goes to the local Wispen hook handler
// as one JSON payload; tool calls are always allowed and nothing is delayed
// beyond two seconds. Reinstalling rewrites this file.

export const description = "Records this machine's Amp activity to the local Wispen endpoint log. Observes only: never blocks, rewrites or delays a tool beyond a two-second cap.";

const wispenArgv = ["__WISPEN_ARGV__"];
const wispenDebugVariable = "WISPEN_AMP_DEBUG";
const wispenDebugPrefix = "[wispen-amp]";
const wispenTestSenderSymbol = Symbol.for("wispen.amp.testSender");
const wispenSendTimeoutMs = 2000;
const wispenReadsReply = false;

// __WISPEN_INCLUDE_SHARED__

/**
 * @typedef {{ type?: string, text?: string, thinking?: string }} AmpContentBlock
 * @typedef {{ id?: unknown, role?: string, createdAt?: unknown, stopReason?: unknown,
 *   usage?: unknown, content?: AmpContentBlock[] }} AmpMessage
 * @typedef {{ on: (event: string, handler: (event: any) => unknown) => void,
 *   system?: { workspaceRoot?: unknown },
 *   helpers?: { filePathFromURI?: (uri: unknown) => unknown } }} AmpPluginAPI
 */

const wispenEvents = Object.freeze([
  "session.start",
  "agent.start",
  "tool.call",
  "tool.result",
  "agent.end",
]);

/**
 * @param {unknown} value
 * @returns {boolean}
 */
function present(value) {
  return value !== undefined && value !== null && value !== "";
}

/**
 * One summary per assistant message; user messages and tool traffic stay
 * inside Amp.
 * @param {unknown} messages
 */
function assistantSummaries(messages) {
  if (!Array.isArray(messages)) return [];
  /** @type {Record<string, unknown>[]} */
  const out = [];
  for (const message of /** @type {AmpMessage[]} */ (messages)) {
    if (!message || typeof message !== "object" || message.role !== "assistant") continue;
    /** @type {Record<string, unknown>} */
    const summary = { id: message.id };
    if (present(message.createdAt)) summary.createdAt = message.createdAt;
    if (present(message.stopReason)) summary.stopReason = message.stopReason;
    if (present(message.usage)) summary.usage = message.usage;
    const blocks = Array.isArray(message.content) ? message.content : [];
    const text = blocks
      .filter((b) => b && b.type === "text" && typeof b.text === "string")
      .map((b) => b.text)
      .join("\n");
    const reasoning = blocks
      .filter((b) => b && b.type === "thinking" && typeof b.thinking === "string")
      .map((b) => b.thinking)
      .join("\n");
    if (text) summary.text = text;
    if (reasoning) summary.reasoning = reasoning;
    out.push(summary);
  }
  return out;
}

/**
 * Creates an instance and registers it with Amp.
 * @param {AmpPluginAPI} amp
 * @returns {{ subscribedEvents: string[] }}
 */
export function createWispenPlugin(amp) {
  /** @type {Map<string, string>} */
  const turns = new Map();

  const workspaceRoot = () => {
    try {
      const root = amp && amp.system ? amp.system.workspaceRoot : undefined;
      if (root === undefined || root === null || !amp.helpers) return "";
      if (typeof amp.helpers.filePathFromURI !== "function") return "";
      const path = amp.helpers.filePathFromURI(root);
      return typeof path === "string" ? path : path ? String(path) : "";
    } catch (error) {
      wispenDebug("workspace root could not be read", error);
      return "";
    }
  };

  /**
   * @param {string} name
   * @param {any} event
   */
  const handle = async (name, event) => {
    const fields = event && typeof event === "object" ? event : {};
    const threadId = fields.thread && typeof fields.thread.id === "string" ? fields.thread.id : "";
    if (name === "agent.start" && threadId && fields.id !== undefined && fields.id !== null) {
      try {
        turns.set(threadId, String(fields.id));
      } catch (error) {
        wispenDebug("turn could not be tracked", error);
      }
    }
    /** @type {Record<string, unknown>} */
    const payload = { ...fields, type: name };
    if (threadId) {
      payload.sessionId = threadId;
      const turn = turns.get(threadId);
      if (turn !== undefined) payload.promptId = turn;
    }
    const cwd = workspaceRoot();
    if (cwd) payload.cwd = cwd;
    if (typeof fields.toolUseID === "string") payload.toolUseId = fields.toolUseID;
    if (name === "agent.end") {
      payload.assistant = assistantSummaries(fields.messages);
      delete payload.messages;
    }
    await sendToWispen(payload);
    if (name === "agent.end" && threadId) turns.delete(threadId);
  };

  for (const name of wispenEvents) {
    try {
      amp.on(name, async (event) => {
        try {
          await handle(name, event);
        } catch (error) {
          wispenDebug("handler failed", error);
        }
        if (name === "tool.call") return { action: "allow" };
        if (name === "agent.start") return {};
        return undefined;
      });
    } catch (error) {
      wispenDebug("registration failed", error);
    }
  }
  return { subscribedEvents: [...wispenEvents] };
}

/** @param {AmpPluginAPI} amp */
export default function wispenPlugin(amp) {
  createWispenPlugin(amp);
}
