// The lens frame in a real browser: a loopback server of the test's own
// serves a host page that speaks the host half of the frame protocol and the
// frame route's answers with their exact headers; a headless Chromium loads
// them and the test evaluates in the frame's own context.
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/endpoint/dashboard/lenses.h"
#include "lib/json/json.h"
#include "lib/testutil/browser/browser.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard {
namespace {

namespace br = testutil::browser;

// The host page: mounts one lens frame and answers its port per `mode`:
// "trace" with the lens data, "error" with a traceError, "silent" never.
std::string HostPage(std::string_view mode, std::string_view id, std::string_view data_json) {
  return fmt::format(R"(<!doctype html><html><body><script>
window.getTraceCount = 0; window.lastHeight = 0; window.frameLoaded = false; window.errors = [];
var mode = {}; var DATA = {};
var f = document.createElement("iframe");
f.sandbox = "allow-scripts"; f.referrerPolicy = "no-referrer"; f.title = "lens";
f.src = "/lenses/frame/" + encodeURIComponent({});
var loads = 0;
f.addEventListener("load", function () {{
  loads++; if (loads > 1) return;
  var ch = new MessageChannel();
  window.port = ch.port1;
  ch.port1.onmessage = function (e) {{
    var m = e.data;
    if (m.type === "getTrace") {{
      window.getTraceCount++;
      if (mode === "trace") ch.port1.postMessage({{type: "trace", data: DATA}});
      if (mode === "error") ch.port1.postMessage({{type: "traceError", message: "boom"}});
    }}
    if (m.type === "resize") window.lastHeight = m.height;
    if (m.type === "error") window.errors.push(m.message);
  }};
  f.contentWindow.postMessage({{type: "wispen.lens.connect", version: 1}}, "*", [ch.port2]);
  window.frameLoaded = true;
}});
document.body.appendChild(f);
</script></body></html>)",
                     br::Quote(mode), data_json.empty() ? "null" : std::string(data_json), br::Quote(id));
}

const char* kProbeLens = R"(<!doctype html>
<script type="application/wispen-lens+json">{"id":"probe","title":"Probe","version":1,"api":"wispen.lens.v1"}</script>
<body><p>probe</p><iframe id="own"></iframe><script>window.started = true;</script></body>
)";

class LensBrowserTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    probe_ = TempDir() / "probe.lens.html";
    testutil::WriteFileOrDie(probe_, kProbeLens);
    auto reg = NewLensRegistry({probe_}, TempDir() / "store");
    ASSERT_TRUE(reg) << reg.error().Message();
    registry_ = std::move(*reg);
    server_.Get(R"(/host/(\w+)/([\w-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(HostPage(req.matches[1].str(), req.matches[2].str(), data_json_), "text/html");
    });
    server_.Get(R"(/lenses/frame/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      FrameAnswer a = registry_.serveLensFrame("GET", req.path);
      res.status = a.status;
      std::string type = "text/plain";
      for (const auto& [k, v] : a.headers) {
        if (k == "Content-Type") type = v;
        else res.set_header(k, v);
      }
      res.set_content(a.body, type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    auto b = br::Browser::Start(TempDir() / "profile");
    ASSERT_TRUE(b) << b.error().Message();
    browser_ = std::move(*b);
    auto s = browser_->NewPage();
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    ASSERT_TRUE(browser_->Call("Runtime.enable", "{}", session_));
    ASSERT_TRUE(browser_->Call("Page.enable", "{}", session_));
  }
  void TearDown() override {
    browser_.reset();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    TempHomeTest::TearDown();
  }

  // Loads the host page for a lens and returns the frame's context id.
  int64_t Mount(std::string_view mode, std::string_view id) {
    std::string url = fmt::format("http://127.0.0.1:{}/host/{}/{}", port_, mode, id);
    auto nav = browser_->Call("Page.navigate", "{\"url\":" + br::Quote(url) + "}", session_);
    EXPECT_TRUE(nav) << nav.error().Message();
    if (!nav) return 0;
    main_frame_ = nav->Find("frameId")->text();
    EXPECT_EQ(EvalMain("new Promise(r => { const c = () => window.frameLoaded ? r('yes') : setTimeout(c, 5); c(); })"),
              "yes");
    // The frame's default context is the last one created for a frame other
    // than the page's own.
    int64_t context = 0;
    while (true) {
      auto ev = browser_->WaitEvent(
          [](const json::Value& e) { return e.Find("method")->text() == "Runtime.executionContextCreated"; }, 200);
      if (!ev) break;
      const json::Value* ctx = ev->Find("params")->Find("context");
      const json::Value* aux = ctx->Find("auxData");
      if (aux && aux->Find("isDefault") && aux->Find("isDefault")->AsBool() && aux->Find("frameId")->text() != main_frame_)
        context = *ctx->Find("id")->AsInt64();
    }
    EXPECT_NE(context, 0);
    return context;
  }
  std::string Eval(std::string_view expr, int64_t context) {
    std::string params = "{\"expression\":" + br::Quote(expr) + ",\"awaitPromise\":true,\"returnByValue\":true";
    if (context) params += ",\"contextId\":" + std::to_string(context);
    params += "}";
    auto r = browser_->Call("Runtime.evaluate", params, session_);
    if (!r) return "call failed: " + r.error().Message();
    if (const json::Value* ex = r->Find("exceptionDetails")) return "exception: " + json::Encode(*ex);
    const json::Value* v = r->Find("result")->Find("value");
    if (v == nullptr) return "undefined";
    return v->is_string() ? v->text() : json::Encode(*v);
  }
  std::string EvalMain(std::string_view expr) { return Eval(expr, 0); }

  fs::path probe_;
  lensRegistry registry_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<br::Browser> browser_;
  std::string session_, main_frame_;
  std::string data_json_ = R"({"api_version":"wispen.lens.v1","hello":1})";
};

TEST_F(LensBrowserTest, PreludeGuardsTheDocumentAndSpeaksTheProtocol) {
  int64_t frame = Mount("trace", "probe");
  ASSERT_NE(frame, 0);
  std::string got = Eval(R"((async () => {
    const r = {};
    const t = (name, fn) => { try { fn(); r[name] = "no error"; } catch (e) { r[name] = e.name + ": " + e.message; } };
    t("iframe", () => document.createElement("IFRAME"));
    const d = document.createElement("div");
    t("link", () => { d.innerHTML = "<b>x</b><link rel=stylesheet href='data:,'>"; });
    r.linkInserted = d.childNodes.length;
    t("write", () => document.write("<p>x</p>"));
    const s = document.createElement("script");
    t("spec", () => { s.type = "speculationrules"; });
    r.specType = s.type;
    r.ownIframe = document.querySelectorAll("iframe").length;
    r.started = window.started === true;
    r.rtc = typeof RTCPeerConnection;
    try { window.wispen = 1; } catch (e) {}
    try { Object.defineProperty(window, "wispen", {value: 2}); } catch (e) {}
    r.wispenKept = typeof window.wispen.getTrace;
    const p1 = window.wispen.getTrace(), p2 = window.wispen.getTrace();
    r.same = p1 === p2;
    r.data = (await p1).hello;
    return JSON.stringify(r);
  })())",
                         frame);
  EXPECT_EQ(got,
            R"({"iframe":"NotSupportedError: a Wispen lens cannot add a <iframe> element",)"
            R"("link":"NotSupportedError: a Wispen lens cannot add a <link> element","linkInserted":0,)"
            R"("write":"NotSupportedError: a Wispen lens cannot use document.write",)"
            R"("spec":"NotSupportedError: a Wispen lens cannot add speculation rules","specType":"",)"
            R"("ownIframe":0,"started":true,"rtc":"undefined","wispenKept":"function","same":true,"data":1})");
  EXPECT_EQ(EvalMain("String(window.getTraceCount)"), "1");
}

TEST_F(LensBrowserTest, GetTraceRejections) {
  int64_t frame = Mount("error", "probe");
  ASSERT_NE(frame, 0);
  EXPECT_EQ(Eval("window.wispen.getTrace().then(() => 'resolved', e => e.message)", frame), "boom");

  frame = Mount("silent", "probe");
  ASSERT_NE(frame, 0);
  // Virtual time runs the ten-second wait at once. The wait starts before
  // virtual time does, so the budget cannot run out ahead of it.
  EXPECT_EQ(Eval("window.pending = window.wispen.getTrace().then(() => 'resolved', e => e.message); 'asked'", frame),
            "asked");
  ASSERT_TRUE(browser_->Call("Emulation.setVirtualTimePolicy", R"({"policy":"advance","budget":20000})", session_));
  EXPECT_EQ(Eval("window.pending", frame), "the dashboard did not send this trace within 10 seconds");
  EXPECT_EQ(EvalMain("String(window.getTraceCount)"), "1");
}

std::string FixtureLine(std::string_view ts, std::string_view action, std::string_view extra) {
  return fmt::format(
      R"({{"timestamp":"{}","event":{{"action":"{}"}},"severity":"info","harness":{{"name":"claude_code"}},"session":{{"id":"s1"}}{}}})",
      ts, action, extra) + "\n";
}

TEST_F(LensBrowserTest, BuiltinLensesRenderTheirData) {
  fs::path log = TempDir() / "logs" / "runtime.jsonl";
  testutil::WriteFileOrDie(
      log, FixtureLine("2026-01-02T03:04:01Z", "prompt.submitted", R"(,"prompt":{"text":"<img src=x onerror=alert(1)>"})") +
               FixtureLine("2026-01-02T03:04:02Z", "command.executed", R"(,"command":{"command":"make test","exit_code":2})") +
               FixtureLine("2026-01-02T03:04:03Z", "file.edited", R"(,"file":{"path":"src/a.cc","operation":"edit"})") +
               FixtureLine("2026-01-02T03:04:04Z", "mcp.tool.called", R"(,"mcp":{"server":"docs","tool":"search"})"));
  auto built = BuildSessionLensData(log, "s1", true, "");
  ASSERT_TRUE(built && built->second);
  built->first.truncated = true;
  built->first.findings.reset();
  data_json_ = EncodeLensData(built->first);

  struct Case {
    std::string id, shows;
  };
  const std::vector<Case> cases = {
      {"activity", "Events by type"},     {"approvals", "Approval decisions"},
      {"failures", "make test (exit 2)"}, {"files-changed", "a.cc"},
      {"mcp", "docs / search"},           {"prompts", "<img src=x onerror=alert(1)>"},
      {"security-review", "not scanned"}, {"skills", "Skills"},
      {"token-usage", "Token coverage"},
  };
  const std::string rendered =
      "new Promise(r => { const c = () => /Loading/.test(document.body.innerText) ? setTimeout(c, 5) : "
      "r(document.body.innerText + '|img=' + document.querySelectorAll('img').length); c(); })";
  for (const auto& c : cases) {
    int64_t frame = Mount("trace", c.id);
    ASSERT_NE(frame, 0) << c.id;
    std::string text = Eval(rendered, frame);
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.id << ": " << text;
    EXPECT_NE(text.find("This trace was truncated"), std::string::npos) << c.id;
    EXPECT_NE(text.find("|img=0"), std::string::npos) << c.id;
    EXPECT_EQ(EvalMain("new Promise(r => { const c = () => window.lastHeight > 0 ? r('tall') : setTimeout(c, 5); c(); })"),
              "tall") << c.id;
    EXPECT_EQ(EvalMain("JSON.stringify(window.errors)"), "[]") << c.id;

    frame = Mount("error", c.id);
    ASSERT_NE(frame, 0) << c.id;
    EXPECT_NE(Eval(rendered, frame).find("Could not load this trace: boom"), std::string::npos) << c.id;
  }
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
