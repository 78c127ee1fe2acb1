  var root = document.getElementById("root");
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function add(parent, child) { parent.appendChild(child); return child; }
  function heading(text) { return add(root, el("h2", text)); }
  function list() { return add(root, el("ul")); }
  function item(ul, text, cls) { return add(ul, el("li", text, cls)); }
  function pre(parent, text) { if (text) add(parent, el("pre", text)); }
  function events(data) { return (data && data.trace && data.trace.events) || []; }
  function text(c) { return c && c.text ? c.text : ""; }
  function row(table, cells) {
    var tr = add(table, el("tr"));
    cells.forEach(function (c) { add(tr, el("td", c)); });
    return tr;
  }
  function table(headers) {
    var t = add(root, el("table"));
    var tr = add(t, el("tr"));
    headers.forEach(function (h) { add(tr, el("th", h)); });
    return t;
  }
  function failed(e) {
    return (e.command && typeof e.command.exit_code === "number" && e.command.exit_code !== 0) ||
      e.type === "error" || !!e.error || /fail/.test(e.action || "");
  }
  function findingsBlock(data, filter) {
    var f = data.findings;
    if (!f) { add(root, el("p", "This trace was not scanned by the threat rules.", "muted")); return; }
    if ((f.failed && f.failed.length) || (f.invalid && f.invalid.length) || (f.skipped && f.skipped.length))
      add(root, el("p", "The rule scan is incomplete: some rules were skipped, invalid or failed.", "warn"));
    var items = (f.items || []).filter(filter || function () { return true; });
    if (!items.length) { add(root, el("p", "No rule findings (" + f.rules_evaluated + " rules evaluated).", "muted")); return; }
    var numbers = {};
    events(data).forEach(function (e) { numbers[e.source_event_id] = e.number; numbers[e.id] = e.number; });
    var ul = list();
    items.forEach(function (it) {
      var refs = (it.event_ids || []).map(function (id) { return numbers[id] ? "#" + numbers[id] : id; });
      item(ul, "[" + it.severity + "] " + it.title + " (" + it.rule_id + ")" + (it.reason ? ": " + it.reason : "") +
        (refs.length ? " — events " + refs.join(", ") : ""));
    });
  }
  window.wispen.getTrace().then(function (data) {
    root.textContent = "";
    if (data && data.truncated)
      add(root, el("p", "This trace was truncated to fit the lens size budget; later events are not shown.", "note"));
    render(data);
  }, function (err) {
    root.textContent = "";
    add(root, el("p", "Could not load this trace: " + ((err && err.message) || err), "error"));
  });
