// The Wispen dashboard's one script, shared by every page. The page is
// picked by the body's data-page attribute. Every text that comes from the
// runtime log is put into the page as text (textContent or text nodes),
// never as markup; the page's policy allows no inline script and no eval.
// A bidirectional embedding, override or isolate in such a text (which
// would show `curl ... | sh` reversed) is shown as a visible mark instead.
"use strict";

(function () {
  const PAGE = document.body.dataset.page || "";
  const NAV_KEY = "wispen.dashboard.navCollapsed";
  const LENS_KEY = "wispen.dashboard.lenses";
  const NAV = [
    { group: "Overview", links: [["findings.html", "Findings", "findings"]] },
    {
      group: "Analytics",
      links: [
        ["tokens.html", "Token Usage", "tokens"],
        ["overview.html", "Agent Activity", "overview"],
        ["memory.html", "Memory", "memory"],
      ],
    },
    {
      group: "Observe",
      links: [
        ["inventory.html", "Agent Inventory", "inventory"],
        ["index.html", "Agent Activity Sessions", "sessions"],
      ],
    },
    { group: "Control", links: [["detections.html", "Detections", "detections"]] },
  ];
  // The event query parameters a page keeps in its URL.
  const EVENT_KEYS = [
    "q", "harness", "model", "action", "severity", "category", "repository", "session", "file",
    "command", "mcp", "approval", "decision", "policy", "wazuh_level", "since", "session_state",
    "limit", "review",
  ];
  const PRESETS = [
    ["all", "All", {}],
    ["destructive", "Destructive", { q: "destructive" }],
    ["review", "Needs review", { review: "true" }],
    ["high-risk", "High risk", { severity: "high" }],
    ["commands", "Commands", { action: "command.executed" }],
    ["writes", "Writes", { action: "file.created,file.modified,file.deleted" }],
    ["mcp", "MCP", { category: "mcp" }],
    ["files", "Files", { category: "file" }],
    ["approvals", "Approvals", { category: "approval" }],
    ["failures", "Failures", { action: "tool.failed" }],
    ["high", "High", { severity: "high" }],
  ];
  const RANGES = [
    ["24h", "Last 24 hours", 24 * 3600 * 1000],
    ["7d", "Last 7 days", 7 * 24 * 3600 * 1000],
    ["30d", "Last 30 days", 30 * 24 * 3600 * 1000],
    ["all", "All time", 0],
  ];
  // The runtimes whose logos the server has, by harness name: set by
  // /runtime-logos.js, which the server writes from its runtime catalogue.
  const KNOWN_LOGOS = new Set(Array.isArray(window.WISPEN_RUNTIME_LOGOS) ? window.WISPEN_RUNTIME_LOGOS : []);

  // ---- Small helpers ----

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      // A browser without storage simply forgets.
    }
  }

  // The bidirectional embeddings, overrides and isolates (U+202A to U+202E,
  // U+2066 to U+2069): each reorders the text after it on screen.
  const BIDI = /[\u202A-\u202E\u2066-\u2069]/g;
  const HAS_BIDI = /[\u202A-\u202E\u2066-\u2069]/;
  function bidiName(c) {
    return "U+" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0");
  }
  // `text` for a place that takes plain text only (an attribute, a chart
  // label): each bidirectional control written as a visible "⟦U+202E⟧".
  function bidiSafe(text) {
    return String(text).replace(BIDI, (c) => "\u27E6" + bidiName(c) + "\u27E7");
  }
  // `text` as nodes: text nodes, and for each bidirectional control a marked
  // "⟦U+202E⟧" in its place, so the text reads in the order it was written.
  function textNodes(text) {
    text = String(text);
    if (!HAS_BIDI.test(text)) return document.createTextNode(text);
    const out = document.createDocumentFragment();
    let from = 0;
    for (const m of text.matchAll(BIDI)) {
      if (m.index > from) out.append(document.createTextNode(text.slice(from, m.index)));
      const mark = document.createElement("span");
      mark.className = "bidi-mark";
      mark.title = "A bidirectional control character (" + bidiName(m[0]) + ") that would show the text reordered";
      mark.textContent = "\u27E6" + bidiName(m[0]) + "\u27E7";
      out.append(mark);
      from = m.index + m[0].length;
    }
    if (from < text.length) out.append(document.createTextNode(text.slice(from)));
    return out;
  }
  // Sets a node's text as textNodes gives it.
  function setText(node, text) {
    clear(node).append(textNodes(text));
  }

  // An element with attributes and children; strings become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === "class") node.className = value;
        else if (key === "text") node.append(textNodes(value));
        else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
        else if (key === "title" || key === "aria-label" || key === "alt") node.setAttribute(key, bidiSafe(value));
        else node.setAttribute(key, value === true ? "" : String(value));
      }
    }
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : textNodes(child));
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  const content = document.getElementById("content");
  const noticeBox = document.getElementById("notice");

  // A notice the user must read (a lens was closed) stays until it is
  // dismissed or the user does something else; the pages' refreshes clear
  // only their own notices.
  let stickyNotice = false;
  let noticeDismiss = null;
  function showNotice(text, kind, sticky) {
    if (!noticeBox) return;
    if (!text && stickyNotice && !sticky) return;
    stickyNotice = !!(text && sticky);
    setText(noticeBox, text || "");
    noticeBox.className = "notice" + (kind ? " " + kind : "");
    noticeBox.hidden = !text;
    if (!noticeDismiss) {
      noticeDismiss = el("button", { class: "notice-dismiss", id: "notice-dismiss", type: "button", title: "Dismiss this notice", "aria-label": "Dismiss this notice", text: "Dismiss" });
      noticeDismiss.addEventListener("click", (e) => {
        e.stopPropagation();
        dismissNotice();
      });
      noticeBox.after(noticeDismiss);
    }
    noticeDismiss.hidden = !stickyNotice;
  }
  function dismissNotice() {
    stickyNotice = false;
    showNotice("");
  }
  // The next user action ends a notice that waited to be read.
  for (const type of ["pointerdown", "keydown"]) {
    document.addEventListener(type, (e) => {
      if (stickyNotice && e.isTrusted && e.target !== noticeDismiss) dismissNotice();
    }, true);
  }

  function fmtNum(n) {
    if (n === undefined || n === null || n === "") return "0";
    const v = Number(n);
    if (!isFinite(v)) return String(n);
    return v.toLocaleString("en-US", { maximumFractionDigits: 2 });
  }

  function fmtTime(text) {
    if (!text) return "";
    const d = new Date(text);
    if (isNaN(d.getTime())) return String(text);
    return d.toLocaleString();
  }

  function sevBadge(sev, title) {
    if (!sev) return "";
    return el("span", Object.assign({ class: "sev " + String(sev).toLowerCase(), text: sev }, title ? { title } : {}));
  }

  // The ranks of the severities, as the server compares them: exact words.
  const SEVERITY_RANK = new Map([["info", 1], ["low", 2], ["medium", 3], ["high", 4], ["critical", 5]]);
  function severityRank(sev) {
    return SEVERITY_RANK.get(String(sev || "")) || 0;
  }

  // The highest severity of the findings that cite each event, by event id.
  function findingSeverities(findings) {
    const out = new Map();
    for (const f of findings || []) {
      for (const e of f.events || []) {
        const id = eventId(e);
        if (id && severityRank(f.severity) > severityRank(out.get(id))) out.set(id, f.severity);
      }
    }
    return out;
  }

  // A row's severity: its event's own, raised to that of the findings that
  // cite it, as the session list and the overview's cards count it.
  function rowSeverity(r, flagged) {
    const own = (r.event && r.event.severity) || "";
    const found = flagged ? flagged.get(eventId(r.event)) : "";
    return found && severityRank(found) > severityRank(own) ? found : own;
  }

  // Display names of the runtimes ("Claude Code" for claude_code), as the
  // answers name them in their harness_display_names members.
  const RUNTIME_NAMES = new Map();
  function learnRuntimeNames(answer) {
    const names = answer && answer.harness_display_names;
    if (!names || typeof names !== "object") return;
    for (const [id, display] of Object.entries(names)) if (typeof display === "string" && display) RUNTIME_NAMES.set(id, display);
  }

  // A runtime by its display name (the answer's `display`, else one learned
  // from an answer, else its harness name), its harness name as the title.
  function runtimeLabel(name, display) {
    if (!name) return "";
    const key = String(name).toLowerCase();
    const logo = KNOWN_LOGOS.has(key) ? key : "default";
    const shown = display || RUNTIME_NAMES.get(String(name)) || String(name);
    return el("span", { class: "runtime", title: String(name) }, el("img", { src: "/runtime-logos/" + logo + ".svg", alt: "" }), shown);
  }

  // The JSON answer of an API call; a failure carries the `error` of a JSON
  // error body, else the status code and text.
  async function getJSON(url) {
    const res = await fetch(url, { credentials: "same-origin", cache: "no-store" });
    const text = await res.text();
    if (!res.ok) {
      let message = "";
      try {
        const body = JSON.parse(text);
        if (body && typeof body.error === "string") message = body.error;
      } catch (e) {
        message = "";
      }
      throw new Error(message || (res.status + " " + res.statusText).trim());
    }
    const answer = JSON.parse(text);
    learnRuntimeNames(answer);
    return answer;
  }

  // Runs `load` now and every `period` ms. A periodic run is skipped while a
  // load is still running; `isCurrent` tells a load whether it is still the
  // newest, so only the newest load updates the page.
  function poll(load, period) {
    let running = 0;
    let seq = 0;
    async function run(forced) {
      if (!forced && running > 0) return;
      const mine = ++seq;
      running++;
      try {
        await load(() => mine === seq);
        if (mine === seq) showNotice("");
      } catch (e) {
        if (mine === seq) showNotice(e && e.message ? e.message : String(e));
      } finally {
        running--;
      }
    }
    run(true);
    window.setInterval(() => run(false), period);
    return () => run(true);
  }

  // `rowProps`, when given, gives each row's attributes.
  function table(columns, rows, emptyText, rowProps) {
    if (!rows || rows.length === 0) return el("div", { class: "empty", text: emptyText || "Nothing to show." });
    // A table wider than the page scrolls within its own box.
    return el("div", { class: "table-scroll" }, el(
      "table",
      null,
      el("thead", null, el("tr", null, columns.map((c) => el("th", { class: c.num ? "num" : null, text: c.label })))),
      el(
        "tbody",
        null,
        rows.map((row) =>
          el("tr", rowProps ? rowProps(row) : null, columns.map((c) => el("td", { class: c.num ? "num" : c.cls || null }, c.cell(row))))
        )
      )
    ));
  }

  function cards(items) {
    return el(
      "div",
      { class: "cards" },
      items.map(([label, value, note, id]) =>
        el(
          "div",
          { class: "card" },
          el("div", { class: "label", text: label }),
          el("div", { class: "value", text: fmtNum(value) }),
          note ? el("div", Object.assign({ class: "note", text: note }, id ? { id } : {})) : []
        )
      )
    );
  }

  // What a total cost leaves out: "+ 1,234 tokens of 2 unpriced models", or
  // nothing when every model was priced.
  function unpricedNote(totals, pricing) {
    const tokens = (totals || {}).unpriced_tokens || 0;
    if (!tokens) return "";
    const models = Array.isArray((pricing || {}).unpriced) ? pricing.unpriced.length : 0;
    return "+ " + fmtNum(tokens) + " tokens of " + models + " unpriced model" + (models === 1 ? "" : "s");
  }

  function panel(title, ...children) {
    return el("section", { class: "panel" }, el("h2", { text: title }), children);
  }

  // `label`, when given, gives the text shown for a name.
  function bars(counts, limit, label) {
    const list = Array.isArray(counts)
      ? counts.map((c) => [c.name, c.count])
      : Object.entries(counts || {});
    list.sort((a, b) => b[1] - a[1] || String(a[0]).localeCompare(String(b[0])));
    const top = list.slice(0, limit || 8);
    if (top.length === 0) return el("div", { class: "empty", text: "No data yet." });
    const max = Math.max(...top.map((x) => Number(x[1]) || 0), 1);
    return el(
      "div",
      { class: "bars" },
      top.map(([name, count]) => {
        const bar = el("div", { class: "bar" });
        bar.style.width = Math.max(2, Math.round(((Number(count) || 0) / max) * 100)) + "%";
        return el("div", { class: "bar-row" }, el("span", { class: "bar-name", title: String(name), text: (label && name ? label(name) : name) || "(none)" }), el("div", null, bar), el("span", { class: "num", text: fmtNum(count) }));
      })
    );
  }

  // The (redacted) text an assistant message carries.
  function outputText(ev) {
    const out = ev.gen_ai && ev.gen_ai.output;
    if (!out || !Array.isArray(out.messages)) return "";
    const parts = [];
    for (const m of out.messages) {
      for (const p of (m && Array.isArray(m.parts) ? m.parts : [])) {
        if (p && (p.type === "text" || !p.type) && typeof p.content === "string" && p.content.trim()) parts.push(p.content.trim());
      }
    }
    return parts.join(" ");
  }

  // A chart of values over time: one line of points per series on a time
  // axis (oldest left), with the largest value and the first and last times
  // marked. `series` is [{ name, points: [{ t: ms, v: number }] }].
  function timeChart(series, format) {
    const SVG = "http://www.w3.org/2000/svg";
    const svgEl = (tag, attrs, text) => {
      const n = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, String(v));
      if (text !== undefined) n.textContent = bidiSafe(text);
      return n;
    };
    const all = series.flatMap((s) => s.points);
    if (all.length === 0) return el("div", { class: "empty", text: "No data yet." });
    const W = 720, H = 220, L = 64, R = 16, T = 12, B = 36;
    let t0 = Math.min(...all.map((p) => p.t)), t1 = Math.max(...all.map((p) => p.t));
    if (t1 === t0) { t0 -= 1800000; t1 += 1800000; }
    const vmax = Math.max(...all.map((p) => p.v), 0) || 1;
    const x = (t) => L + ((t - t0) / (t1 - t0)) * (W - L - R);
    const y = (v) => T + (1 - v / vmax) * (H - T - B);
    const svg = svgEl("svg", { class: "chart", viewBox: "0 0 " + W + " " + H, role: "img", preserveAspectRatio: "none" });
    svg.append(svgEl("line", { class: "axis", x1: L, y1: H - B, x2: W - R, y2: H - B }));
    svg.append(svgEl("line", { class: "axis", x1: L, y1: T, x2: L, y2: H - B }));
    svg.append(svgEl("text", { class: "tick", x: L - 6, y: T + 10, "text-anchor": "end" }, format(vmax)));
    svg.append(svgEl("text", { class: "tick", x: L - 6, y: H - B, "text-anchor": "end" }, format(0)));
    const ticks = 4;
    for (let i = 0; i <= ticks; i++) {
      const t = t0 + ((t1 - t0) * i) / ticks;
      const label = new Date(t).toLocaleString("en-US", { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
      svg.append(svgEl("text", { class: "tick", x: x(t), y: H - B + 16, "text-anchor": i === 0 ? "start" : i === ticks ? "end" : "middle" }, label));
    }
    series.forEach((s, k) => {
      const pts = s.points.slice().sort((a, b) => a.t - b.t);
      const g = svgEl("g", { class: "series series-" + k, "data-series": s.name });
      g.append(svgEl("polyline", { points: pts.map((p) => x(p.t).toFixed(1) + "," + y(p.v).toFixed(1)).join(" ") }));
      for (const p of pts) {
        const c = svgEl("circle", { class: "point", cx: x(p.t).toFixed(1), cy: y(p.v).toFixed(1), r: 3 });
        c.append(svgEl("title", null, s.name + " " + fmtTime(new Date(p.t).toISOString()) + ": " + format(p.v)));
        g.append(c);
      }
      svg.append(g);
    });
    const legend = el("div", { class: "legend" }, series.map((s, k) => el("span", { class: "legend-item series-" + k, text: s.name })));
    return el("div", { class: "chart-box" }, svg, legend);
  }

  // An object as a readable list: one row per value, nested objects by
  // their dotted path, lists as their items joined, keys in plain words.
  function kvList(obj) {
    const rows = [];
    const walk = (value, path) => {
      if (value && typeof value === "object" && !Array.isArray(value)) {
        const keys = Object.keys(value);
        if (keys.length === 0 && path) rows.push([path, "none"]);
        for (const k of keys) walk(value[k], path ? path + " · " + k : k);
        return;
      }
      let text;
      if (Array.isArray(value)) text = value.length ? value.map((v) => (v && typeof v === "object" ? JSON.stringify(v) : String(v))).join(", ") : "none";
      else if (value === null || value === undefined || value === "") text = "—";
      else if (typeof value === "boolean") text = value ? "yes" : "no";
      else text = typeof value === "number" ? fmtNum(value) : String(value);
      rows.push([path, text]);
    };
    walk(obj || {}, "");
    if (rows.length === 0) return el("div", { class: "empty", text: "Nothing to show." });
    return el("dl", { class: "kv" }, rows.map(([k, v]) => [el("dt", { text: k.replace(/_/g, " ") }), el("dd", { text: v })]));
  }

  // Counts of records per hour, by the start of each hour.
  function perHour(records) {
    const counts = new Map();
    for (const r of records) {
      const text = (r.event && r.event.timestamp) || r.parsed_timestamp;
      const t = Date.parse(text || "");
      if (!isFinite(t)) continue;
      const hour = Math.floor(t / 3600000) * 3600000;
      counts.set(hour, (counts.get(hour) || 0) + 1);
    }
    return [...counts.entries()].map(([t, v]) => ({ t: t, v: v }));
  }

  // A short description of one event: what it was about.
  function describe(ev) {
    if (!ev) return "";
    if (ev.prompt && ev.prompt.text) return ev.prompt.text;
    const said = outputText(ev);
    if (said) return said;
    if (ev.command && ev.command.command) return ev.command.command;
    if (ev.file && ev.file.path) return (ev.file.operation ? ev.file.operation + " " : "") + ev.file.path;
    if (ev.mcp && (ev.mcp.server || ev.mcp.tool)) return [ev.mcp.server, ev.mcp.tool].filter(Boolean).join(" / ");
    if (ev.tool && ev.tool.name) return ev.tool.name;
    if (ev.approval && ev.approval.decision) return "approval " + ev.approval.decision;
    if (ev.message) return typeof ev.message === "string" ? ev.message : JSON.stringify(ev.message);
    if (ev.summary) return typeof ev.summary === "string" ? ev.summary : JSON.stringify(ev.summary);
    return "";
  }

  // With `flagged` (findingSeverities), a row cited by a finding shows
  // the finding's severity when it is higher than its event's own.
  function eventColumns(flagged) {
    return [
      { label: "Time", cell: (r) => fmtTime((r.event && r.event.timestamp) || r.parsed_timestamp) },
      {
        label: "Action",
        cell: (r) => {
          const action = (r.event && r.event.event && r.event.event.action) || "";
          const channels = r.event && r.event.raw && typeof r.event.raw.channels === "string" ? r.event.raw.channels : "";
          return channels ? el("div", null, action, el("div", { class: "sub", text: channels })) : action;
        },
      },
      { label: "Runtime", cell: (r) => runtimeLabel(r.event && r.event.harness && r.event.harness.name) },
      { label: "Detail", cls: "clip", cell: (r) => el("span", { title: describe(r.event), text: describe(r.event) }) },
      {
        label: "Severity",
        cell: (r) => {
          const sev = rowSeverity(r, flagged);
          const own = (r.event && r.event.severity) || "";
          return sevBadge(sev, sev !== own ? "Raised by a finding; the event's own severity is " + (own || "none") : "");
        },
      },
    ];
  }

  // The actions a session reads as: prompts, tool calls, commands, files,
  // replies.
  function isPrimaryAction(action) {
    return action === "prompt.submitted" || action === "tool.invoked" || action === "tool.completed" ||
      action === "tool.failed" || action === "command.executed" || action === "mcp.tool_invoked" ||
      action.startsWith("file.") || action === "agent.message" || action === "agent.response" ||
      action.startsWith("approval.") || action === "policy.blocked";
  }

  // Whether a session's row is telemetry housekeeping: a record of the
  // telemetry channel alone (OTLP) that is none of the session's actions,
  // or a telemetry.* record of any channel.
  function isTelemetryRow(r) {
    const e = r.event || {};
    const action = (e.event && e.event.action) || "";
    if (action.startsWith("telemetry.")) return true;
    const method = (e.harness && e.harness.collection_method) || "";
    const folded = e.raw && typeof e.raw.channels === "string" && e.raw.channels !== "";
    return method === "otlp" && !folded && !isPrimaryAction(action);
  }

  // "1m 05s" for a span of milliseconds.
  function fmtElapsed(ms) {
    if (!isFinite(ms) || ms < 0) return "";
    const total = Math.floor(ms / 1000);
    const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), sec = total % 60;
    const pad = (n) => String(n).padStart(2, "0");
    if (h > 0) return "+" + h + "h " + pad(m) + "m " + pad(sec) + "s";
    if (m > 0) return "+" + m + "m " + pad(sec) + "s";
    return "+" + sec + "s";
  }

  // The clock time of each row ("14:03:09"), the date too where it changes
  // from the row before; and the time since the session's first row.
  function sessionTimes(rows) {
    const at = rows.map((r) => Date.parse((r.event && r.event.timestamp) || r.parsed_timestamp || ""));
    const known = at.filter((t) => isFinite(t));
    const start = known.length ? Math.min(...known) : NaN;
    let lastDay = "";
    return at.map((t) => {
      if (!isFinite(t)) return { clock: "", elapsed: "", t: NaN };
      const d = new Date(t);
      const day = d.toLocaleDateString();
      const clock = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
      const text = day !== lastDay ? day + " " + clock : clock;
      lastDay = day;
      return { clock: text, elapsed: fmtElapsed(t - start), t: t };
    });
  }

  // A strip from the session's first row to its last, a mark per row shown
  // (its kind as its class), the first and last times and the length below.
  function sessionAxis(rows, times) {
    const known = times.filter((x) => isFinite(x.t));
    if (known.length === 0) return el("div", { id: "session-axis", class: "axis-strip empty" });
    const t0 = Math.min(...known.map((x) => x.t)), t1 = Math.max(...known.map((x) => x.t));
    const track = el("div", { class: "axis-track" });
    rows.forEach((r, i) => {
      const t = times[i].t;
      if (!isFinite(t)) return;
      const action = (r.event && r.event.event && r.event.event.action) || "";
      const kind = action === "prompt.submitted" ? "prompt" : action === "agent.message" || action === "agent.response" ? "reply" : isPrimaryAction(action) ? "call" : "other";
      const mark = el("span", { class: "axis-mark " + kind, title: times[i].clock + " " + action });
      mark.style.left = (t1 > t0 ? ((t - t0) / (t1 - t0)) * 100 : 0).toFixed(2) + "%";
      track.append(mark);
    });
    const fmtClock = (t) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
    return el(
      "div",
      { id: "session-axis", class: "axis-strip" },
      track,
      el("div", { class: "axis-labels" }, el("span", { text: fmtClock(t0) }), el("span", { class: "sub", text: fmtElapsed(t1 - t0).replace("+", "") }), el("span", { text: fmtClock(t1) }))
    );
  }

  function sessionLink(id, text) {
    return el("a", { href: "session.html?id=" + encodeURIComponent(id), text: text || id });
  }

  // The id an event record carries, or "".
  function eventId(ev) {
    return ev && ev.event && ev.event.id ? String(ev.event.id) : "";
  }

  // The anchor of an event's row on its session page.
  function eventAnchor(eventId) {
    return "ev-" + String(eventId);
  }

  // Links to the events a finding cites, each on its session's page.
  function citedLinks(f) {
    const sid = f.session_id || "";
    const cited = (f.events || []).filter((e) => e && (sid || eventId(e)));
    if (cited.length === 0) return "";
    return el(
      "span",
      { class: "cited" },
      cited.map((e, i) => {
        const eid = eventId(e);
        const label = (e.event && e.event.action) || "event " + (i + 1);
        const text = describe(e);
        const anchor = eid ? "#" + eventAnchor(eid) : "";
        const href = sid ? "session.html?id=" + encodeURIComponent(sid) + anchor : anchor;
        return el("a", { class: "cited-event", href: href, title: text || label, "data-event": eid, text: label });
      })
    );
  }

  // The earliest timestamp among the events a finding cites.
  function findingTime(f) {
    let first = "";
    let at = NaN;
    for (const e of f.events || []) {
      const t = e && e.timestamp ? new Date(e.timestamp).getTime() : NaN;
      if (!isNaN(t) && (isNaN(at) || t < at)) {
        at = t;
        first = e.timestamp;
      }
    }
    return first;
  }

  function findingRule(f) {
    return el("div", null, el("div", { text: f.title || f.rule_id || "" }), el("div", { class: "sub mono", text: f.rule_id || "" }));
  }

  // ---- Navigation ----

  function buildNav() {
    const nav = document.getElementById("nav");
    if (!nav) return;
    const collapsed = storageGet(NAV_KEY) === "1";
    document.body.classList.toggle("nav-collapsed", collapsed);
    const toggle = el("button", {
      class: "nav-toggle",
      id: "nav-toggle",
      type: "button",
      title: "Collapse or expand the navigation",
      "aria-expanded": collapsed ? "false" : "true",
      text: collapsed ? "»" : "«",
    });
    toggle.addEventListener("click", () => {
      const now = !document.body.classList.contains("nav-collapsed");
      document.body.classList.toggle("nav-collapsed", now);
      storageSet(NAV_KEY, now ? "1" : "0");
      toggle.textContent = now ? "»" : "«";
      toggle.setAttribute("aria-expanded", now ? "false" : "true");
    });
    nav.append(el("div", { class: "brand" }, el("a", { href: "index.html" }, el("img", { src: "/logo.svg", alt: "Wispen" })), toggle));
    // Below 700 px the navigation is closed and a menu button opens it over
    // the page; a link, the button again or Escape closes it.
    const menu = el("button", { class: "menu-button", id: "nav-menu", type: "button", "aria-controls": "nav", "aria-expanded": "false", text: "☰ Menu" });
    const setOpen = (open) => {
      document.body.classList.toggle("nav-open", open);
      menu.setAttribute("aria-expanded", open ? "true" : "false");
    };
    menu.addEventListener("click", (e) => {
      e.stopPropagation();
      setOpen(!document.body.classList.contains("nav-open"));
    });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape") setOpen(false);
    });
    document.addEventListener("click", (e) => {
      if (document.body.classList.contains("nav-open") && !nav.contains(e.target)) setOpen(false);
    });
    const main = document.querySelector(".main");
    if (main) main.prepend(menu);
    const current = PAGE === "session-detail" ? "sessions" : PAGE === "inventory-hooks" ? "inventory" : PAGE;
    for (const group of NAV) {
      const links = el(
        "div",
        { class: "nav-links" },
        group.links.map(([href, label, page]) => el("a", { href: href, class: page === current ? "active" : null, text: label }))
      );
      const box = el("div", { class: "nav-group", "data-group": group.group });
      const head = el("button", { class: "nav-group-head", type: "button", "aria-expanded": "true" }, el("span", { text: group.group }), el("span", { text: "▾" }));
      head.addEventListener("click", () => {
        const closed = box.classList.toggle("closed");
        head.setAttribute("aria-expanded", closed ? "false" : "true");
      });
      box.append(head, links);
      nav.append(box);
    }
  }

  async function loadStatusLine() {
    const line = document.getElementById("status-line");
    if (!line) return;
    try {
      const st = await getJSON("/api/status");
      const parts = [];
      if (st.log_path) parts.push("Runtime log: " + st.log_path);
      if (st.version) parts.push("Wispen " + st.version);
      if (st.runtime_log && st.runtime_log.warning) parts.push(st.runtime_log.warning);
      setText(line, parts.join(" · "));
    } catch (e) {
      setText(line, "Status unavailable: " + e.message);
    }
  }

  // ---- Filters kept in the page URL ----

  function pageParams() {
    return new URLSearchParams(window.location.search);
  }

  function setPageParams(params) {
    const text = params.toString();
    window.history.replaceState(null, "", window.location.pathname + (text ? "?" + text : ""));
  }

  // The API query of the sessions and overview pages from the page URL.
  function eventQuery(defaults) {
    const page = pageParams();
    const out = new URLSearchParams();
    for (const key of EVENT_KEYS) {
      if (page.has(key)) {
        const v = page.get(key);
        if (v !== "") out.set(key, v);
      } else if (defaults[key] !== undefined) {
        out.set(key, defaults[key]);
      }
    }
    if (!page.has("since")) {
      const range = page.get("range") || defaults.range || "all";
      const r = RANGES.find((x) => x[0] === range);
      if (r && r[2] > 0) out.set("since", new Date(Date.now() - r[2]).toISOString());
    }
    return out;
  }

  // What an API query of eventQuery leaves out, for a card that counts
  // through it: "in captured sessions, last 30 days", "filtered"; empty
  // for the whole log.
  function scopeNote(params, defaults) {
    const parts = [];
    const state = params.get("session_state") || "";
    if (state) parts.push("in " + state + " sessions");
    const page = pageParams();
    if (page.get("since")) {
      parts.push("since " + fmtTime(page.get("since")));
    } else if (params.get("since")) {
      const r = RANGES.find((x) => x[0] === (page.get("range") || defaults.range || ""));
      if (r) parts.push(r[1].toLowerCase());
    }
    if ([...params.entries()].some(([k, v]) => v && !["limit", "since", "session_state"].includes(k))) parts.push("filtered");
    return parts.join(", ");
  }

  function filterBar(defaults, fields, reload) {
    const page = pageParams();
    const form = el("form", { class: "filters", id: "filters" });
    const inputs = {};
    for (const [key, label, options] of fields) {
      let input;
      const value = page.has(key) ? page.get(key) : defaults[key] || "";
      if (options) {
        input = el("select", { name: key, id: "filter-" + key }, options.map(([v, text]) => el("option", { value: v, text: text })));
        input.value = value;
      } else {
        input = el("input", { name: key, id: "filter-" + key, type: "search", placeholder: label });
        input.value = value;
      }
      inputs[key] = input;
      form.append(el("label", null, label, input));
    }
    form.append(el("button", { class: "primary", type: "submit", text: "Apply" }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const params = pageParams();
      params.delete("preset");
      for (const [key, input] of Object.entries(inputs)) params.set(key, input.value);
      setPageParams(params);
      markPreset();
      reload();
    });
    for (const input of Object.values(inputs)) {
      if (input.tagName === "SELECT") input.addEventListener("change", () => form.requestSubmit());
    }
    const presets = el("div", { class: "presets", id: "presets" });
    function markPreset() {
      const active = pageParams().get("preset") || "";
      for (const b of presets.querySelectorAll("button")) b.classList.toggle("active", b.dataset.preset === active);
    }
    for (const [name, label, values] of PRESETS) {
      const b = el("button", { type: "button", "data-preset": name, text: label });
      b.addEventListener("click", () => {
        const params = new URLSearchParams();
        const keep = pageParams().get("range");
        if (keep) params.set("range", keep);
        if (pageParams().has("session_state")) params.set("session_state", pageParams().get("session_state"));
        for (const [k, v] of Object.entries(values)) params.set(k, v);
        params.set("limit", "500");
        params.set("preset", name);
        setPageParams(params);
        for (const [key, input] of Object.entries(inputs)) input.value = params.has(key) ? params.get(key) : defaults[key] || "";
        markPreset();
        reload();
      });
      presets.append(b);
    }
    markPreset();
    return el("div", null, form, presets);
  }

  const SEVERITIES = [["", "Any severity"], ["info", "info"], ["low", "low"], ["medium", "medium"], ["high", "high"], ["critical", "critical"]];
  const RANGE_OPTIONS = RANGES.map(([v, text]) => [v, text]);

  // ---- Pages ----

  // The most rows one sessions request returns.
  const MAX_SESSION_ROWS = 2000;

  function sessionsPage() {
    const defaults = { limit: "500", session_state: "captured", range: "30d" };
    const summaryBox = el("div", { id: "summary" });
    const rowsBox = el("div", { id: "sessions" });
    let reload = () => {};
    content.append(
      filterBar(
        defaults,
        [
          ["q", "Search"],
          ["harness", "Runtime"],
          ["repository", "Repository"],
          ["severity", "Severity", SEVERITIES],
          ["session_state", "Sessions", [["captured", "Captured"], ["recurring", "Recurring"], ["empty", "Empty"], ["", "All"]]],
          ["range", "Range", RANGE_OPTIONS],
        ],
        () => reload()
      ),
      summaryBox,
      panel("Sessions", rowsBox)
    );
    const hiddenBox = el("div", { id: "hidden-sessions", class: "sub" });
    rowsBox.before(hiddenBox);
    // Sessions past the page's row limit: how many, and a way to see them.
    const unshownBox = el("div", { id: "unshown-sessions", class: "sub" });
    rowsBox.after(unshownBox);
    reload = poll(async (isCurrent) => {
      const params = eventQuery(defaults);
      const q = params.toString();
      // The same window without the filters, to say how many sessions the
      // filters hide.
      const whole = new URLSearchParams();
      for (const k of ["since", "until"]) if (params.get(k)) whole.set(k, params.get(k));
      whole.set("limit", "1");
      whole.set("session_state", "");
      const filtered = [...params.entries()].some(([k, v]) => !["limit", "since", "until", "range", "preset"].includes(k) && v);
      const [summary, sessions, all] = await Promise.all([
        getJSON("/api/summary?" + q),
        getJSON("/api/sessions?" + q),
        filtered ? getJSON("/api/sessions?" + whole.toString()) : Promise.resolve(null),
      ]);
      if (!isCurrent()) return;
      const hidden = all ? Math.max(0, (all.total_sessions || 0) - (sessions.total_sessions || 0)) : 0;
      // The landing page never opens empty while sessions exist: when only
      // the default session filter hides them all, every session is shown.
      const page = pageParams();
      if ((sessions.total_sessions || 0) === 0 && hidden > 0 && !page.has("session_state") &&
          ![...page.keys()].some((k) => !["range", "limit"].includes(k) && page.get(k))) {
        page.set("session_state", "");
        setPageParams(page);
        const select = document.getElementById("filter-session_state");
        if (select) select.value = "";
        showNotice("No " + defaults.session_state + " sessions in this range: sessions of every kind are shown.", "info", true);
        reload();
        return;
      }
      clear(hiddenBox);
      if (hidden > 0) {
        const showAll = el("button", { type: "button", id: "show-all-sessions", text: "Show all" });
        showAll.addEventListener("click", () => {
          const p = new URLSearchParams();
          const range = pageParams().get("range");
          if (range) p.set("range", range);
          p.set("session_state", "");
          setPageParams(p);
          for (const f of document.querySelectorAll("#filters input, #filters select")) {
            if (f.name === "range") continue;
            f.value = "";
          }
          reload();
        });
        hiddenBox.append(fmtNum(hidden) + (hidden === 1 ? " session is" : " sessions are") + " hidden by these filters. ", showAll);
      }
      clear(summaryBox).append(
        cards([
          ["Events", summary.total_events, scopeNote(params, defaults), "events-scope"],
          ["Sessions", sessions.total_sessions],
          ["Prompts", summary.prompt_events],
          ["Commands", summary.command_events],
          ["Needs review", sessions.review_sessions],
          ["High severity", sessions.high_severity_sessions],
        ])
      );
      clear(rowsBox).append(
        table(
          [
            {
              label: "Session",
              cls: "clip",
              cell: (s) => el("div", null, sessionLink(s.id, s.original_prompt || s.id), el("div", { class: "sub", text: s.id })),
            },
            { label: "Runtime", cell: (s) => runtimeLabel(s.harness, s.harness_display_name) },
            { label: "Model", cell: (s) => s.model || "" },
            { label: "Repository", cls: "clip", cell: (s) => el("span", { title: s.repository || "", text: s.repository || "" }) },
            { label: "Events", num: true, cell: (s) => fmtNum(s.event_count) },
            { label: "Review", num: true, cell: (s) => fmtNum(s.review_count) },
            { label: "Severity", cell: (s) => sevBadge(s.max_severity) },
            { label: "Last activity", cell: (s) => fmtTime(s.last_event_at) },
          ],
          sessions.sessions,
          "No sessions match these filters."
        )
      );
      clear(unshownBox);
      const listed = (sessions.sessions || []).length;
      const total = sessions.total_sessions || 0;
      if (listed < total) {
        // The server lists at most MAX_SESSION_ROWS rows at a time.
        const more = Math.min(total, MAX_SESSION_ROWS);
        unshownBox.append(
          "Showing " + fmtNum(listed) + " of " + fmtNum(total) + " sessions: " + fmtNum(total - listed) +
            (total - listed === 1 ? " is" : " are") + " not shown. "
        );
        if (more > listed) {
          const showMore = el("button", { type: "button", id: "show-more-sessions", text: "Show " + fmtNum(more) });
          showMore.addEventListener("click", () => {
            const p = pageParams();
            p.set("limit", String(more));
            setPageParams(p);
            const input = document.getElementById("filter-limit");
            if (input) input.value = String(more);
            reload();
          });
          unshownBox.append(showMore);
          if (more < total) unshownBox.append(" Narrow the range or the filters to see the rest.");
        } else {
          unshownBox.append("Narrow the range or the filters to see the rest.");
        }
      }
    }, 10000);
  }

  function overviewPage() {
    const defaults = { limit: "500" };
    const cardsBox = el("div", { id: "cards" });
    const analytics = el("div", { class: "grid2", id: "analytics" });
    const attention = el("div", { id: "attention" });
    let reload = () => {};
    content.append(
      filterBar(
        defaults,
        [
          ["q", "Search"],
          ["harness", "Runtime"],
          ["action", "Action"],
          ["category", "Category"],
          ["severity", "Severity", SEVERITIES],
          ["range", "Range", RANGE_OPTIONS],
        ],
        () => reload()
      ),
      cardsBox,
      analytics,
      panel("Needs attention", attention)
    );
    reload = poll(async (isCurrent) => {
      const q = eventQuery(defaults).toString();
      const [summary, events, high] = await Promise.all([
        getJSON("/api/summary?" + q),
        getJSON("/api/events?" + q),
        // Without rules nothing is flagged; the findings page tells why.
        getJSON("/api/findings?min_severity=high").catch(() => ({ findings: [] })),
      ]);
      if (!isCurrent()) return;
      const flagged = findingSeverities(high.findings);
      clear(cardsBox).append(
        cards([
          ["Events", summary.total_events, scopeNote(eventQuery(defaults), defaults), "events-scope"],
          ["Active sessions", summary.active_sessions],
          ["Prompts", summary.prompt_events],
          ["Tool calls", summary.tool_calls !== undefined ? summary.tool_calls : summary.tool_events],
          ["Commands", summary.command_events],
          ["File changes", summary.file_events],
          ["MCP calls", summary.mcp_events],
          ["Approvals", summary.approval_events],
          ["Failed tools", summary.failed_tool_events],
          ["Denied approvals", summary.denied_approval_events],
          // The findings raise the severity of the events they cite.
          ["High", summary.high_events !== undefined ? summary.high_events : summary.high_severity_events],
          ["Critical", summary.critical_events !== undefined ? summary.critical_events : summary.critical_severity_events],
        ])
      );
      const hourly = events.events || [];
      const scope = events.truncated ? " (newest " + fmtNum(events.returned) + " of " + fmtNum(events.total_matched) + ")" : "";
      clear(analytics).append(
        panel("Events per hour" + scope, timeChart([{ name: "events", points: perHour(hourly) }], fmtNum)),
        panel("Actions", bars(summary.top_actions || summary.counts_by_action)),
        panel("Runtimes", bars(summary.top_harnesses || summary.counts_by_harness, 8, (name) => RUNTIME_NAMES.get(name) || name)),
        panel("Models", bars(summary.top_models || summary.counts_by_model)),
        panel("Repositories", bars(summary.top_repositories || summary.counts_by_repository))
      );
      const list = (events.events || []).filter((r) => {
        const e = r.event || {};
        const sev = String(rowSeverity(r, flagged)).toLowerCase();
        return sev === "high" || sev === "critical" || (e.event && e.event.action === "tool.failed") || (e.review && e.review.needs_review);
      });
      // Only what needs a look: high or critical severity (its own or its
      // findings'), failed tools, records marked for review.
      clear(attention).append(table(eventColumns(flagged), list, (events.events || []).length ? "Nothing needs attention." : "No events match these filters."));
    }, 10000);
  }

  // ---- Session page and its lenses ----

  function sessionPage() {
    const id = pageParams().get("id") || "";
    const head = el("div", { id: "session-head" });
    const tabs = el("div", { class: "tabs", id: "lens-tabs", role: "tablist" });
    const view = el("div", { id: "session-view" });
    const lensBox = el("div", { id: "lens-view" });
    content.append(head, tabs, view, lensBox);
    if (!id) {
      showNotice("session id is required");
      return;
    }
    let lenses = [];
    let open = [];
    let mounted = null;

    function remembered() {
      try {
        const v = JSON.parse(storageGet(LENS_KEY) || "[]");
        return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
      } catch (e) {
        return [];
      }
    }
    function remember() {
      storageSet(LENS_KEY, JSON.stringify(open));
    }
    function selected() {
      return pageParams().get("lens") || "";
    }
    function select(lensId, push) {
      const params = pageParams();
      if (lensId) params.set("lens", lensId);
      else params.delete("lens");
      const text = params.toString();
      const url = window.location.pathname + (text ? "?" + text : "");
      if (push) window.history.pushState(null, "", url);
      render();
    }
    function renderTabs() {
      clear(tabs);
      const current = selected();
      const full = el("button", { class: "tab" + (current ? "" : " active"), type: "button", role: "tab", text: "Full session" });
      full.addEventListener("click", () => select("", true));
      tabs.append(full);
      for (const lensId of open) {
        const info = lenses.find((l) => l.id === lensId);
        if (!info) continue;
        const b = el("button", { class: "tab" + (current === lensId ? " active" : ""), type: "button", role: "tab", "data-lens": lensId }, info.title || lensId);
        b.addEventListener("click", () => select(lensId, true));
        const x = el("span", { class: "close", title: "Remove this lens", text: "×" });
        x.addEventListener("click", (e) => {
          e.stopPropagation();
          open = open.filter((o) => o !== lensId);
          remember();
          if (selected() === lensId) select("", true);
          else renderTabs();
        });
        b.append(x);
        tabs.append(b);
      }
      const available = lenses.filter((l) => !open.includes(l.id));
      const menu = el("span", { class: "add-menu" });
      if (available.length === 0) {
        menu.append(el("span", { class: "sub", text: lenses.length === 0 ? "No lenses are installed." : "Every lens is already open." }));
      } else {
        const pick = el("select", { id: "lens-add", "aria-label": "Add a lens" }, el("option", { value: "", text: "Add a lens…" }), available.map((l) => el("option", { value: l.id, text: l.title || l.id })));
        pick.addEventListener("change", () => {
          const v = pick.value;
          if (!v) return;
          if (!open.includes(v)) open.push(v);
          remember();
          select(v, true);
        });
        menu.append(pick);
      }
      tabs.append(menu);
    }
    function unmount() {
      if (mounted) {
        mounted.close();
        mounted = null;
      }
      clear(lensBox);
    }
    function closeLens(info, reason) {
      unmount();
      showNotice('The lens "' + (info.title || info.id) + '" was closed: ' + reason + ". The full session is shown instead.", "info", true);
      const params = pageParams();
      params.delete("lens");
      const text = params.toString();
      window.history.replaceState(null, "", window.location.pathname + (text ? "?" + text : ""));
      renderTabs();
      view.hidden = false;
    }
    function mount(info) {
      unmount();
      view.hidden = true;
      const frame = el("iframe", { class: "lens-frame" });
      frame.setAttribute("sandbox", "allow-scripts");
      frame.referrerPolicy = "no-referrer";
      frame.title = (info.title || info.id) + " lens";
      frame.src = "/lenses/frame/" + encodeURIComponent(info.id);
      let port = null;
      let loads = 0;
      let data = null;
      let delivered = false;
      let rendered = false;
      let closed = false;
      const timers = [];
      const state = {
        close() {
          closed = true;
          timers.forEach((t) => window.clearTimeout(t));
          if (port) port.close();
          frame.remove();
        },
      };
      function fail(reason) {
        if (closed) return;
        closeLens(info, reason);
      }
      function markRendered() {
        if (rendered) return;
        rendered = true;
        frame.dataset.rendered = "1";
      }
      async function answer() {
        try {
          if (!data) data = await getJSON("/api/lens-data?session=" + encodeURIComponent(id));
          if (closed) return;
          port.postMessage({ type: "trace", data: data });
          if (!delivered) {
            delivered = true;
            timers.push(window.setTimeout(markRendered, 1000));
          }
        } catch (e) {
          if (!closed) port.postMessage({ type: "traceError", message: e.message });
        }
      }
      frame.addEventListener("load", () => {
        loads++;
        if (loads > 1) {
          fail("it navigated away from itself");
          return;
        }
        const channel = new MessageChannel();
        port = channel.port1;
        port.onmessage = (e) => {
          const m = e.data || {};
          if (m.type === "getTrace") answer();
          else if (m.type === "resize") {
            const h = Math.min(200000, Math.max(0, Number(m.height) || 0));
            frame.style.height = h + "px";
            if (delivered && h > 0) markRendered();
          } else if (m.type === "error") {
            const text = String(m.message || "").slice(0, 200);
            if (!rendered) fail("it raised an error: " + text);
            else console.info("lens " + info.id + ": " + text);
          }
        };
        frame.contentWindow.postMessage({ type: "wispen.lens.connect", version: 1 }, "*", [channel.port2]);
      });
      timers.push(
        window.setTimeout(() => {
          if (!rendered) fail("it did not render within 10 seconds");
        }, 10000)
      );
      lensBox.append(frame);
      mounted = state;
    }
    function render() {
      const current = selected();
      if (current && !open.includes(current) && lenses.some((l) => l.id === current)) {
        open.push(current);
        remember();
      }
      renderTabs();
      const info = lenses.find((l) => l.id === current);
      if (!info) {
        unmount();
        view.hidden = false;
        return;
      }
      if (mounted && mounted.id === current) return;
      mount(info);
      mounted.id = current;
    }
    window.addEventListener("popstate", () => render());

    async function loadLenses() {
      try {
        const list = await getJSON("/api/lenses");
        lenses = list.lenses || [];
      } catch (e) {
        lenses = [];
      }
      open = remembered().filter((l) => lenses.some((x) => x.id === l));
      render();
    }

    loadLenses();
    // Whether the telemetry records are shown among the session's rows.
    let showTelemetry = false;
    let lastDetail = null;
    function renderEvents(detail) {
      const findings = detail.findings || [];
      const flagged = findingSeverities(findings);
      const cited = new Set();
      for (const f of findings) for (const e of f.events || []) if (eventId(e)) cited.add(eventId(e));
      const all = detail.events || [];
      const target = window.location.hash.startsWith("#ev-") ? window.location.hash.slice(4) : "";
      const quiet = all.filter((r) => isTelemetryRow(r) && !cited.has(eventId(r.event)));
      if (target && quiet.some((r) => eventId(r.event) === target)) showTelemetry = true;
      const rows = showTelemetry ? all : all.filter((r) => !quiet.includes(r));
      const times = sessionTimes(rows);
      const timeOf = new Map(rows.map((r, i) => [r, times[i]]));
      const columns = [
        { label: "Time", cls: "time", cell: (r) => el("div", null, el("span", { class: "mono", text: timeOf.get(r).clock }), el("div", { class: "sub", text: timeOf.get(r).elapsed })) },
      ].concat(eventColumns(flagged).slice(1));
      const rowProps = (r) => {
        const eid = eventId(r.event);
        const cls = [cited.has(eid) ? "cited-row" : "", isTelemetryRow(r) ? "telemetry-row" : ""].filter(Boolean).join(" ") || null;
        return eid ? { id: eventAnchor(eid), class: cls } : { class: cls };
      };
      const toggleBox = el("div", { class: "telemetry-toggle" });
      if (quiet.length > 0) {
        const n = fmtNum(quiet.length) + " telemetry record" + (quiet.length === 1 ? "" : "s");
        const b = el("button", { type: "button", id: "toggle-telemetry", "aria-pressed": showTelemetry ? "true" : "false", text: (showTelemetry ? "Hide " : "Show ") + n });
        b.addEventListener("click", () => {
          showTelemetry = !showTelemetry;
          renderEvents(lastDetail);
        });
        toggleBox.append(b);
      }
      const box = document.getElementById("session-events");
      if (!box) return;
      clear(box).append(sessionAxis(rows, times), toggleBox, table(columns, rows, "This session has no events.", rowProps));
    }

    poll(async (isCurrent) => {
      const detail = await getJSON("/api/session?id=" + encodeURIComponent(id));
      if (!isCurrent()) return;
      const s = detail.session || {};
      clear(head).append(
        el("div", { class: "panel" },
          el("h2", { id: "session-prompt", text: s.original_prompt || s.id }),
          el("dl", { class: "kv" },
            el("dt", { text: "Session" }), el("dd", { class: "mono", text: s.id }),
            el("dt", { text: "Runtime" }), el("dd", null, runtimeLabel(s.harness, s.harness_display_name)),
            el("dt", { text: "Model" }), el("dd", { text: s.model || "" }),
            el("dt", { text: "Repository" }), el("dd", { text: [s.repository, s.branch].filter(Boolean).join(" @ ") }),
            el("dt", { text: "Started" }), el("dd", { text: fmtTime(s.first_event_at) }),
            el("dt", { text: "Last activity" }), el("dd", { text: fmtTime(s.last_event_at) }),
            el("dt", { text: "Events" }), el("dd", { text: fmtNum(s.event_count) }),
            el("dt", { text: "Severity" }), el("dd", { id: "session-severity" }, sevBadge(s.max_severity)),
            el("dt", { text: "Findings" }), el("dd", { id: "session-finding-count", text: fmtNum(s.review_count) })
          )
        )
      );
      const findings = detail.findings || [];
      const findingsPanel = panel(
        "Findings",
        el(
          "div",
          { id: "session-findings" },
          table(
            [
              { label: "Rule", cell: findingRule },
              { label: "Severity", cell: (f) => sevBadge(f.severity) },
              { label: "Why", cls: "clip", cell: (f) => el("span", { title: f.reason || "", text: f.reason || "" }) },
              { label: "Events", cell: citedLinks },
            ],
            findings,
            "No findings in this session."
          )
        )
      );
      clear(view).append(findingsPanel, panel("Events", el("div", { id: "session-events" })));
      lastDetail = detail;
      renderEvents(detail);
      if (window.location.hash) {
        const target = document.getElementById(window.location.hash.slice(1));
        if (target && !target.dataset.shown) {
          target.dataset.shown = "1";
          target.scrollIntoView({ block: "center" });
        }
      }
    }, 15000);
  }

  // ---- Tokens ----

  function tokensPage() {
    const page = pageParams();
    const range = el("select", { id: "token-range" }, [["24h", "Last 24 hours"], ["7d", "Last 7 days"], ["30d", "Last 30 days"], ["all", "All time"]].map(([v, t]) => el("option", { value: v, text: t })));
    range.value = page.get("range") || "7d";
    const session = el("input", { id: "token-session", type: "search", placeholder: "Session id" });
    session.value = page.get("session") || "";
    const box = el("div", { id: "tokens" });
    let reload = () => {};
    const form = el("form", { class: "filters" }, el("label", null, "Range", range), el("label", null, "Session", session), el("button", { class: "primary", type: "submit", text: "Apply" }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const p = pageParams();
      p.set("range", range.value);
      if (session.value) p.set("session", session.value);
      else p.delete("session");
      setPageParams(p);
      reload();
    });
    range.addEventListener("change", () => form.requestSubmit());
    content.append(form, box);
    reload = poll(async (isCurrent) => {
      const q = new URLSearchParams({ bucket: "1h" });
      const r = RANGES.find((x) => x[0] === range.value);
      if (r && r[2] > 0) q.set("since", new Date(Date.now() - r[2]).toISOString());
      if (session.value) q.set("session", session.value);
      const report = await getJSON("/api/tokens?" + q.toString());
      if (!isCurrent()) return;
      const t = report.totals || {};
      const total = (u) => (u.input_tokens || 0) + (u.output_tokens || 0) + (u.cache_read_input_tokens || 0) + (u.cache_creation_input_tokens || 0);
      clear(box).append(
        cards([
          ["Total tokens", total(t)],
          ["Input tokens", t.input_tokens],
          ["Output tokens", t.output_tokens],
          ["Cache read", t.cache_read_input_tokens],
          ["Cache write", t.cache_creation_input_tokens],
          ["Cost (USD)", t.effective_cost_usd || t.cost_usd || 0, unpricedNote(t, report.pricing), "tokens-unpriced"],
          ["Events with usage", report.events_with_usage],
        ])
      );
      if (total(t) === 0) {
        box.append(el("div", { class: "empty", id: "tokens-empty", text: "No token usage was recorded in this range." }));
        return;
      }
      const series = Array.isArray(report.series) ? report.series : [];
      if (series.length) {
        const at = (b) => Date.parse(b.start || "");
        const dated = series.filter((b) => isFinite(at(b)));
        const pick = (f) => dated.map((b) => ({ t: at(b), v: f(b.usage || {}) }));
        box.append(
          panel("Tokens per hour", timeChart([
            { name: "input", points: pick((u) => u.input_tokens || 0) },
            { name: "output", points: pick((u) => u.output_tokens || 0) },
            { name: "cache", points: pick((u) => (u.cache_read_input_tokens || 0) + (u.cache_creation_input_tokens || 0)) },
          ], fmtNum)),
          panel("Cost per hour (USD)", timeChart([{ name: "cost", points: pick((u) => u.effective_cost_usd || u.cost_usd || 0) }], (v) => "$" + fmtNum(v)))
        );
      }
      box.append(panel("Split", bars({ input: t.input_tokens || 0, output: t.output_tokens || 0, "cache read": t.cache_read_input_tokens || 0, "cache write": t.cache_creation_input_tokens || 0, reasoning: t.reasoning_output_tokens || 0 })));
      if (Array.isArray(report.utilization) && report.utilization.length) {
        box.append(panel("Context utilization", table([
          { label: "Model", cell: (m) => m.model || "" },
          { label: "Calls", num: true, cell: (m) => fmtNum(m.calls) },
          { label: "Largest input", num: true, cell: (m) => fmtNum(m.max_input_tokens) },
          { label: "Peak share", num: true, cell: (m) => (m.max_ratio ? Math.round(m.max_ratio * 100) + "%" : "") },
          { label: "Near the limit", num: true, cell: (m) => fmtNum(m.near_limit_calls) },
        ], report.utilization)));
      }
      for (const [key, title] of [["by_model", "By model"], ["by_harness", "By runtime"], ["by_session", "By session"], ["by_repository", "By repository"]]) {
        const rows = report[key];
        if (!Array.isArray(rows) || rows.length === 0) continue;
        box.append(panel(title, table([
          { label: "Name", cls: "clip", cell: (x) => (key === "by_harness" && x.key ? runtimeLabel(x.key) : x.key || "(none)") },
          { label: "Input", num: true, cell: (x) => fmtNum((x.usage || {}).input_tokens) },
          { label: "Output", num: true, cell: (x) => fmtNum((x.usage || {}).output_tokens) },
          { label: "Total", num: true, cell: (x) => fmtNum(total(x.usage || {})) },
          { label: "Cost (USD)", num: true, cell: (x) => fmtNum((x.usage || {}).effective_cost_usd) },
        ], rows)));
      }
    }, 15000);
  }

  // ---- Detections and findings ----

  function detectionsPage() {
    const box = el("div", { id: "detections" });
    content.append(box);
    poll(async (isCurrent) => {
      const d = await getJSON("/api/detections");
      if (!isCurrent()) return;
      clear(box).append(
        cards([["Active rules", (d.rules || []).length], ["Skipped", (d.skipped || []).length], ["Invalid", (d.invalid || []).length]]),
        panel("Rules", table([
          { label: "Rule", cell: (r) => el("div", null, el("div", { text: r.title || r.id }), el("div", { class: "sub mono", text: r.id })) },
          { label: "Severity", cell: (r) => sevBadge(r.severity) },
          { label: "Kind", cell: (r) => r.kind || "" },
          { label: "Status", cell: (r) => r.status || "" },
          { label: "Source", cell: (r) => r.source || "" },
          { label: "Tests", num: true, cell: (r) => fmtNum(r.test_count) },
        ], d.rules, "No rules are active.")),
        ...[
          (d.skipped || []).length ? panel("Skipped", el("ul", null, d.skipped.map((s) => el("li", { text: s })))) : null,
          (d.invalid || []).length ? panel("Invalid", el("ul", null, d.invalid.map((s) => el("li", { text: s })))) : null,
        ].filter(Boolean)
      );
    }, 15000);
  }

  function findingsPage() {
    const page = pageParams();
    const sev = el("select", { id: "finding-severity" }, SEVERITIES.map(([v, t]) => el("option", { value: v, text: v ? "at least " + t : "Any severity" })));
    sev.value = page.get("min_severity") || "";
    const session = el("input", { id: "finding-session", type: "search", placeholder: "Session id" });
    session.value = page.get("session") || "";
    const box = el("div", { id: "findings" });
    const form = el("form", { class: "filters" }, el("label", null, "Severity", sev), el("label", null, "Session", session), el("button", { class: "primary", type: "submit", text: "Apply" }));
    let reload = () => {};
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const p = pageParams();
      if (sev.value) p.set("min_severity", sev.value);
      else p.delete("min_severity");
      if (session.value) p.set("session", session.value);
      else p.delete("session");
      setPageParams(p);
      reload();
    });
    sev.addEventListener("change", () => form.requestSubmit());
    content.append(form, box);
    reload = poll(async (isCurrent) => {
      const q = new URLSearchParams();
      if (sev.value) q.set("min_severity", sev.value);
      if (session.value) q.set("session", session.value);
      const res = await getJSON("/api/findings?" + q.toString());
      if (!isCurrent()) return;
      const findings = res.findings || [];
      const sessions = new Set(findings.map((f) => f.session_id || ""));
      clear(box).append(cards([["Findings", findings.length], ["Sessions", sessions.size], ["Events scanned", res.scanned]]));
      box.append(
        table(
          [
            { label: "Rule", cell: findingRule },
            { label: "Severity", cell: (f) => sevBadge(f.severity) },
            { label: "Session", cls: "clip", cell: (f) => (f.session_id ? sessionLink(f.session_id) : el("span", { class: "sub", text: "(no session)" })) },
            { label: "Time", cell: (f) => fmtTime(findingTime(f)) },
            { label: "Why", cls: "clip", cell: (f) => el("span", { title: f.reason || "", text: f.reason || "" }) },
            { label: "Events", cell: citedLinks },
          ],
          findings,
          "No findings."
        )
      );
    }, 15000);
  }

  // ---- Memory ----

  function memoryPage() {
    const box = el("div", { id: "memory" });
    content.append(box);
    poll(async (isCurrent) => {
      let m;
      try {
        m = await getJSON("/api/memory?limit=50");
      } catch (e) {
        if (!isCurrent()) return;
        clear(box).append(el("div", { class: "empty", id: "memory-unavailable", text: "The learning store cannot be shown: " + e.message }));
        return;
      }
      if (!isCurrent()) return;
      const st = m.status || {};
      clear(box).append(
        cards([["Evaluations", (m.evaluations || []).length], ["Candidates", (m.candidates || []).length], ["Approved memory", (m.memories || []).length]]),
        panel("Learning store", kvList(st)),
        panel("Evaluations", table([
          { label: "Evaluation", cls: "clip", cell: (e) => String(e.id || e.trace_id || e.session_id || "") },
          { label: "Status", cell: (e) => String(e.status || e.state || "") },
          { label: "When", cell: (e) => fmtTime(e.evaluated_at || e.created_at || e.updated_at || "") },
          { label: "Summary", cls: "clip", cell: (e) => String(e.summary || e.reason || e.title || "") },
        ], m.evaluations, "No evaluations yet.")),
        panel("Candidates", table([
          { label: "Kind", cell: (c) => c.kind || "" },
          { label: "State", cell: (c) => c.state || "" },
          { label: "Text", cls: "clip", cell: (c) => c.text || c.title || c.summary || "" },
        ], m.candidates, "No candidates yet.")),
        panel("Approved memory", table([
          { label: "Kind", cell: (c) => c.kind || "" },
          { label: "Text", cls: "clip", cell: (c) => c.text || c.title || c.summary || "" },
        ], m.memories, "No approved memory yet."))
      );
    }, 15000);
  }

  // ---- Inventory ----

  function inventoryTabs(active) {
    return el("div", { class: "tabs" },
      el("a", { class: "tab" + (active === "inventory" ? " active" : ""), href: "inventory.html", text: "Configurations" }),
      el("a", { class: "tab" + (active === "inventory-hooks" ? " active" : ""), href: "inventory-hooks.html", text: "Hooks" }));
  }

  function inventoryPage() {
    const box = el("div", { id: "inventory" });
    content.append(inventoryTabs("inventory"), box);
    poll(async (isCurrent) => {
      const inv = await getJSON("/api/inventory");
      if (!isCurrent()) return;
      const harnesses = Array.isArray(inv.harnesses) ? inv.harnesses : [];
      clear(box).append(
        cards([["Runtimes", harnesses.length], ["Configurations", (inv.configs || []).length], ["MCP servers", (inv.mcp_servers || []).length], ["Skills", (inv.skills || []).length]]),
        panel("Runtimes", table([
          { label: "Runtime", cell: (h) => runtimeLabel(h.name || h.harness || "") },
          { label: "Detected", cell: (h) => (h.detected === undefined ? "" : h.detected ? "yes" : "no") },
          { label: "Path", cls: "clip", cell: (h) => h.path || h.executable_path || "" },
        ], harnesses, "No runtime was discovered.")),
        panel("Configurations", table([
          { label: "Runtime", cell: (c) => runtimeLabel(c.runtime) },
          { label: "Path", cls: "clip", cell: (c) => c.path || "" },
          { label: "Kind", cell: (c) => c.config_kind || "" },
          { label: "Exists", cell: (c) => (c.exists ? "yes" : "no") },
        ], inv.configs, "No configuration files were found.")),
        panel("MCP servers", table([
          { label: "Name", cell: (s) => s.name || "" },
          { label: "Runtime", cell: (s) => runtimeLabel(s.runtime) },
          { label: "Transport", cell: (s) => s.transport || "" },
        ], inv.mcp_servers, "No MCP servers are configured.")),
        panel("Skills", table([
          { label: "Name", cell: (s) => s.name || "" },
          { label: "Runtime", cell: (s) => runtimeLabel(s.runtime) },
          { label: "Path", cls: "clip", cell: (s) => s.path || "" },
        ], inv.skills, "No skills were found."))
      );
    }, 15000);
  }

  function inventoryHooksPage() {
    const box = el("div", { id: "hooks" });
    content.append(inventoryTabs("inventory-hooks"), box);
    poll(async (isCurrent) => {
      const inv = await getJSON("/api/inventory");
      if (!isCurrent()) return;
      const hooks = inv.hooks || [];
      const manifests = (inv.configs || []).filter((c) => /hook/i.test(c.config_kind || "") || /hook/i.test(c.path || ""));
      clear(box).append(
        cards([["Hook targets", hooks.length], ["Installed", hooks.filter((h) => h.installed).length]]),
        panel("Hook targets", table([
          { label: "Target", cell: (h) => runtimeLabel(h.target) },
          { label: "Status", cell: (h) => h.status || "" },
          { label: "File", cls: "clip", cell: (h) => h.path || "" },
          { label: "Note", cls: "clip", cell: (h) => h.message || "" },
        ], hooks, "No hook targets.")),
        panel("Hook manifest files", table([
          { label: "Runtime", cell: (c) => runtimeLabel(c.runtime) },
          { label: "Path", cls: "clip", cell: (c) => c.path || "" },
          { label: "Exists", cell: (c) => (c.exists ? "yes" : "no") },
        ], manifests, "No hook manifest files were found."))
      );
    }, 15000);
  }

  const PAGES = {
    sessions: sessionsPage,
    overview: overviewPage,
    "session-detail": sessionPage,
    tokens: tokensPage,
    detections: detectionsPage,
    findings: findingsPage,
    memory: memoryPage,
    inventory: inventoryPage,
    "inventory-hooks": inventoryHooksPage,
  };

  buildNav();
  const needsStatus = ["sessions", "overview", "session-detail", "tokens", "inventory", "inventory-hooks"];
  if (needsStatus.includes(PAGE)) loadStatusLine();
  if (content && PAGES[PAGE]) PAGES[PAGE]();
})();
