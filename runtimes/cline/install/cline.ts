// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry plugin for Cline.
// Managed by wispen endpoint hooks install --harness cline.
//
// Observes only: each hook goes to the local Wispen hook handler as one JSON
// payload; the hooks answer nothing and never wait longer than two seconds.
// Reinstalling rewrites this file.

const wispenArgv = ["__WISPEN_ARGV__"];
const wispenDebugVariable = "WISPEN_CLINE_DEBUG";
const wispenDebugPrefix = "[wispen-cline]";
const wispenTestSenderSymbol = Symbol.for("wispen.cline.testSender");
const wispenSendTimeoutMs = 2000;
const wispenReadsReply = false;

// __WISPEN_INCLUDE_SHARED__

/**
 * @typedef {Record<string, any>} ClineHookContext
 */

/**
 * The first of the values that is neither null nor undefined.
 * @param {...unknown} values
 */
function firstDefined(...values) {
  for (const value of values) {
    if (value !== undefined && value !== null) return value;
  }
  return undefined;
}

/**
 * @param {unknown} value
 * @returns {Record<string, any>}
 */
function record(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

/**
 * The identity fields of a context, each set only when truthy.
 * @param {unknown} value
 * @returns {Record<string, unknown>}
 */
function identityFields(value) {
  const ctx = record(value);
  const task = record(firstDefined(ctx.task, ctx.run));
  const workspace = record(firstDefined(ctx.workspaceInfo, ctx.workspace_info, ctx.workspace));
  const session = record(ctx.session);
  /** @type {Record<string, unknown>} */
  const fields = {
    taskId: firstDefined(ctx.taskId, ctx.taskID, ctx.task_id, task.id, task.taskId),
    sessionId: firstDefined(ctx.sessionId, ctx.session_id, session.sessionId),
    workspaceRoots: firstDefined(
      ctx.workspaceRoots,
      ctx.workspace_roots,
      ctx.workspaceFolders,
      workspace.workspaceRoots,
      workspace.roots,
    ),
    cwd: firstDefined(
      ctx.cwd,
      ctx.workingDirectory,
      ctx.working_directory,
      workspace.rootPath,
      workspace.root_path,
      workspace.cwd,
      workspace.path,
    ),
    clineVersion: firstDefined(ctx.clineVersion, ctx.cline_version, ctx.version),
  };
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const [key, v] of Object.entries(fields)) {
    if (v) out[key] = v;
  }
  return out;
}

/**
 * The text parts of a message's content, joined with line feeds.
 * @param {unknown} content
 * @returns {string}
 */
function contentText(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  /** @type {string[]} */
  const parts = [];
  for (const part of content) {
    if (typeof part === "string") parts.push(part);
    else if (part && typeof part === "object" && part.type === "text" && typeof part.text === "string") {
      parts.push(part.text);
    }
  }
  return parts.join("\n");
}

/**
 * The prompt that starts a run: the last user message of the run's snapshot
 * that the runtime did not inject itself (it marks those with the run span
 * they belong to, metadata.userRunSpan).
 * @param {Record<string, any>} snapshot
 * @returns {string}
 */
function runPrompt(snapshot) {
  const messages = Array.isArray(snapshot.messages) ? snapshot.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = record(messages[i]);
    if (message.role !== "user") continue;
    if ("userRunSpan" in record(message.metadata)) continue;
    const text = contentText(message.content);
    if (text.trim()) return text;
  }
  return "";
}

/**
 * What a hook's context contributes to its payload: every field but the
 * run's snapshot (the whole conversation so far), the tool's definition and
 * the run result's message list, which no record needs; the prompt of a run
 * start and the usage and status of a run end are taken from them first.
 * @param {string} name
 * @param {Record<string, any>} ctx
 * @returns {Record<string, unknown>}
 */
function hookFields(name, ctx) {
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const [key, value] of Object.entries(ctx)) {
    if (key === "snapshot" || key === "toolCall") continue;
    if (key === "tool" && value && typeof value === "object") continue;
    out[key] = value;
  }
  const snapshot = record(ctx.snapshot);
  const tool = record(ctx.tool);
  if (tool.name && out.toolName === undefined) out.toolName = tool.name;
  if (ctx.toolCall && typeof ctx.toolCall === "object") {
    const call = record(ctx.toolCall);
    /** @type {Record<string, unknown>} */
    const kept = { toolCallId: call.toolCallId, toolName: call.toolName };
    if (ctx.input === undefined) kept.input = call.input;
    out.toolCall = kept;
  }
  const result = record(ctx.result);
  if (ctx.result && typeof ctx.result === "object" && "messages" in result) {
    const { messages: _messages, ...rest } = result;
    out.result = rest;
  }
  if (name === "beforeRun" && out.prompt === undefined) {
    const prompt = runPrompt(snapshot);
    if (prompt) out.prompt = prompt;
  }
  if (name === "afterRun") {
    if (out.usage === undefined) out.usage = firstDefined(result.usage, snapshot.usage);
    if (out.status === undefined) out.status = firstDefined(result.status, snapshot.status);
  }
  return out;
}

/**
 * Creates the plug-in object.
 */
export function createWispenPlugin() {
  /** @type {Record<string, unknown>} */
  let base = {};

  /**
   * @param {string} name
   * @param {ClineHookContext} ctx
   */
  const run = async (name, ctx) => {
    try {
      const fields = record(ctx);
      await sendToWispen({
        ...base,
        ...identityFields(fields),
        ...hookFields(name, fields),
        type: name,
      });
    } catch (error) {
      wispenDebug("hook failed", error);
    }
    return undefined;
  };

  return {
    name: "wispen-endpoint",
    manifest: { capabilities: ["hooks"] },
    /**
     * @param {unknown} _api
     * @param {ClineHookContext} ctx
     */
    setup(_api, ctx) {
      try {
        base = identityFields(ctx);
      } catch (error) {
        wispenDebug("setup failed", error);
      }
    },
    hooks: {
      /** @param {ClineHookContext} ctx */
      beforeRun: (ctx) => run("beforeRun", ctx),
      /** @param {ClineHookContext} ctx */
      beforeTool: (ctx) => run("beforeTool", ctx),
      /** @param {ClineHookContext} ctx */
      afterTool: (ctx) => run("afterTool", ctx),
      /** @param {ClineHookContext} ctx */
      afterRun: (ctx) => run("afterRun", ctx),
    },
  };
}

export const WispenEndpointPlugin = createWispenPlugin();
export default WispenEndpointPlugin;
