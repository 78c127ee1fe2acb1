(function () {
  "use strict";
  // Everything used below is captured now, before any lens code can replace it.
  var W = window, D = document, O = Object;
  var defineProperty = O.defineProperty, getOwnPropertyNames = O.getOwnPropertyNames;
  var getOwnPropertyDescriptor = O.getOwnPropertyDescriptor, freeze = O.freeze;
  var apply = Reflect.apply, StringCtor = String, PromiseCtor = Promise;
  var DOMExceptionCtor = DOMException, setTimeoutFn = W.setTimeout.bind(W);
  var MathCeil = Math.ceil, MathMax = Math.max;
  var HTML_NS = "http://www.w3.org/1999/xhtml";
  var REFUSED = { iframe: 1, frame: 1, frameset: 1, object: 1, embed: 1, portal: 1, fencedframe: 1, link: 1 };
  var NodeProto = Node.prototype, ElementProto = Element.prototype, DocProto = Document.prototype;
  var elementLocalName = getOwnPropertyDescriptor(ElementProto, "localName").get;
  var elementNS = getOwnPropertyDescriptor(ElementProto, "namespaceURI").get;
  var nodeType = getOwnPropertyDescriptor(NodeProto, "nodeType").get;
  var parentNodeGet = getOwnPropertyDescriptor(NodeProto, "parentNode").get;
  var removeChild = NodeProto.removeChild;
  var insertAdjacentHTMLNative = ElementProto.insertAdjacentHTML;
  var replaceWithNative = ElementProto.replaceWith;
  var fragReplaceChildren = DocumentFragment.prototype.replaceChildren;
  var replaceChildrenNative = ElementProto.replaceChildren;
  var appendChildNative = NodeProto.appendChild;
  var querySelectorAll = DocumentFragment.prototype.querySelectorAll;
  var elQuerySelectorAll = ElementProto.querySelectorAll;
  var getAttribute = ElementProto.getAttribute;
  var createElementNSNative = DocProto.createElementNS;
  var templateContent = getOwnPropertyDescriptor(HTMLTemplateElement.prototype, "content").get;
  var shadowRootGet = getOwnPropertyDescriptor(ElementProto, "shadowRoot").get;
  var SELECTOR = "iframe,frame,frameset,object,embed,portal,fencedframe,link,script,template";

  function refuse(action) {
    throw new DOMExceptionCtor("a Wispen lens cannot " + action, "NotSupportedError");
  }

  // 1. WebRTC removal.
  getOwnPropertyNames(W).forEach(function (name) {
    if (name.indexOf("RTC") === 0 || name.indexOf("webkitRTC") === 0) {
      try {
        defineProperty(W, name, { value: undefined, writable: false, configurable: false, enumerable: false });
      } catch (e) { /* left as it is */ }
    }
  });

  // 2. Document guard.
  function isSpeculation(el) {
    var t = apply(getAttribute, el, ["type"]);
    return t != null && StringCtor(t).trim().toLowerCase() === "speculationrules";
  }
  // The refused local name of an element, or "".
  function refusedName(el) {
    if (apply(nodeType, el, []) !== 1 || apply(elementNS, el, []) !== HTML_NS) return "";
    var name = apply(elementLocalName, el, []);
    if (REFUSED[name] === 1) return name;
    if (name === "script" && isSpeculation(el)) return "script";
    return "";
  }
  // The first refused element of a node and its descendants (template
  // contents and open shadow roots included), or null.
  function findRefused(node) {
    if (node == null || typeof node !== "object") return null;
    var type = apply(nodeType, node, []);
    if (type === 1) {
      if (refusedName(node)) return node;
      var inner = apply(elQuerySelectorAll, node, [SELECTOR]);
      for (var i = 0; i < inner.length; i++) {
        var hit = refusedName(inner[i]) ? inner[i] : null;
        if (!hit && apply(elementLocalName, inner[i], []) === "template") hit = findRefused(apply(templateContent, inner[i], []));
        if (hit) return hit;
      }
      if (apply(elementLocalName, node, []) === "template" && apply(elementNS, node, []) === HTML_NS) {
        var c = findRefused(apply(templateContent, node, []));
        if (c) return c;
      }
      var sr = apply(shadowRootGet, node, []);
      if (sr) return findRefused(sr);
      return null;
    }
    if (type === 11 || type === 9) {
      var all = apply(querySelectorAll, node, [SELECTOR]);
      for (var j = 0; j < all.length; j++) {
        var h = refusedName(all[j]) ? all[j] : null;
        if (!h && apply(elementLocalName, all[j], []) === "template") h = findRefused(apply(templateContent, all[j], []));
        if (h) return h;
      }
    }
    return null;
  }
  function checkNodes(nodes) {
    for (var i = 0; i < nodes.length; i++) {
      var hit = findRefused(nodes[i]);
      if (hit) {
        var n = refusedName(hit);
        refuse("add a <" + n + "> element");
      }
    }
  }
  function wrap(proto, name, check) {
    if (!proto) return;
    var d = getOwnPropertyDescriptor(proto, name);
    if (!d || typeof d.value !== "function") return;
    var native = d.value;
    defineProperty(proto, name, {
      configurable: true, enumerable: d.enumerable, writable: true,
      value: function () { check(arguments); return apply(native, this, arguments); }
    });
  }
  // Element creation.
  ["createElement", "createElementNS"].forEach(function (name) {
    var native = DocProto[name];
    defineProperty(DocProto, name, {
      configurable: true, writable: true, enumerable: true,
      value: function () { var el = apply(native, this, arguments); checkNodes([el]); return el; }
    });
  });
  // Node insertion.
  var protos = [NodeProto, ElementProto, DocProto, DocumentFragment.prototype, CharacterData.prototype, DocumentType.prototype];
  ["appendChild", "insertBefore"].forEach(function (n) { wrap(NodeProto, n, function (a) { checkNodes([a[0]]); }); });
  wrap(NodeProto, "replaceChild", function (a) { checkNodes([a[0]]); });
  ["append", "prepend", "replaceChildren", "before", "after", "replaceWith", "moveBefore"].forEach(function (n) {
    protos.forEach(function (p) { if (getOwnPropertyDescriptor(p, n)) wrap(p, n, function (a) { checkNodes(a); }); });
  });
  wrap(ElementProto, "insertAdjacentElement", function (a) { checkNodes([a[1]]); });
  wrap(Range.prototype, "insertNode", function (a) { checkNodes([a[0]]); });
  wrap(Range.prototype, "surroundContents", function (a) { checkNodes([a[0]]); });

  // HTML parsing: parse detached in a context of the same name, check, then
  // insert exactly the parsed nodes.
  var innerHTMLDesc = getOwnPropertyDescriptor(ElementProto, "innerHTML");
  var shadowInnerDesc = getOwnPropertyDescriptor(ShadowRoot.prototype, "innerHTML");
  var createFragment = DocProto.createDocumentFragment;
  var firstChildGet = getOwnPropertyDescriptor(NodeProto, "firstChild").get;
  function contextFor(target) {
    var el = target;
    if (apply(nodeType, target, []) === 11 && target.host) el = target.host;
    var isEl = apply(nodeType, el, []) === 1;
    var name = isEl ? apply(elementLocalName, el, []) : "body";
    var ns = isEl ? apply(elementNS, el, []) : HTML_NS;
    if (ns === HTML_NS && name === "html") name = "body";
    else if (name.indexOf("-") >= 0) { name = "div"; ns = HTML_NS; }
    if (ns === HTML_NS && name === "template") name = "div";
    return apply(createElementNSNative, D, [ns, name]);
  }
  // Parses once into a detached element of the same name (scripts parsed
  // this way never run), checks, and hands back the nodes in a fragment.
  function parseChecked(target, markup) {
    var ctx = contextFor(target);
    apply(innerHTMLDesc.set, ctx, [markup]);
    var frag = apply(createFragment, D, []);
    var child;
    while ((child = apply(firstChildGet, ctx, []))) apply(appendChildNative, frag, [child]);
    checkNodes([frag]);
    return frag;
  }
  defineProperty(ElementProto, "innerHTML", {
    configurable: true, enumerable: true, get: innerHTMLDesc.get,
    set: function (v) {
      var markup = StringCtor(v);
      var frag = parseChecked(this, markup);
      if (apply(elementLocalName, this, []) === "template") apply(fragReplaceChildren, apply(templateContent, this, []), [frag]);
      else apply(replaceChildrenNative, this, [frag]);
    }
  });
  if (shadowInnerDesc) {
    defineProperty(ShadowRoot.prototype, "innerHTML", {
      configurable: true, enumerable: true, get: shadowInnerDesc.get,
      set: function (v) { var frag = parseChecked(this, StringCtor(v)); apply(fragReplaceChildren, this, [frag]); }
    });
  }
  var outerHTMLDesc = getOwnPropertyDescriptor(ElementProto, "outerHTML");
  defineProperty(ElementProto, "outerHTML", {
    configurable: true, enumerable: true, get: outerHTMLDesc.get,
    set: function (v) {
      var parent = apply(parentNodeGet, this, []);
      var frag = parseChecked(parent && apply(nodeType, parent, []) === 1 ? parent : D.body || this, StringCtor(v));
      apply(replaceWithNative, this, [frag]);
    }
  });
  defineProperty(ElementProto, "insertAdjacentHTML", {
    configurable: true, writable: true, enumerable: true,
    value: function (where, markup) {
      var w = StringCtor(where).toLowerCase(), text = StringCtor(markup);
      var parent = apply(parentNodeGet, this, []);
      var ctx = (w === "beforebegin" || w === "afterend") ? (parent && apply(nodeType, parent, []) === 1 ? parent : this) : this;
      checkNodes([parseChecked(ctx, text)]);
      return apply(insertAdjacentHTMLNative, this, [w, text]);
    }
  });
  ["setHTMLUnsafe", "setHTML"].forEach(function (name) {
    [ElementProto, ShadowRoot.prototype].forEach(function (p) {
      var d = getOwnPropertyDescriptor(p, name);
      if (!d || typeof d.value !== "function") return;
      var native = d.value;
      defineProperty(p, name, {
        configurable: true, writable: true, enumerable: d.enumerable,
        value: function (markup) {
          var text = StringCtor(markup);
          var frag = parseChecked(this, text);
          if (findRefused(frag)) refuse("add a nested frame, a <link> or speculation rules");
          var args = [text];
          for (var i = 1; i < arguments.length; i++) args.push(arguments[i]);
          apply(native, this, args);
          var hit, removed = false;
          while ((hit = findRefused(this))) {
            var pn = apply(parentNodeGet, hit, []);
            if (!pn) break;
            apply(removeChild, pn, [hit]);
            removed = true;
          }
          if (removed) refuse("add a nested frame, a <link> or speculation rules");
        }
      });
    });
  });
  if (typeof Document.parseHTMLUnsafe === "function") {
    var parseHTMLUnsafeNative = Document.parseHTMLUnsafe;
    defineProperty(Document, "parseHTMLUnsafe", {
      configurable: true, writable: true,
      value: function (markup) {
        var doc = apply(parseHTMLUnsafeNative, Document, [StringCtor(markup)]);
        checkNodes([doc]);
        return doc;
      }
    });
  }
  var execCommandNative = DocProto.execCommand;
  defineProperty(DocProto, "execCommand", {
    configurable: true, writable: true, enumerable: true,
    value: function (cmd) {
      if (StringCtor(cmd).toLowerCase() === "inserthtml") refuse("use execCommand(\"insertHTML\")");
      return apply(execCommandNative, this, arguments);
    }
  });
  ["write", "writeln"].forEach(function (name) {
    defineProperty(DocProto, name, {
      configurable: true, writable: true, enumerable: true,
      value: function () { refuse("use document." + name); }
    });
  });
  [[W.HTMLIFrameElement, "srcdoc"], [W.HTMLIFrameElement, "src"], [W.HTMLFrameElement, "src"],
   [W.HTMLObjectElement, "data"], [W.HTMLEmbedElement, "src"]].forEach(function (pair) {
    if (!pair[0]) return;
    var d = getOwnPropertyDescriptor(pair[0].prototype, pair[1]);
    if (!d) return;
    defineProperty(pair[0].prototype, pair[1], {
      configurable: true, enumerable: true, get: d.get, set: function () { refuse("load a nested frame"); }
    });
  });
  var scriptType = getOwnPropertyDescriptor(HTMLScriptElement.prototype, "type");
  defineProperty(HTMLScriptElement.prototype, "type", {
    configurable: true, enumerable: true, get: scriptType.get,
    set: function (v) {
      var t = StringCtor(v);
      if (t.trim().toLowerCase() === "speculationrules") refuse("add speculation rules");
      apply(scriptType.set, this, [t]);
    }
  });
  function guardAttr(name, nameArg, valueArg, nsArg) {
    var native = ElementProto[name];
    defineProperty(ElementProto, name, {
      configurable: true, writable: true, enumerable: true,
      value: function () {
        var args = [];
        for (var i = 0; i < arguments.length; i++) args.push(arguments[i]);
        if (args.length > valueArg) args[valueArg] = StringCtor(args[valueArg]);
        var attr = StringCtor(args[nameArg]).toLowerCase();
        var isScript = apply(nodeType, this, []) === 1 && apply(elementNS, this, []) === HTML_NS && apply(elementLocalName, this, []) === "script";
        if (isScript && attr === "type" && (nsArg < 0 || args[nsArg] == null || args[nsArg] === "") &&
            StringCtor(args[valueArg]).trim().toLowerCase() === "speculationrules") refuse("add speculation rules");
        var local = apply(nodeType, this, []) === 1 ? apply(elementLocalName, this, []) : "";
        if (apply(elementNS, this, []) === HTML_NS &&
            ((local === "iframe" && (attr === "src" || attr === "srcdoc")) || (local === "frame" && attr === "src") ||
             (local === "object" && attr === "data") || (local === "embed" && attr === "src"))) refuse("load a nested frame");
        return apply(native, this, args);
      }
    });
  }
  guardAttr("setAttribute", 0, 1, -1);
  guardAttr("setAttributeNS", 1, 2, 0);

  // Refused elements the parser inserts from the file's own markup.
  var attachShadowNative = ElementProto.attachShadow;
  function removeRefusedIn(node) {
    var hit;
    while ((hit = findRefused(node))) {
      var pn = apply(parentNodeGet, hit, []);
      if (!pn) break;
      apply(removeChild, pn, [hit]);
    }
  }
  var observer = new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var added = records[i].addedNodes;
      for (var j = 0; j < added.length; j++) {
        var n = added[j];
        if (apply(nodeType, n, []) !== 1) continue;
        if (refusedName(n)) { var pn = apply(parentNodeGet, n, []); if (pn) apply(removeChild, pn, [n]); }
        else removeRefusedIn(n);
      }
    }
  });
  var observe = MutationObserver.prototype.observe;
  var OBSERVE = { childList: true, subtree: true };
  apply(observe, observer, [D, OBSERVE]);
  defineProperty(ElementProto, "attachShadow", {
    configurable: true, writable: true, enumerable: true,
    value: function (init) {
      var root = apply(attachShadowNative, this, [init]);
      if (init && init.mode === "open") apply(observe, observer, [root, OBSERVE]);
      return root;
    }
  });

  // 3. Host protocol.
  var port = null, queue = [];
  function send(msg) {
    if (port) port.postMessage(msg);
    else queue.push(msg);
  }
  var pending = null;
  var onConnect = function (ev) {
    if (ev.source !== W.parent || !ev.data || ev.data.type !== "wispen.lens.connect" || !ev.ports || ev.ports.length < 1) return;
    ev.stopImmediatePropagation();
    W.removeEventListener("message", onConnect, true);
    port = ev.ports[0];
    port.onmessage = function (e) {
      var m = e.data;
      if (!m || typeof m !== "object" || !pending) return;
      if (m.type === "trace") pending.resolve(m.data);
      else if (m.type === "traceError") pending.reject(new Error(typeof m.message === "string" && m.message ? m.message : "the dashboard could not load this trace"));
    };
    var q = queue;
    queue = [];
    for (var i = 0; i < q.length; i++) port.postMessage(q[i]);
  };
  W.addEventListener("message", onConnect, true);

  // 4. window.wispen.
  var promise = null;
  function getTrace() {
    if (promise) return promise;
    promise = new PromiseCtor(function (resolve, reject) {
      var done = false;
      pending = {
        resolve: function (d) { if (!done) { done = true; resolve(d); } },
        reject: function (e) { if (!done) { done = true; reject(e); } }
      };
      setTimeoutFn(function () { pending.reject(new Error("the dashboard did not send this trace within " + 10 + " seconds")); }, 10000);
    });
    send({ type: "getTrace" });
    return promise;
  }
  defineProperty(W, "wispen", { value: freeze({ getTrace: getTrace }), writable: false, configurable: false, enumerable: true });

  // 5. Size.
  var lastHeight = -1;
  function report() {
    var de = D.documentElement, b = D.body;
    var h = MathCeil(MathMax(de ? de.scrollHeight : 0, b ? b.scrollHeight : 0));
    if (h !== lastHeight) { lastHeight = h; send({ type: "resize", height: h }); }
  }
  function startResize() {
    report();
    if (typeof W.ResizeObserver === "function" && D.documentElement) new W.ResizeObserver(report).observe(D.documentElement);
  }
  if (D.readyState === "loading") D.addEventListener("DOMContentLoaded", startResize);
  else startResize();

  // 6. Errors.
  function cut(s) { s = StringCtor(s); return s.length > 500 ? s.slice(0, 500) : s; }
  W.addEventListener("error", function (ev) { send({ type: "error", message: cut(ev.message || "error") }); });
  W.addEventListener("unhandledrejection", function (ev) {
    var r = ev.reason;
    send({ type: "error", message: cut((r && r.message) || r || "unhandled rejection") });
  });
})();
