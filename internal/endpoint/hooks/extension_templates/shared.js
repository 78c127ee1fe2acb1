// ---- Shared by the Wispen plug-ins and extensions ----
// Each payload is cleaned so a live runtime object can be serialised, then
// handed to the hook handler on its standard input. The handler runs as its
// own process with a fixed argument vector, never through a shell, and is
// abandoned after the time limit so the runtime is never held up longer.

function wispenDebugEnabled() {
  try {
    const env = globalThis.process && globalThis.process.env;
    return Boolean(env) && env[wispenDebugVariable] === "1";
  } catch {
    return false;
  }
}

function wispenDebug(message, extra) {
  if (!wispenDebugEnabled()) return;
  try {
    let detail = "";
    if (extra instanceof Error) detail = extra.message;
    else if (extra !== undefined && extra !== null) detail = String(extra);
    globalThis.process.stderr.write(`${wispenDebugPrefix} ${message} ${detail}\n`);
  } catch {
    // Debug output must never disturb the runtime.
  }
}

const wispenDropped = Symbol("wispen.dropped");
const wispenMaxDepth = 8;

/**
 * Makes a value safe to serialise: functions, symbols and undefined values
 * are dropped, big integers become text, errors become {name, message},
 * dates ISO text, cycles and values nested 8 levels deep are dropped.
 * @param {unknown} value
 * @returns {unknown}
 */
export function safeClone(value) {
  /** @type {Set<object>} */
  const path = new Set();
  /**
   * @param {unknown} v
   * @param {number} depth
   * @returns {unknown}
   */
  const walk = (v, depth) => {
    if (depth >= wispenMaxDepth) return wispenDropped;
    if (v === null) return null;
    const kind = typeof v;
    if (kind === "function" || kind === "symbol" || kind === "undefined") return wispenDropped;
    if (kind === "bigint") return v.toString();
    if (kind !== "object") return v;
    const object = /** @type {object} */ (v);
    if (path.has(object)) return wispenDropped;
    if (object instanceof Error) return { name: object.name, message: object.message };
    if (object instanceof Date) {
      return Number.isNaN(object.getTime()) ? null : object.toISOString();
    }
    path.add(object);
    try {
      if (Array.isArray(object)) {
        return object.map((item) => {
          const cleaned = walk(item, depth + 1);
          return cleaned === wispenDropped ? null : cleaned;
        });
      }
      /** @type {Record<string, unknown>} */
      const out = {};
      for (const key of Object.keys(object)) {
        let cleaned;
        try {
          cleaned = walk(/** @type {Record<string, unknown>} */ (object)[key], depth + 1);
        } catch {
          cleaned = wispenDropped;
        }
        if (cleaned !== wispenDropped) out[key] = cleaned;
      }
      return out;
    } finally {
      // Leaving the object releases it: a value reached again through
      // another branch is written again.
      path.delete(object);
    }
  };
  const result = walk(value, 0);
  return result === wispenDropped ? undefined : result;
}

/**
 * True when the handler's reply says it wrote at least one event.
 * @param {string} reply
 * @returns {boolean}
 */
export function hookRecorded(reply) {
  try {
    const parsed = JSON.parse(reply);
    return (
      parsed !== null &&
      typeof parsed === "object" &&
      !Array.isArray(parsed) &&
      typeof parsed.recorded === "number" &&
      parsed.recorded > 0
    );
  } catch {
    return false;
  }
}

/**
 * Hands one payload to the hook handler. Never throws; resolves to whether
 * the payload was recorded (a reply is read only where the extension asks
 * for one; elsewhere a clean exit counts).
 * @param {unknown} payload
 * @returns {Promise<boolean>}
 */
export async function sendToWispen(payload) {
  let cleaned;
  try {
    cleaned = safeClone(payload);
  } catch (error) {
    wispenDebug("payload could not be serialized", error);
    return false;
  }
  const testSender = /** @type {any} */ (globalThis)[wispenTestSenderSymbol];
  if (typeof testSender === "function") {
    try {
      return (await testSender(cleaned)) !== false;
    } catch (error) {
      wispenDebug("send failed", error);
      return false;
    }
  }
  let text;
  try {
    text = JSON.stringify(cleaned);
  } catch (error) {
    wispenDebug("payload could not be serialized", error);
    return false;
  }
  if (!text) return false;
  let childProcess;
  try {
    childProcess = await import("node:child_process");
  } catch (error) {
    wispenDebug("send failed", error);
    return false;
  }
  // The payload's type, or the hook name of an envelope that has none.
  const type =
    cleaned !== null && typeof cleaned === "object"
      ? /** @type {any} */ (cleaned).type ?? /** @type {any} */ (cleaned).hook
      : "";
  return await new Promise((resolve) => {
    let finished = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    let reply = "";
    /** @param {boolean} ok */
    const finish = (ok) => {
      if (finished) return;
      finished = true;
      if (timer !== undefined) clearTimeout(timer);
      resolve(ok);
    };
    let child;
    try {
      child = childProcess.spawn(wispenArgv[0], wispenArgv.slice(1), {
        shell: false,
        windowsHide: true,
        stdio: ["pipe", wispenReadsReply ? "pipe" : "ignore", "ignore"],
      });
    } catch (error) {
      wispenDebug("hook binary could not be spawned", error);
      finish(false);
      return;
    }
    timer = setTimeout(() => {
      try {
        child.kill();
      } catch {
        // Already gone.
      }
      wispenDebug("hook binary timed out", type);
      finish(false);
    }, wispenSendTimeoutMs);
    if (timer && typeof timer.unref === "function") timer.unref();
    child.on("error", (error) => {
      wispenDebug("hook binary failed", error);
      finish(false);
    });
    if (wispenReadsReply && child.stdout) {
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (chunk) => {
        if (reply.length < 4096) reply += chunk;
      });
      child.stdout.on("error", () => {});
    }
    child.on("close", (code) => {
      finish(code === 0 && (!wispenReadsReply || hookRecorded(reply)));
    });
    if (child.stdin) {
      // A handler that exits before reading must not raise a pipe error in
      // the runtime.
      child.stdin.on("error", () => {});
      try {
        child.stdin.end(text);
      } catch (error) {
        wispenDebug("payload could not be written", error);
      }
    }
  });
}
// ---- end of the shared part ----
