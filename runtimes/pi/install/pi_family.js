// ---- Shared by the Pi-family extensions ----

/**
 * @typedef {{ getSessionId?: () => unknown, getCwd?: () => unknown }} WispenSessionManager
 * @typedef {{ provider?: string, id?: string, name?: string }} WispenModel
 * @typedef {{ cwd?: string, mode?: string, hasUI?: boolean, model?: WispenModel,
 *   sessionManager?: WispenSessionManager, agent?: { kind?: string },
 *   getSystemPrompt?: () => unknown }} WispenExtensionContext
 * @typedef {{ on: (event: string, handler: (event: any, ctx: WispenExtensionContext) => unknown) => void }} WispenExtensionAPI
 */

/**
 * The identity fields of a handler context, read afresh for every event.
 * @param {WispenExtensionContext | undefined} ctx
 * @returns {Record<string, unknown>}
 */
function wispenIdentityFields(ctx) {
  /** @type {Record<string, unknown>} */
  const out = {};
  if (!ctx || typeof ctx !== "object") return out;
  const sessionManager = ctx.sessionManager;
  try {
    if (sessionManager && typeof sessionManager.getSessionId === "function") {
      const id = sessionManager.getSessionId();
      if (id !== undefined && id !== null && id !== "") out.sessionId = id;
    }
  } catch (error) {
    wispenDebug("session id could not be read", error);
  }
  let cwd = ctx.cwd;
  if (!cwd && wispenFamily.cwdFromSessionManager) {
    try {
      if (sessionManager && typeof sessionManager.getCwd === "function") {
        cwd = /** @type {any} */ (sessionManager.getCwd());
      }
    } catch (error) {
      wispenDebug("cwd could not be read", error);
    }
  }
  if (cwd) out.cwd = cwd;
  const model = ctx.model;
  if (model && typeof model === "object") {
    const name = model.id || model.name;
    if (name) out.model = model.provider ? `${model.provider}/${name}` : String(name);
  }
  if (wispenFamily.modeKey && typeof ctx.mode === "string" && ctx.mode) {
    out[wispenFamily.modeKey] = ctx.mode;
  }
  if (wispenFamily.hasUIKey && typeof ctx.hasUI === "boolean") {
    out[wispenFamily.hasUIKey] = ctx.hasUI;
  }
  return out;
}

/**
 * Subscribes one handler to the family's events. The handler answers
 * nothing: these runtimes read a returned object as a request to block or
 * change something.
 * @param {WispenExtensionAPI} api
 * @param {readonly string[]} events
 * @param {(name: string, event: any, ctx: WispenExtensionContext, identity: Record<string, unknown>) => Promise<void>} handle
 */
function wispenSubscribe(api, events, handle) {
  for (const name of events) {
    try {
      api.on(name, async (event, ctx) => {
        try {
          const identity = wispenIdentityFields(ctx);
          await handle(name, event, ctx, identity);
        } catch (error) {
          wispenDebug("handler failed", error);
        }
        return undefined;
      });
    } catch (error) {
      wispenDebug("subscription failed", error);
    }
  }
}

/**
 * The general payload: identity fields, then every field of the event, so a
 * field the event carries itself wins.
 * @param {string} name
 * @param {any} event
 * @param {Record<string, unknown>} identity
 * @returns {Record<string, unknown>}
 */
function wispenPayload(name, event, identity) {
  const fields = event && typeof event === "object" ? event : {};
  return { ...identity, type: name, ...fields };
}
// ---- end of the Pi-family part ----
