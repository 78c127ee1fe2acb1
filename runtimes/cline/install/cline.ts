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
      await sendToWispen({ ...base, ...identityFields(fields), ...fields, type: name });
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
