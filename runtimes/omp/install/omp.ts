// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry extension for Oh My Pi.
// Managed by wispen endpoint hooks install --harness omp.
//
// Observes only: each subscribed event goes to the local Wispen hook handler
// as one JSON payload; nothing is blocked, rewritten or delayed beyond two
// seconds. The skill listing and the MCP tool routes of the system prompt are
// sent once per session and again only when they change. Reinstalling
// rewrites this file.

const wispenArgv = ["__WISPEN_ARGV__"];
const wispenDebugVariable = "WISPEN_OMP_DEBUG";
const wispenDebugPrefix = "[wispen-omp]";
const wispenTestSenderSymbol = Symbol.for("wispen.omp.testSender");
const wispenSendTimeoutMs = 2000;
const wispenReadsReply = true;
const wispenFamily = { cwdFromSessionManager: true, modeKey: "ompMode", hasUIKey: "" };

// __WISPEN_INCLUDE_SHARED__
// __WISPEN_INCLUDE_PI_FAMILY__

const wispenEvents = Object.freeze([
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
]);

const wispenTableLimit = 64;
const wispenListingAttempts = 3;
const wispenMaxRoutes = 256;

/**
 * @typedef {{ text: string, attempts: number, done: boolean }} WispenListingState
 */

// Shared by every instance of this module: the input of pending tool calls
// (for approvals, which do not carry it) and the listings already sent.
/** @type {Map<string, unknown>} */
const wispenPendingToolCalls = new Map();
/** @type {Map<string, WispenListingState>} */
const wispenSkillListings = new Map();
/** @type {Map<string, WispenListingState>} */
const wispenRouteListings = new Map();

/**
 * Sets a key as the newest entry and drops the oldest beyond the limit.
 * @template T
 * @param {Map<string, T>} table
 * @param {string} key
 * @param {T} value
 */
function wispenRemember(table, key, value) {
  table.delete(key);
  table.set(key, value);
  while (table.size > wispenTableLimit) {
    const oldest = table.keys().next().value;
    if (oldest === undefined) break;
    table.delete(oldest);
  }
}

/**
 * The text blocks of the system prompt.
 * @param {unknown} prompt
 * @returns {string[]}
 */
function wispenTextBlocks(prompt) {
  if (typeof prompt === "string") return [prompt];
  if (!Array.isArray(prompt)) return [];
  /** @type {string[]} */
  const blocks = [];
  for (const item of prompt) {
    if (typeof item === "string") blocks.push(item);
    else if (item && typeof item === "object" && item.type === "text" && typeof item.text === "string") {
      blocks.push(item.text);
    }
  }
  return blocks;
}

/**
 * The skill listing under a "# Skills & Rules" heading: the text between a
 * "<skills>" line, at most three lines below the heading, and the first
 * "</skills>" line.
 * @param {string[]} blocks
 * @returns {string}
 */
export function wispenSkillListing(blocks) {
  for (const block of blocks) {
    const lines = block.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      if (lines[i].trim() !== "# Skills & Rules") continue;
      for (let j = i + 1; j <= i + 4 && j < lines.length; j++) {
        if (lines[j].trim() !== "<skills>") continue;
        const end = lines.indexOf("</skills>", j + 1);
        if (end < 0) break;
        return lines.slice(j + 1, end).join("\n").trim();
      }
    }
  }
  return "";
}

const wispenRoutePattern = /^- "[^"]*" \u2192 `xd:\/\/(mcp__[^`\s\/]*)` \u2014 (.*)$/;

/**
 * The MCP tool routes of the first "## MCP Tool Routes" section that names
 * at least one.
 * @param {string[]} blocks
 * @returns {{ name: string, description: string }[]}
 */
export function wispenMCPToolRoutes(blocks) {
  for (const block of blocks) {
    const lines = block.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      if (lines[i].trim() !== "## MCP Tool Routes") continue;
      let j = i + 1;
      let skipped = 0;
      while (j < lines.length && !lines[j].startsWith("- ") && skipped < 3) {
        j++;
        skipped++;
      }
      /** @type {{ name: string, description: string }[]} */
      const routes = [];
      for (; j < lines.length && lines[j].startsWith("- "); j++) {
        const match = wispenRoutePattern.exec(lines[j]);
        if (!match) continue;
        const description = match[2].trim();
        if (!description) continue;
        if (routes.length < wispenMaxRoutes) routes.push({ name: match[1], description });
      }
      if (routes.length > 0) return routes;
    }
  }
  return [];
}

/**
 * Sends a listing the first time a session shows it and whenever it
 * changes; a listing not recorded is tried again on later context events, at
 * most three attempts in all.
 * @param {Map<string, WispenListingState>} table
 * @param {string} key
 * @param {string} text
 * @param {Record<string, unknown>} payload
 */
async function wispenSendListing(table, key, text, payload) {
  if (!text) return;
  const previous = table.get(key);
  if (previous && previous.text === text && previous.done) return;
  const attempts = previous && previous.text === text ? previous.attempts + 1 : 1;
  const recorded = await sendToWispen(payload);
  if (!recorded && attempts >= wispenListingAttempts) {
    wispenDebug("listing was not recorded; not sending it again");
  }
  wispenRemember(table, key, { text, attempts, done: recorded || attempts >= wispenListingAttempts });
}

/**
 * @param {any} message
 * @returns {string}
 */
function wispenUserPrompt(message) {
  if (!message || typeof message !== "object") return "";
  if (message.role !== "user" || message.synthetic === true || message.attribution === "agent") {
    return "";
  }
  const content = message.content;
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((part) => part && typeof part === "object" && part.type === "text" && typeof part.text === "string")
    .map((part) => part.text)
    .join("\n");
}

/**
 * Creates an instance and registers it with the runtime.
 * @param {WispenExtensionAPI} omp
 * @returns {{ subscribedEvents: string[] }}
 */
export function createWispenExtension(omp) {
  /** @type {string | null} */
  let inputSession = null;
  wispenSubscribe(omp, wispenEvents, async (name, event, ctx, identity) => {
    const sessionKey = typeof identity.sessionId === "string" ? identity.sessionId : "";
    if (name === "context") {
      let blocks = [];
      try {
        if (ctx && typeof ctx.getSystemPrompt === "function") {
          blocks = wispenTextBlocks(await ctx.getSystemPrompt());
        }
      } catch (error) {
        wispenDebug("system prompt could not be read", error);
        blocks = [];
      }
      const skillListing = wispenSkillListing(blocks);
      await wispenSendListing(wispenSkillListings, sessionKey, skillListing, {
        ...identity,
        type: "context",
        skillListing,
      });
      const mcpToolRoutes = wispenMCPToolRoutes(blocks);
      await wispenSendListing(
        wispenRouteListings,
        sessionKey,
        mcpToolRoutes.length > 0 ? JSON.stringify(mcpToolRoutes) : "",
        { ...identity, type: "context", mcpToolRoutes },
      );
      return;
    }
    const payload = wispenPayload(name, event, identity);
    const sessionId = typeof payload.sessionId === "string" ? payload.sessionId : "";
    const fields = event && typeof event === "object" ? event : {};
    switch (name) {
      case "input":
        inputSession = sessionId;
        break;
      case "message_end": {
        const message = fields.message;
        if (message && typeof message === "object" && message.role === "user") {
          if (
            (ctx && ctx.mode === "tui") ||
            (ctx && ctx.agent && ctx.agent.kind === "sub") ||
            (inputSession !== null && sessionId === inputSession)
          ) {
            return;
          }
          const prompt = wispenUserPrompt(message);
          if (!prompt) return;
          await sendToWispen({ ...identity, type: "message_end", message: { role: "user" }, prompt });
          return;
        }
        break;
      }
      case "tool_call":
        if (typeof fields.toolCallId === "string") {
          wispenRemember(wispenPendingToolCalls, fields.toolCallId, fields.input);
        }
        break;
      case "tool_result":
        if (typeof fields.toolCallId === "string") wispenPendingToolCalls.delete(fields.toolCallId);
        break;
      case "session_start":
      case "session_shutdown":
        wispenPendingToolCalls.clear();
        inputSession = null;
        wispenSkillListings.delete(sessionId);
        wispenRouteListings.delete(sessionId);
        break;
      case "tool_approval_requested":
      case "tool_approval_resolved":
        if (typeof fields.toolCallId === "string" && wispenPendingToolCalls.has(fields.toolCallId)) {
          payload.input = wispenPendingToolCalls.get(fields.toolCallId);
        }
        break;
      default:
        break;
    }
    await sendToWispen(payload);
  });
  return { subscribedEvents: [...wispenEvents] };
}

/** @param {WispenExtensionAPI} omp */
export default function wispenExtension(omp) {
  createWispenExtension(omp);
}
