// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry plugin for opencode.
// Managed by wispen endpoint hooks install --harness opencode.
//
// Observes only: hook calls and runtime events become an ordered series of
// JSON payloads, each handed to the local Wispen hook handler through the
// POSIX shell. No hook answers anything and none waits longer than two
// seconds. Reinstalling rewrites this file.

import { spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as fsp from "node:fs/promises";
import * as os from "node:os";
import * as path from "node:path";

const wispenCommand = "__WISPEN_COMMAND__";
const pluginID = "wispen.endpoint";
const cleanupSessionSymbol = Symbol("wispen.opencode.cleanupSession");
const wispenTableLimit = 2048;
const wispenSendTimeoutMs = 2000;
const wispenKillGraceMs = 250;
const wispenDiffEchoMs = 5000;
const wispenDebugVariable = "WISPEN_OPENCODE_DEBUG";
// OpenCode 2.x gives plug-ins no logger of their own, so debug lines go
// to a private file under the user's home.
const wispenDebugFileName = "opencode-plugin-debug.log";

const forwardedEventTypes = new Set([
  "message.part.updated",
  "message.part.delta",
  "message.updated",
  "permission.v2.asked",
  "permission.v2.replied",
  "session.created",
  "session.deleted",
  "session.idle",
  "session.status",
  "session.error",
  "session.diff",
  "command.executed",
  "permission.asked",
  "permission.replied",
  "permission.updated",
]);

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
 * @param {unknown} value
 * @returns {value is string}
 */
function nonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

/**
 * @template T
 * @param {T} value
 * @returns {T}
 */
function deepCopy(value) {
  if (value === undefined || value === null) return value;
  try {
    return structuredClone(value);
  } catch {
    try {
      return JSON.parse(JSON.stringify(value));
    } catch {
      return value;
    }
  }
}

function wispenDebugEnabled() {
  try {
    return globalThis.process?.env?.[wispenDebugVariable] === "1";
  } catch {
    return false;
  }
}

/**
 * @param {any} client
 * @param {string} message
 * @param {unknown} [extra]
 */
function wispenDebug(client, message, extra) {
  if (!wispenDebugEnabled()) return;
  try {
    const log = client?.app?.log;
    if (typeof log === "function") {
      const body = { service: "wispen-opencode-plugin", level: "debug", message, extra };
      Promise.resolve(log.call(client.app, { body })).catch(() => {});
      return;
    }
    const file = path.join(os.homedir(), ".wispen", "endpoint", "logs", wispenDebugFileName);
    const line = JSON.stringify({ time: new Date().toISOString(), message, extra }) + "\n";
    fsp
      .mkdir(path.dirname(file), { recursive: true, mode: 0o700 })
      .then(() => fsp.appendFile(file, line, { mode: 0o600 }))
      .catch(() => {});
  } catch {
    // Debug output must never disturb the runtime.
  }
}

/**
 * @param {unknown} error
 * @returns {string}
 */
function errorText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * @param {number} ms
 * @returns {{ promise: Promise<"timeout">, cancel: () => void }}
 */
function delay(ms) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  const promise = new Promise((resolve) => {
    timer = setTimeout(() => resolve("timeout"), ms);
  });
  return {
    promise: /** @type {Promise<"timeout">} */ (promise),
    cancel: () => {
      if (timer !== undefined) clearTimeout(timer);
    },
  };
}

/**
 * Runs the hook line once with the payload on standard input. Never throws.
 * @param {any} client
 * @param {Record<string, unknown>} payload
 */
async function runHookCommand(client, payload) {
  const type = payload.type;
  const testSender = /** @type {any} */ (globalThis)[Symbol.for("wispen.opencode.testSender")];
  if (typeof testSender === "function") {
    try {
      await testSender(payload);
    } catch (error) {
      wispenDebug(client, "Wispen hook command failed", { error: errorText(error), type });
    }
    return;
  }
  let text;
  try {
    text = JSON.stringify(payload);
  } catch (error) {
    wispenDebug(client, "Wispen hook command failed", { error: errorText(error), type });
    return;
  }
  if (!text) return;
  const bun = /** @type {any} */ (globalThis).Bun;
  if (bun && typeof bun.spawn === "function") {
    try {
      const child = bun.spawn(["/bin/sh", "-lc", wispenCommand], {
        stdin: "pipe",
        stdout: "ignore",
        stderr: "ignore",
      });
      child.stdin.write(text);
      child.stdin.end();
      const limit = delay(wispenSendTimeoutMs);
      const result = await Promise.race([child.exited, limit.promise]);
      limit.cancel();
      if (result === "timeout") {
        child.kill();
        const grace = delay(wispenKillGraceMs);
        await Promise.race([child.exited, grace.promise]);
        grace.cancel();
        wispenDebug(client, "Wispen hook command timed out", { type });
      } else if (result !== 0) {
        wispenDebug(client, "Wispen hook command exited non-zero", { code: result, type });
      }
    } catch (error) {
      wispenDebug(client, "Wispen hook command failed", { error: errorText(error), type });
    }
    return;
  }
  let childProcess;
  try {
    childProcess = await import("node:child_process");
  } catch {
    return;
  }
  await new Promise((resolve) => {
    let finished = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    const finish = () => {
      if (finished) return;
      finished = true;
      if (timer !== undefined) clearTimeout(timer);
      resolve(undefined);
    };
    let child;
    try {
      child = childProcess.spawn("/bin/sh", ["-lc", wispenCommand], {
        stdio: ["pipe", "ignore", "ignore"],
        windowsHide: true,
      });
    } catch (error) {
      wispenDebug(client, "Wispen hook command failed", { error: errorText(error), type });
      finish();
      return;
    }
    timer = setTimeout(() => {
      try {
        child.kill();
      } catch {
        // Already gone.
      }
      wispenDebug(client, "Wispen hook command timed out", { type });
      finish();
    }, wispenSendTimeoutMs);
    child.on("error", (error) => {
      wispenDebug(client, "Wispen hook command failed", { error: errorText(error), type });
      finish();
    });
    child.on("close", (code) => {
      if (code !== 0) wispenDebug(client, "Wispen hook command exited non-zero", { code, type });
      finish();
    });
    if (child.stdin) {
      // A handler that exits before reading must not raise a pipe error.
      child.stdin.on("error", () => {});
      try {
        child.stdin.end(text);
      } catch {
        // Lost with this payload only.
      }
    }
  });
}

// Payloads queued but not yet handed to the hook handler, across all
// plug-in instances. A one-shot run ends the runtime's process as soon as the session
// is idle, often before the queue has sent the run's last events (the final
// response and its usage); the exit hook sends what is left, one handler
// run at a time, each bounded by the same time limit.
/** @type {Set<{ client: any, payload: Record<string, unknown> }>} */
const unsentPayloads = new Set();
let exitFlushInstalled = false;

function installExitFlush() {
  if (exitFlushInstalled) return;
  exitFlushInstalled = true;
  try {
    globalThis.process?.on?.("exit", flushUnsentPayloads);
  } catch {
    // Without an exit hook the queue still sends what it reaches.
  }
}

function flushUnsentPayloads() {
  const entries = [...unsentPayloads];
  unsentPayloads.clear();
  for (const entry of entries) runHookCommandSync(entry.client, entry.payload);
}

/**
 * Runs the hook line once and waits for it, for the exit hook, where no
 * asynchronous work runs any more. Never throws.
 * @param {any} client
 * @param {Record<string, unknown>} payload
 */
function runHookCommandSync(client, payload) {
  const testSender = /** @type {any} */ (globalThis)[Symbol.for("wispen.opencode.testSender")];
  try {
    if (typeof testSender === "function") {
      testSender(payload);
      return;
    }
    const text = JSON.stringify(payload);
    if (!text) return;
    spawnSync("/bin/sh", ["-lc", wispenCommand], {
      input: text,
      stdio: ["pipe", "ignore", "ignore"],
      timeout: wispenSendTimeoutMs,
      windowsHide: true,
    });
  } catch (error) {
    const type = payload.type;
    wispenDebug(client, "Wispen hook command failed", { error: errorText(error), type });
  }
}

// ---- field readers ----

/**
 * @param {unknown} value
 * @returns {string}
 */
function sessionOf(value) {
  const v = objectOf(value);
  for (const candidate of [v.sessionID, v.session_id, objectOf(v.session).id, objectOf(v.info).sessionID]) {
    if (nonEmptyText(candidate)) return candidate;
  }
  if (typeof v.id === "string" && v.id.startsWith("ses_")) return v.id;
  const info = objectOf(v.info);
  if (typeof info.id === "string" && info.id.startsWith("ses_")) return info.id;
  return "";
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function modelOf(value) {
  const v = objectOf(value);
  if (nonEmptyText(v.providerID) && nonEmptyText(v.modelID)) return `${v.providerID}/${v.modelID}`;
  const model = v.model ?? v.modelInfo;
  if (typeof model === "string") return model;
  const m = objectOf(model);
  if (nonEmptyText(m.providerID) && nonEmptyText(m.modelID)) return `${m.providerID}/${m.modelID}`;
  for (const candidate of [m.modelID, m.id, m.name]) {
    if (nonEmptyText(candidate)) return candidate;
  }
  return "";
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function filePathOf(value) {
  const v = objectOf(value);
  for (const key of ["filePath", "file_path", "path", "file", "target", "destination"]) {
    if (nonEmptyText(v[key])) return v[key];
  }
  return "";
}

/**
 * @param {unknown} tool
 * @returns {boolean}
 */
function changesFiles(tool) {
  if (typeof tool !== "string") return false;
  const name = tool.toLowerCase();
  if (name === "applypatch" || name === "multiedit") return true;
  return name.split(/[^a-z0-9]+/).some((piece) => ["edit", "write", "patch", "create"].includes(piece));
}

const removeCommandPattern =
  /(?:^|&&|\|\||;|\n)[ \t]*(?:sudo\s+)?(?:command\s+)?(?:\/bin\/)?(?:rm|unlink)[ \t]/g;
const operandPattern = /^[ \t]*(?:"([^"]*)"|'([^']*)'|([^\s;&|<>"']+))(?=\s|;|&|\||$)/;

/**
 * The paths a successful shell call deleted with rm or unlink; operands
 * that expand (variables, globs, a home) are left out.
 * @param {unknown} tool
 * @param {unknown} args
 * @returns {string[]}
 */
function deletedPaths(tool, args) {
  if (typeof tool !== "string") return [];
  const name = tool.toLowerCase();
  if (name !== "bash" && !name.includes("shell")) return [];
  const a = objectOf(args);
  const command = typeof a.command === "string" ? a.command : typeof a.cmd === "string" ? a.cmd : "";
  /** @type {string[]} */
  const out = [];
  removeCommandPattern.lastIndex = 0;
  let match;
  while ((match = removeCommandPattern.exec(command)) !== null) {
    let rest = command.slice(match.index + match[0].length);
    let options = true;
    for (;;) {
      const operand = operandPattern.exec(rest);
      if (operand === null) break;
      rest = rest.slice(operand[0].length);
      const doubleQuoted = operand[1];
      const singleQuoted = operand[2];
      const bare = operand[3];
      const text = doubleQuoted ?? singleQuoted ?? bare ?? "";
      if (text.startsWith("#") || text.includes("$(") || text.includes("`")) break;
      if (bare !== undefined && options) {
        if (bare === "--") {
          options = false;
          continue;
        }
        if (bare.startsWith("-")) continue;
      }
      if (doubleQuoted !== undefined && doubleQuoted.includes("$")) continue;
      if (bare !== undefined && (/[$*?[]/.test(bare) || bare.startsWith("~"))) continue;
      out.push(text);
    }
    if (removeCommandPattern.lastIndex === match.index) removeCommandPattern.lastIndex++;
  }
  return out;
}

/**
 * The hook handlers of one plug-in instance.
 * @param {{ project?: unknown, directory?: unknown, worktree?: unknown, client?: any }} input
 */
export function WispenEndpointPlugin(input) {
  const start = objectOf(input);
  const client = start.client;
  const context = { project: start.project, directory: start.directory, worktree: start.worktree };

  /** @type {Map<string, { tool: unknown, args: unknown, sessionID: string, start: number }>} */
  const activeCalls = new Map();
  /** @type {Map<string, string>} */
  const completedCalls = new Map();
  /** @type {Set<string>} */
  const emittedParts = new Set();
  /** @type {Map<string, { part: Record<string, any>, sessionID: string, model: string }>} */
  const pendingParts = new Map();
  /** @type {Map<string, string>} */
  const partTexts = new Map();
  /** @type {Map<string, string>} */
  const messageModels = new Map();
  /** @type {Map<string, string>} */
  const messageRoles = new Map();
  /** @type {Map<string, string>} */
  const messageSessions = new Map();
  /** @type {Set<string>} */
  const completedMessages = new Set();
  /** @type {Map<string, { tool: unknown, permission: unknown, sessionID: string }>} */
  const permissionRequests = new Map();
  /** @type {Map<string, unknown>} */
  const sessionStates = new Map();
  /** @type {Map<string, { time: number, sessionID: string, callID: unknown }>} */
  const recentFiles = new Map();

  /** @type {Promise<void>} */
  let queue = Promise.resolve();

  /**
   * Queues one payload behind the previous ones; resolves once it was sent
   * or the time limit passed, while the queue goes on.
   * @param {string} type
   * @param {Record<string, unknown>} fields
   */
  const emit = (type, fields) => {
    const payload = { type, ...fields, ...context };
    const entry = { client, payload };
    unsentPayloads.add(entry);
    installExitFlush();
    const sent = queue.then(() => {
      // Sent by the exit hook already when it is no longer in the set.
      if (!unsentPayloads.delete(entry)) return undefined;
      return runHookCommand(client, payload);
    });
    queue = sent.catch((error) => {
      wispenDebug(client, "Wispen event queue failed", { error: errorText(error), type });
    });
    const limit = delay(wispenSendTimeoutMs);
    return Promise.race([queue, limit.promise]).then(() => limit.cancel());
  };

  /**
   * @param {string} sessionID
   * @param {unknown} messageID
   * @param {unknown} partID
   */
  const partKey = (sessionID, messageID, partID) => `${sessionID}:${messageID}:${partID}`;

  /**
   * @param {string} filePath
   * @param {string} sessionID
   * @param {unknown} callID
   */
  const rememberFile = (filePath, sessionID, callID) => {
    recentFiles.set(filePath, { time: Date.now(), sessionID, callID });
  };

  /** @type {(part: unknown, sessionID: string, model: string) => Promise<void> | undefined} */
  const emitPart = (rawPart, sessionID, model) => {
    const original = objectOf(rawPart);
    const sid = nonEmptyText(original.sessionID) ? original.sessionID : sessionID;
    const key = partKey(sid, original.messageID, original.id);
    if (emittedParts.has(key)) return undefined;
    const part = deepCopy(original);
    const type = part.type;
    const textual = type === "text" || type === "reasoning";
    if (textual) {
      if (!nonEmptyText(part.text)) {
        const accumulated = partTexts.get(key);
        if (accumulated !== undefined) part.text = accumulated;
      } else {
        partTexts.set(key, part.text);
      }
    }
    if (type === "tool") {
      const status = objectOf(part.state).status;
      if (status !== "completed" && status !== "error") return undefined;
      if (status === "error") activeCalls.delete(part.callID);
      if (status === "completed" && completedCalls.has(part.callID)) return undefined;
    }
    if (type === "text") {
      const role = messageRoles.get(part.messageID);
      if (role === "user") {
        // The prompt travels in "chat.message".
        emittedParts.add(key);
        pendingParts.delete(key);
        partTexts.delete(key);
        return undefined;
      }
      if (role !== "assistant") {
        pendingParts.set(key, { part, sessionID: sid, model });
        return undefined;
      }
    }
    if (textual && objectOf(part.time).end === undefined) {
      pendingParts.set(key, { part, sessionID: sid, model });
      return undefined;
    }
    if (!textual && type !== "tool" && type !== "retry") return undefined;
    emittedParts.add(key);
    pendingParts.delete(key);
    partTexts.delete(key);
    return emit("message.part.updated", { session_id: sid, model, part });
  };

  /**
   * Hands the pending parts of a session (or of one message) to the emitter
   * again, ended now or at the message's completion.
   * @param {string} sessionID
   * @param {unknown} [messageID]
   * @param {unknown} [endTime]
   * @param {string} [model]
   */
  const releasePending = (sessionID, messageID, endTime, model) => {
    /** @type {Promise<void>[]} */
    const sends = [];
    for (const [key, entry] of [...pendingParts.entries()]) {
      if (entry.sessionID !== sessionID) continue;
      if (messageID !== undefined && entry.part.messageID !== messageID) continue;
      pendingParts.delete(key);
      const part = { ...entry.part, time: { ...objectOf(entry.part.time), end: endTime ?? Date.now() } };
      const sent = emitPart(part, entry.sessionID, model || entry.model);
      if (sent) sends.push(sent);
    }
    return sends;
  };

  /** @param {string} sessionID */
  const cleanupSession = (sessionID) => {
    const prefix = `${sessionID}:`;
    for (const [id, call] of [...activeCalls]) if (call.sessionID === sessionID) activeCalls.delete(id);
    for (const [id, sid] of [...completedCalls]) if (sid === sessionID) completedCalls.delete(id);
    for (const key of [...emittedParts]) if (key.startsWith(prefix)) emittedParts.delete(key);
    for (const key of [...partTexts.keys()]) if (key.startsWith(prefix)) partTexts.delete(key);
    for (const [key, entry] of [...pendingParts]) {
      if (entry.sessionID === sessionID || key.startsWith(prefix)) pendingParts.delete(key);
    }
    for (const [id, sid] of [...messageSessions]) {
      if (sid !== sessionID) continue;
      messageSessions.delete(id);
      messageModels.delete(id);
      messageRoles.delete(id);
      completedMessages.delete(id);
    }
    for (const [id, req] of [...permissionRequests]) {
      if (req.sessionID === sessionID) permissionRequests.delete(id);
    }
    sessionStates.delete(sessionID);
    for (const [file, entry] of [...recentFiles]) {
      if (entry.sessionID === sessionID) recentFiles.delete(file);
    }
  };

  /**
   * @param {{ event?: any }} arg
   */
  const onEvent = async (arg) => {
    const event = objectOf(objectOf(arg).event);
    const type = nonEmptyText(event.type) ? event.type : "event";
    if (!forwardedEventTypes.has(type)) return;
    const propertiesKey = event.properties !== undefined ? "properties" : "data";
    const properties = objectOf(event[propertiesKey]);
    const sessionID = sessionOf(properties);
    const info = objectOf(properties.info);
    /** @type {Promise<void>[]} */
    const sends = [];
    /** @param {Record<string, any>} [changed] */
    const send = (changed) => {
      const props = changed ?? properties;
      const sent = emit(type, {
        session_id: sessionOf(props) || sessionID,
        model: Object.keys(info).length > 0 ? modelOf(info) : modelOf(props),
        properties: props,
        event: changed ? { ...event, [propertiesKey]: changed } : event,
      });
      sends.push(sent);
      return sent;
    };
    switch (type) {
      case "message.updated": {
        const id = info.id;
        if (id === undefined || id === null) break;
        if (nonEmptyText(info.role)) messageRoles.set(id, info.role);
        messageSessions.set(id, sessionID);
        if (messageRoles.get(id) !== "assistant") break;
        const model = modelOf(info);
        messageModels.set(id, model);
        const completed = objectOf(info.time).completed;
        if (!completed && !info.error) break;
        sends.push(...releasePending(sessionID, id, completed || undefined, model));
        if (completedMessages.has(id)) break;
        if (!info.finish || info.finish === "stop") completedMessages.add(id);
        send();
        break;
      }
      case "message.part.delta": {
        if (properties.field !== undefined && properties.field !== null && properties.field !== "text") break;
        const key = partKey(
          nonEmptyText(properties.sessionID) ? properties.sessionID : sessionID,
          properties.messageID,
          properties.partID,
        );
        const text = (partTexts.get(key) ?? "") + (typeof properties.delta === "string" ? properties.delta : "");
        partTexts.set(key, text);
        const pending = pendingParts.get(key);
        if (pending && (pending.part.type === "text" || pending.part.type === "reasoning")) {
          pending.part.text = text;
        }
        break;
      }
      case "message.part.updated": {
        const part = objectOf(properties.part);
        const sent = emitPart(part, sessionID, messageModels.get(part.messageID) ?? "");
        if (sent) sends.push(sent);
        break;
      }
      case "session.status": {
        const status = objectOf(properties.status).type;
        if (sessionStates.has(sessionID) && sessionStates.get(sessionID) === status) break;
        sessionStates.set(sessionID, status);
        if (status === "idle") sends.push(...releasePending(sessionID));
        send();
        break;
      }
      case "session.idle": {
        sends.push(...releasePending(sessionID));
        if (sessionStates.get(sessionID) === "idle") break;
        sessionStates.set(sessionID, "idle");
        send();
        break;
      }
      case "session.deleted": {
        sends.push(...releasePending(sessionID));
        const sent = send();
        sent.then(() => cleanupSession(sessionID));
        break;
      }
      case "permission.asked":
      case "permission.v2.asked": {
        if (properties.id !== undefined && properties.id !== null) {
          permissionRequests.set(properties.id, {
            tool: properties.tool,
            permission: properties.permission,
            sessionID,
          });
        }
        send();
        break;
      }
      case "permission.replied":
      case "permission.v2.replied": {
        const request = permissionRequests.get(properties.requestID);
        /** @type {Record<string, any> | undefined} */
        let changed;
        if (request) {
          if (properties.tool === undefined && request.tool !== undefined) {
            changed = { ...(changed ?? properties), tool: request.tool };
          }
          if (properties.permission === undefined && request.permission !== undefined) {
            changed = { ...(changed ?? properties), permission: request.permission };
          }
          permissionRequests.delete(properties.requestID);
        }
        send(changed);
        break;
      }
      case "session.diff": {
        const now = Date.now();
        const entries = Array.isArray(properties.diff) ? properties.diff : [];
        const kept = entries.filter((raw) => {
          const entry = objectOf(raw);
          const filePath = filePathOf(entry);
          if (!filePath) return false;
          const recent = recentFiles.get(filePath);
          if (recent && now - recent.time < wispenDiffEchoMs) return false;
          return (
            entry.before !== entry.after ||
            (typeof entry.additions === "number" && entry.additions !== 0) ||
            (typeof entry.deletions === "number" && entry.deletions !== 0)
          );
        });
        if (kept.length === 0) break;
        send({ ...properties, diff: kept });
        break;
      }
      default:
        send();
    }
    await Promise.all(sends);
  };

  const handlers = {
    /**
     * @param {any} hookInput
     * @param {any} output
     */
    "chat.message": async (hookInput, output) => {
      try {
        const messageID = objectOf(objectOf(output).message).id;
        if (messageID !== undefined && messageID !== null) {
          messageRoles.set(messageID, "user");
          messageSessions.set(messageID, sessionOf(hookInput));
        }
        await emit("chat.message", {
          session_id: sessionOf(hookInput),
          model: modelOf(hookInput),
          input: hookInput,
          output,
        });
      } catch (error) {
        // Wispen telemetry must never interrupt opencode execution.
        wispenDebug(client, "Wispen hook command failed", { error: errorText(error) });
      }
    },
    /**
     * @param {any} hookInput
     * @param {any} output
     */
    "command.execute.before": async (hookInput, output) => {
      try {
        const i = objectOf(hookInput);
        await emit("command.execute.before", {
          session_id: sessionOf(i),
          command_name: i.command,
          arguments: i.arguments,
          parts: objectOf(output).parts,
        });
      } catch (error) {
        wispenDebug(client, "Wispen hook command failed", { error: errorText(error) });
      }
    },
    /**
     * @param {any} hookInput
     * @param {any} output
     */
    "tool.execute.before": async (hookInput, output) => {
      try {
        const i = objectOf(hookInput);
        const sessionID = sessionOf(i);
        const args = deepCopy(objectOf(output).args ?? {});
        activeCalls.set(i.callID, { tool: i.tool, args, sessionID, start: Date.now() });
        const filePath = filePathOf(args);
        if (changesFiles(i.tool) && filePath) rememberFile(filePath, sessionID, i.callID);
        await emit("tool.execute.before", {
          session_id: sessionID,
          tool_name: i.tool,
          call_id: i.callID,
          tool_input: args,
        });
      } catch (error) {
        wispenDebug(client, "Wispen hook command failed", { error: errorText(error) });
      }
    },
    /**
     * @param {any} hookInput
     * @param {any} output
     */
    "tool.execute.after": async (hookInput, output) => {
      try {
        const i = objectOf(hookInput);
        const sessionID = sessionOf(i);
        const active = activeCalls.get(i.callID);
        const args = i.args ?? active?.args ?? {};
        const metadata = objectOf(objectOf(output).metadata);
        const exit = metadata.exit ?? metadata.exitCode ?? metadata.exit_code;
        const filePath = filePathOf(args);
        if (changesFiles(i.tool) && filePath) rememberFile(filePath, sessionID, i.callID);
        const deleted = exit === 0 ? deletedPaths(i.tool, args) : [];
        for (const p of deleted) rememberFile(p, sessionID, i.callID);
        /** @type {Record<string, unknown>} */
        const fields = { session_id: sessionID, tool_name: i.tool, call_id: i.callID };
        if (active) fields.duration_ms = Date.now() - active.start;
        fields.tool_input = args;
        fields.tool_response = output;
        fields.file_mutations = deleted.map((p) => ({ path: p, operation: "delete" }));
        activeCalls.delete(i.callID);
        completedCalls.set(i.callID, sessionID);
        await emit("tool.execute.after", fields);
      } catch (error) {
        wispenDebug(client, "Wispen hook command failed", { error: errorText(error) });
      }
    },
    /** @param {{ event?: any }} arg */
    event: async (arg) => {
      try {
        await onEvent(arg);
      } catch (error) {
        wispenDebug(client, "Wispen event queue failed", { error: errorText(error) });
      }
    },
    [cleanupSessionSymbol]: cleanupSession,
  };
  return handlers;
}

// ---- 2.x entry ----

/**
 * A map of at most `limit` entries; the oldest goes first and a rewritten
 * key moves to the newest place.
 */
class BoundedMap {
  /** @param {number} limit */
  constructor(limit) {
    this.limit = limit;
    /** @type {Map<string, any>} */
    this.map = new Map();
  }
  /** @param {string} key */
  get(key) {
    return this.map.get(key);
  }
  /** @param {string} key */
  has(key) {
    return this.map.has(key);
  }
  /**
   * @param {string} key
   * @param {any} value
   */
  set(key, value) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) {
      const oldest = this.map.keys().next().value;
      if (oldest === undefined) break;
      this.map.delete(oldest);
    }
  }
  /** @param {string} key */
  delete(key) {
    this.map.delete(key);
  }
  clear() {
    this.map.clear();
  }
}

/** @type {Set<any>} */
const liveInstances = new Set();

/**
 * @param {unknown} text
 * @returns {boolean}
 */
function looksLikeFolder(text) {
  return typeof text === "string" && /^(?:[/\\~]|[A-Za-z]:[/\\])/.test(text);
}

/**
 * @param {string} p
 * @returns {string}
 */
function withoutTrailingSlashes(p) {
  let out = p;
  while (out.length > 1 && out.endsWith("/")) out = out.slice(0, -1);
  return out;
}

/**
 * A folder in one comparable form: links resolved, drive letters lower-case
 * with forward slashes, no trailing slash.
 * @param {unknown} value
 * @returns {string}
 */
function normalizeFolder(value) {
  if (typeof value !== "string") return "";
  let text = value.trim();
  if (text === "") return "";
  if (text.startsWith("//") || text.startsWith("\\\\")) {
    const rest = text.slice(2).replace(/\\/g, "/");
    return "//" + withoutTrailingSlashes(path.posix.normalize(rest));
  }
  try {
    text = fs.realpathSync(text);
  } catch {
    // A folder that does not exist here is compared as written.
  }
  const drive = /^([A-Za-z]):[/\\]?(.*)$/.exec(text);
  if (drive) {
    const rest = path.posix.normalize("/" + drive[2].replace(/\\/g, "/"));
    return drive[1].toLowerCase() + ":" + (rest === "/" ? "/" : withoutTrailingSlashes(rest));
  }
  return withoutTrailingSlashes(path.posix.normalize(text));
}

/**
 * @param {Record<string, any>} o
 * @returns {string}
 */
function projectIDOf(o) {
  const location = objectOf(o.location);
  const info = objectOf(o.info);
  for (const candidate of [
    o.projectID,
    o.project_id,
    objectOf(o.project).id,
    o.project,
    location.projectID,
    objectOf(location.project).id,
    location.project,
    info.projectID,
    info.project_id,
    objectOf(info.project).id,
  ]) {
    if (nonEmptyText(candidate)) return candidate;
  }
  return "";
}

/**
 * @param {Record<string, any>} o
 * @returns {string}
 */
function folderOf(o) {
  const info = objectOf(o.info);
  for (const candidate of [
    objectOf(o.location).directory,
    looksLikeFolder(o.location) ? o.location : undefined,
    o.directory,
    o.cwd,
    objectOf(info.location).directory,
    info.directory,
    info.cwd,
  ]) {
    if (nonEmptyText(candidate)) return candidate;
  }
  return "";
}

/**
 * @param {Record<string, any>} o
 * @returns {string}
 */
function worktreeOf(o) {
  if (nonEmptyText(o.worktree)) return o.worktree;
  const info = objectOf(o.info);
  return nonEmptyText(info.worktree) ? info.worktree : "";
}

const moveTypes = new Set(["session.moved", "session.next.moved"]);

/**
 * @param {Record<string, any>} event
 * @returns {Record<string, any>}
 */
function dataOf(event) {
  return objectOf(event.data ?? event.properties);
}

/**
 * @param {Record<string, any>} event
 * @returns {string}
 */
function v2SessionOf(event) {
  const data = dataOf(event);
  const candidates = [data.sessionID, data.session_id, objectOf(data.session).id, objectOf(data.info).sessionID];
  if (["session.created", "session.moved", "session.next.moved", "session.deleted"].includes(event.type)) {
    candidates.push(objectOf(data.info).id, data.id);
  }
  for (const candidate of candidates) {
    if (nonEmptyText(candidate)) return candidate;
  }
  return "";
}

/**
 * Who an event belongs to: a project id and a folder, either may be empty.
 * @param {Record<string, any>} event
 * @returns {{ project: string, folder: string } | null}
 */
function ownerOf(event) {
  const data = dataOf(event);
  let source = data;
  let fromLocation = true;
  if (moveTypes.has(event.type)) {
    const destination = data.destination ?? data.to ?? data.target;
    if (destination !== undefined) source = objectOf(destination);
    fromLocation = false;
  }
  const location = fromLocation ? { location: event.location } : {};
  let project = projectIDOf(source) || projectIDOf(location);
  let folder = folderOf(source) || folderOf(location) || worktreeOf(source);
  if (!folder && looksLikeFolder(project)) {
    folder = project;
    project = "";
  }
  folder = normalizeFolder(folder);
  if (!project && !folder) return null;
  return { project, folder };
}

/**
 * The model a 2.x event names, as provider and model ids.
 * @param {Record<string, any>} data
 * @returns {{ providerID?: string, modelID?: string } | null}
 */
function v2ModelOf(data) {
  const info = objectOf(data.info);
  const model = data.model ?? info.model;
  if (typeof model === "string" && model !== "") {
    const slash = model.indexOf("/");
    if (slash > 0 && slash < model.length - 1) {
      return { providerID: model.slice(0, slash), modelID: model.slice(slash + 1) };
    }
    return { modelID: model };
  }
  const m = objectOf(model);
  const id = m.id ?? m.modelID;
  if (nonEmptyText(id)) return nonEmptyText(m.providerID) ? { providerID: m.providerID, modelID: id } : { modelID: id };
  for (const holder of [info, data]) {
    if (nonEmptyText(holder.modelID)) {
      return nonEmptyText(holder.providerID)
        ? { providerID: holder.providerID, modelID: holder.modelID }
        : { modelID: holder.modelID };
    }
  }
  return null;
}

/**
 * @param {any} ctx
 */
async function setup(ctx) {
  const location = objectOf(ctx?.location);
  const project = objectOf(location.project);
  const instance = {
    projectID: typeof location.project === "string" ? location.project : nonEmptyText(project.id) ? project.id : "",
    directory: normalizeFolder(location.directory),
    projectDirs: [normalizeFolder(project.directory), normalizeFolder(project.canonical)].filter((d) => d !== ""),
    handlers: WispenEndpointPlugin({
      project: location.project,
      directory: location.directory,
      worktree: project.canonical ?? project.directory ?? location.directory,
      client: ctx,
    }),
    models: new BoundedMap(wispenTableLimit),
    routes: new BoundedMap(wispenTableLimit),
    pending: new BoundedMap(wispenTableLimit),
    disposed: false,
  };
  liveInstances.add(instance);
  const handlers = instance.handlers;

  const peers = () => [...liveInstances].filter((other) => other !== instance && !other.disposed);
  /** @param {string} projectID */
  const liveWithProject = (projectID) =>
    [...liveInstances].filter((other) => !other.disposed && other.projectID === projectID).length;

  /**
   * @param {any} inst
   * @param {{ project: string, folder: string }} owner
   */
  const matches = (inst, owner) => {
    if (owner.project && inst.projectID && owner.project !== inst.projectID) return false;
    if (owner.folder) {
      if (inst.directory) return owner.folder === inst.directory;
      return inst.projectDirs.includes(owner.folder);
    }
    return owner.project !== "" && inst.projectID === owner.project && liveWithProject(owner.project) === 1;
  };
  /**
   * @param {any} inst
   * @param {{ project: string, folder: string }} owner
   */
  const ambiguous = (inst, owner) =>
    !owner.folder && owner.project !== "" && owner.project === inst.projectID && liveWithProject(owner.project) > 1;

  /**
   * Another instance's claim: the session is no longer this one's.
   * @param {any} inst
   * @param {string} sessionID
   */
  const releaseIn = (inst, sessionID) => {
    const route = inst.routes.get(sessionID);
    const owned = Boolean(route?.owned);
    if (route) inst.routes.set(sessionID, { ...route, owned: false });
    inst.models.delete(sessionID);
    inst.pending.delete(sessionID);
    if (owned) inst.handlers[cleanupSessionSymbol](sessionID);
  };

  /** @param {string} sessionID */
  const peerModel = (sessionID) => {
    for (const other of peers()) {
      const model = other.models.get(sessionID);
      if (model) return model;
    }
    return undefined;
  };

  /**
   * Translates a 2.x event into 1.x events and hands each to the handlers.
   * @param {Record<string, any>} event
   */
  const forward = async (event) => {
    const type = event.type;
    const data = dataOf(event);
    const sessionID = v2SessionOf(event);
    const time = typeof event.created === "number" ? event.created : Date.now();
    const model = objectOf(instance.models.get(sessionID));
    const modelIDs = {};
    if (model.providerID) modelIDs.providerID = model.providerID;
    if (model.modelID) modelIDs.modelID = model.modelID;
    const withSession = { ...data, sessionID: data.sessionID ?? sessionID };
    /** @type {{ type: string, properties: Record<string, any> }[]} */
    const out = [];
    switch (type) {
      case "session.created": {
        const { info: _info, ...rest } = data;
        out.push({
          type,
          properties: { ...withSession, info: { ...objectOf(data.info), ...rest, id: sessionID, ...modelIDs } },
        });
        break;
      }
      case "session.deleted":
      case "session.idle":
      case "session.status":
      case "permission.replied":
        out.push({ type, properties: withSession });
        break;
      case "permission.asked":
        out.push({ type, properties: { ...data, permission: data.action, patterns: data.resources } });
        break;
      case "session.execution.started":
        out.push({ type: "session.status", properties: { ...withSession, status: { type: "busy" } } });
        break;
      case "session.execution.failed":
        out.push({ type: "session.error", properties: { sessionID, error: data.error } });
        out.push({ type: "session.status", properties: { sessionID, status: { type: "idle" } } });
        break;
      case "session.execution.succeeded":
      case "session.execution.interrupted":
        out.push({ type: "session.status", properties: { sessionID, status: { type: "idle" } } });
        break;
      case "session.text.ended":
      case "session.reasoning.ended": {
        const messageID = data.assistantMessageID;
        const partType = type === "session.text.ended" ? "text" : "reasoning";
        out.push({
          type: "message.updated",
          properties: { sessionID, info: { id: messageID, role: "assistant", sessionID, ...modelIDs } },
        });
        out.push({
          type: "message.part.updated",
          properties: {
            sessionID,
            part: {
              id: `${messageID}:${partType}:${data.ordinal ?? 0}`,
              messageID,
              sessionID,
              type: partType,
              text: typeof data.text === "string" ? data.text : "",
              time: { start: time, end: time },
            },
          },
        });
        break;
      }
      case "session.step.ended":
        out.push({
          type: "message.updated",
          properties: {
            sessionID,
            info: {
              id: data.assistantMessageID ?? data.messageID,
              role: "assistant",
              sessionID,
              ...modelIDs,
              finish: data.finish,
              tokens: data.tokens,
              cost: data.cost,
              time: { completed: time },
            },
          },
        });
        break;
      default:
        break;
    }
    for (const translated of out) {
      try {
        await handlers.event({ event: translated });
      } catch (error) {
        wispenDebug(ctx, "Wispen V2 event failed", { error: errorText(error), type });
      }
    }
  };

  /**
   * Decides whether this instance forwards an event, and hands back a held
   * creation to replay first.
   * @param {Record<string, any>} event
   * @returns {{ forward: boolean, replay?: Record<string, any> }}
   */
  const route = (event) => {
    const type = event.type;
    const sessionID = v2SessionOf(event);
    if (!sessionID) return { forward: false };
    const data = dataOf(event);
    // The step is the one event that always names the model: OpenCode
    // repeats it on every step, so the session's model follows changes.
    if (["session.created", "session.model.selected", "session.step.started"].includes(type)) {
      const model = v2ModelOf(data);
      if (model) instance.models.set(sessionID, model);
    }
    const owner = ownerOf(event);
    const current = instance.routes.get(sessionID);
    if (moveTypes.has(type)) {
      if (!owner) {
        if (current) {
          instance.routes.set(sessionID, { ...current, owned: false });
          instance.models.delete(sessionID);
          if (current.owned) handlers[cleanupSessionSymbol](sessionID);
        }
        return { forward: false };
      }
      if (matches(instance, owner)) {
        if (!instance.models.has(sessionID)) {
          const model = peerModel(sessionID);
          if (model) instance.models.set(sessionID, model);
        }
        const held = instance.pending.get(sessionID);
        const replay = held && !current?.forwarded ? held : undefined;
        instance.pending.delete(sessionID);
        instance.routes.set(sessionID, {
          owned: true,
          locked: Boolean(current?.locked),
          forwarded: Boolean(current?.forwarded) || Boolean(replay),
        });
        return { forward: false, replay };
      }
      if (current?.owned) {
        const model = instance.models.get(sessionID);
        for (const other of peers()) {
          if (model && matches(other, owner)) other.models.set(sessionID, model);
        }
      }
      instance.routes.set(sessionID, { ...(current ?? {}), owned: false });
      instance.models.delete(sessionID);
      instance.pending.delete(sessionID);
      if (current?.owned) handlers[cleanupSessionSymbol](sessionID);
      return { forward: false };
    }
    if (type === "session.created") {
      if (!owner) return { forward: false };
      const isMatch = matches(instance, owner);
      const isAmbiguous = ambiguous(instance, owner);
      if (current?.locked) {
        if ((current.owned || isMatch || isAmbiguous) && !current.forwarded) {
          instance.routes.set(sessionID, { ...current, forwarded: true });
          return { forward: true };
        }
        return { forward: false };
      }
      if (current?.owned && isMatch && current.forwarded) return { forward: false };
      if (isMatch) {
        instance.routes.set(sessionID, { owned: true, locked: false, forwarded: true });
        return { forward: true };
      }
      instance.models.delete(sessionID);
      if (isAmbiguous) instance.pending.set(sessionID, event);
      return { forward: false };
    }
    if (type === "session.deleted" && !current) {
      return { forward: Boolean(owner && matches(instance, owner)) };
    }
    return { forward: Boolean(current?.owned) };
  };

  /**
   * A direct hook names its session: this instance owns it from now on.
   * @param {unknown} sessionID
   */
  const claim = async (sessionID) => {
    if (!nonEmptyText(sessionID)) return;
    const current = instance.routes.get(sessionID);
    if (!instance.models.has(sessionID)) {
      const model = peerModel(sessionID);
      if (model) instance.models.set(sessionID, model);
    }
    const held = instance.pending.get(sessionID);
    const replay = held && !current?.forwarded ? held : undefined;
    instance.pending.delete(sessionID);
    instance.routes.set(sessionID, {
      owned: true,
      locked: true,
      forwarded: Boolean(current?.forwarded) || Boolean(replay),
    });
    for (const other of peers()) releaseIn(other, sessionID);
    if (replay) await forward(replay);
  };

  /** @param {string} sessionID */
  const sessionModelIDs = (sessionID) => {
    const model = objectOf(instance.models.get(sessionID));
    /** @type {Record<string, string>} */
    const out = {};
    if (model.providerID) out.providerID = model.providerID;
    if (model.modelID) out.modelID = model.modelID;
    return out;
  };

  /** @type {unknown[]} */
  const registrations = [];
  /** @type {string[]} */
  const registered = [];
  /**
   * @param {any} domain
   * @param {string} name
   * @param {(event: any, extra: any) => Promise<void>} callback
   */
  const register = (domain, name, callback) => {
    if (typeof domain?.hook !== "function") {
      wispenDebug(ctx, "Wispen V2 hook API unavailable", { hook: name });
      return;
    }
    try {
      const registration = domain.hook(name, async (/** @type {any} */ event, /** @type {any} */ extra) => {
        try {
          await callback(event, extra);
        } catch (error) {
          wispenDebug(ctx, "Wispen V2 hook failed", { hook: name, error: errorText(error) });
        }
        return undefined;
      });
      registrations.push(registration);
      registered.push(name);
    } catch (error) {
      wispenDebug(ctx, "Wispen V2 hook registration failed", { hook: name, error: errorText(error) });
    }
  };

  register(ctx?.session, "prompt", async (event) => {
    const e = objectOf(event);
    const sessionID = sessionOf(e);
    await claim(sessionID);
    const prompt = objectOf(e.prompt);
    const text = typeof e.prompt === "string" ? e.prompt : e.text ?? prompt.text;
    /** @type {Record<string, unknown>[]} */
    const parts = [];
    if (typeof text === "string" && text !== "") parts.push({ type: "text", text });
    const files = e.files ?? prompt.files;
    for (const raw of Array.isArray(files) ? files : []) {
      const file = objectOf(raw);
      parts.push({ type: "file", filename: file.name ?? file.filename ?? file.url, url: file.url });
    }
    const agents = e.agents ?? prompt.agents;
    for (const raw of Array.isArray(agents) ? agents : []) {
      parts.push({ type: "agent", name: objectOf(raw).name });
    }
    const messageID = e.messageID ?? e.id;
    await handlers["chat.message"](
      { sessionID, messageID, ...sessionModelIDs(sessionID) },
      { message: { id: messageID }, parts },
    );
  });

  register(ctx?.tool, "execute.before", async (event) => {
    const call = objectOf(event);
    const sessionID = sessionOf(call);
    await claim(sessionID);
    await handlers["tool.execute.before"](
      { sessionID, tool: call.tool, callID: call.id ?? call.callID },
      { args: deepCopy(call.input ?? {}) },
    );
  });

  register(ctx?.tool, "execute.after", async (event, extra) => {
    const call = objectOf(event);
    const sessionID = sessionOf(call);
    await claim(sessionID);
    const callID = call.id ?? call.callID;
    const result = objectOf(call.result ?? extra);
    if (call.status === "completed") {
      const output = result.output;
      let text;
      if (typeof output === "string") {
        text = output;
      } else if (typeof objectOf(output).output === "string") {
        text = objectOf(output).output;
      } else if (Array.isArray(result.content)) {
        text = result.content
          .filter((/** @type {any} */ item) => objectOf(item).type === "text" && typeof item.text === "string")
          .map((/** @type {any} */ item) => item.text)
          .join("\n");
      }
      const metadata = deepCopy(objectOf(result.metadata));
      const exit = objectOf(output).exit;
      if (metadata.exit === undefined && typeof exit === "number") metadata.exit = exit;
      await handlers["tool.execute.after"](
        { sessionID, tool: call.tool, callID, args: call.input },
        { output: text, metadata },
      );
      return;
    }
    const now = Date.now();
    const error = call.error ?? result.error;
    const message =
      nonEmptyText(objectOf(error).message) ? error.message : nonEmptyText(error) ? error : "tool failed";
    await handlers.event({
      event: {
        type: "message.part.updated",
        properties: {
          part: {
            id: `${call.messageID}:tool:${callID}`,
            messageID: call.messageID,
            sessionID,
            callID,
            type: "tool",
            tool: call.tool,
            state: { status: "error", input: call.input, error: message, time: { start: now, end: now } },
          },
        },
      },
    });
  });

  /** @type {any} */
  let iterator;
  /** @type {Promise<void>} */
  let consumer = Promise.resolve();
  const hasSubscription = typeof ctx?.event?.subscribe === "function";
  if (hasSubscription) {
    try {
      const subscription = await ctx.event.subscribe();
      const iterable = subscription?.stream ?? subscription;
      if (iterable && typeof iterable[Symbol.asyncIterator] === "function") {
        iterator = iterable[Symbol.asyncIterator]();
        consumer = (async () => {
          while (!instance.disposed) {
            const next = await iterator.next();
            if (next.done || instance.disposed) break;
            const event = objectOf(next.value);
            try {
              const decision = route(event);
              if (decision.replay) await forward(decision.replay);
              if (decision.forward) await forward(event);
              if (event.type === "session.deleted") {
                const sessionID = v2SessionOf(event);
                instance.routes.delete(sessionID);
                instance.models.delete(sessionID);
                instance.pending.delete(sessionID);
              }
            } catch (error) {
              wispenDebug(ctx, "Wispen V2 event routing failed", { error: errorText(error) });
            }
          }
        })().catch((error) => {
          wispenDebug(ctx, "Wispen V2 event subscription failed", { error: errorText(error) });
        });
      }
    } catch (error) {
      wispenDebug(ctx, "Wispen V2 event subscription failed", { error: errorText(error) });
    }
  }

  wispenDebug(ctx, "Wispen V2 setup complete", {
    opencode: ctx?.app?.version,
    hooks: registered,
    events: hasSubscription,
  });

  return async () => {
    instance.disposed = true;
    liveInstances.delete(instance);
    try {
      await iterator?.return?.();
    } catch {
      // The subscription is gone either way.
    }
    for (const registration of registrations) {
      try {
        if (typeof registration === "function") registration();
        else /** @type {any} */ (registration)?.dispose?.();
      } catch {
        // Disposal errors are of no interest.
      }
    }
    await consumer;
    instance.models.clear();
    instance.routes.clear();
    instance.pending.clear();
  };
}

// OpenCode 2.x reads the default export's `setup` and calls it once per
// location with a context; OpenCode 1.x reads `server` (or calls the
// plug-in function itself) and uses the hook object it returns. Both paths
// end in the same handlers, so both send the same payloads.
export default {
  id: pluginID,
  server: WispenEndpointPlugin,
  setup,
};
