#include "internal/endpoint/dashboard/lenses.h"

#include <gtest/gtest.h>

#include "internal/lensstore/lensstore.h"
#include "lib/json/json.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/lens/lens_data_json.h"

namespace wispen::endpoint::dashboard {
namespace {

std::string LensFile(std::string_view id, int version, std::string_view title = "T") {
  return fmt::format(
      "<!doctype html>\n<script type=\"application/wispen-lens+json\">{{\"id\":\"{}\",\"title\":\"{}\","
      "\"version\":{},\"api\":\"wispen.lens.v1\"}}</script>\n<script>window.wispen.getTrace()</script>\n",
      id, title, version);
}

std::string Line(std::string_view ts, std::string_view action, std::string_view harness, std::string_view session,
                 std::string_view extra = "") {
  return fmt::format(
      R"({{"timestamp":"{}","event":{{"action":"{}","category":"prompt"}},"severity":"info","harness":{{"name":"{}"}},"session":{{"id":"{}"}}{}}})",
      ts, action, harness, session, extra) + "\n";
}

class LensTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
  }
  fs::path log_;
};

TEST_F(LensTest, BuiltinLensesAreValidAndLintClean) {
  auto infos = BuiltinLenses();
  ASSERT_TRUE(infos) << infos.error().Message();
  std::vector<std::string> ids;
  for (const auto& i : *infos) {
    ids.push_back(i.id);
    EXPECT_EQ(i.source, "builtin");
    EXPECT_EQ(i.version, 1);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"activity", "approvals", "failures", "files-changed", "mcp", "prompts",
                                           "security-review", "skills", "token-usage"}));
  morvellanobserve::LensManifestV1 m;
  ASSERT_TRUE(BuiltinLensManifest("approvals", &m));
  EXPECT_EQ(m.title, "Approvals & Policy");
  EXPECT_EQ(m.icon, "check");
  EXPECT_EQ(m.author, "Wispen");
  EXPECT_FALSE(BuiltinLensManifest("Approvals", &m));
  EXPECT_FALSE(BuiltinLensManifest("nothere", &m));
  for (const auto& f : EmbeddedLensFiles()) {
    EXPECT_EQ(lensstore::Lint(f.bytes), std::vector<lensstore::LintFinding>{}) << f.name;
  }
  // A misnamed built-in fails the load.
  auto bad = loadBuiltinLenses({{"lenses/other.lens.html", LensFile("demo", 1)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "built-in lens lenses/other.lens.html declares id \"demo\"; name the file demo.lens.html");
}

TEST_F(LensTest, RegistryListAndFrames) {
  fs::path store = lensstore::Dir(true);
  testutil::WriteFileOrDie(store / "prompts.lens.html", LensFile("prompts", 5, "Mine"));
  testutil::WriteFileOrDie(store / "zz-store.lens.html", LensFile("zz-store", 1));
  testutil::WriteFileOrDie(store / "broken.lens.html", LensFile("other", 1));
  fs::path file = TempDir() / "b-file.lens.html";
  testutil::WriteFileOrDie(file, LensFile("b-file", 2));

  // A file lens may not take a built-in id.
  fs::path taken = TempDir() / "taken.html";
  testutil::WriteFileOrDie(taken, LensFile("activity", 1));
  auto refused = NewLensRegistry({taken}, store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "lens " + taken.string() + ": lens id \"activity\" is already taken");

  auto reg = NewLensRegistry({file}, store);
  ASSERT_TRUE(reg) << reg.error().Message();
  std::vector<std::string> listed;
  for (const auto& l : reg->list().lenses) listed.push_back(l.id + ":" + l.source);
  EXPECT_EQ(listed, (std::vector<std::string>{"activity:builtin", "approvals:builtin", "b-file:file",
                                              "failures:builtin", "files-changed:builtin", "mcp:builtin",
                                              "prompts:builtin", "security-review:builtin", "skills:builtin",
                                              "token-usage:builtin", "zz-store:store"}));
  EXPECT_TRUE(EncodeLensList(reg->list()).starts_with("{\"lenses\":[{\"id\":\"activity\",\"title\":\"Activity\""));

  auto header = [](const FrameAnswer& a, std::string_view name) {
    for (const auto& [k, v] : a.headers)
      if (k == name) return v;
    return std::string("<none>");
  };
  // The installed "prompts" is shadowed by the built-in.
  auto prompts = reg->serveLensFrame("GET", "/lenses/frame/prompts");
  EXPECT_EQ(prompts.status, 200);
  EXPECT_NE(prompts.body.find("\"title\": \"Prompts\""), std::string::npos);
  EXPECT_EQ(header(prompts, "Content-Security-Policy").size(), 237u);
  EXPECT_EQ(header(prompts, "Content-Security-Policy"), kLensFrameCSP);
  EXPECT_EQ(header(prompts, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(prompts, "Cache-Control"), "no-store");
  EXPECT_EQ(header(prompts, "Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(header(prompts, "X-DNS-Prefetch-Control"), "off");
  EXPECT_EQ(header(prompts, "X-Frame-Options"), "<none>");
  EXPECT_EQ(prompts.drop_headers, std::vector<std::string>{"X-Frame-Options"});

  struct Case {
    std::string method, path;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"HEAD", "/lenses/frame/activity", 200, ""},
      {"GET", "/lenses/frame/zz-store", 200, "<!doctype html><style>:root{"},
      {"GET", "/lenses/frame/b-file", 200, "<!doctype html><style>"},
      {"POST", "/lenses/frame/activity", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/lenses/frame/", 404, "404 page not found\n"},
      {"GET", "/lenses/frame/Activity", 404, "404 page not found\n"},
      {"GET", "/lenses/frame/under_score", 404, "404 page not found\n"},
      {"GET", "/lenses/frame/missing", 404, "404 page not found\n"},
      {"GET", "/lenses/frame/broken", 500,
       "{\"error\":\"lens broken: file is named for \\\"broken\\\" but declares id \\\"other\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = reg->serveLensFrame(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.body_start.empty()) {
      EXPECT_EQ(a.body, "") << c.path;
    } else {
      EXPECT_TRUE(a.body.starts_with(c.body_start)) << c.path << ": " << a.body.substr(0, 80);
    }
  }
  EXPECT_EQ(header(reg->serveLensFrame("HEAD", "/lenses/frame/activity"), "Content-Security-Policy"), kLensFrameCSP);

  // A file lens edited to declare another id is a 500 until restored.
  testutil::WriteFileOrDie(file, LensFile("c-file", 2));
  auto changed = reg->serveLensFrame("GET", "/lenses/frame/b-file");
  EXPECT_EQ(changed.status, 500);
  EXPECT_EQ(changed.body, "{\"error\":\"lens b-file: lens now declares id \\\"c-file\\\", not \\\"b-file\\\"\"}\n");
  testutil::WriteFileOrDie(file, LensFile("b-file", 3));
  EXPECT_EQ(reg->serveLensFrame("GET", "/lenses/frame/b-file").status, 200);
}

TEST(LensPreludeTest, Placement) {
  std::string block = withLensPrelude("");
  ASSERT_TRUE(block.starts_with("<style>:root{--wispen-text:#111827;"));
  EXPECT_NE(block.find("--wispen-line:rgba(0, 0, 0, 0.1);"), std::string::npos);
  EXPECT_NE(block.find("</style><meta http-equiv=\"x-dns-prefetch-control\" content=\"off\"><script>"),
            std::string::npos);
  EXPECT_TRUE(block.ends_with("</script>"));
  EXPECT_NE(block.find(LensPreludeScript()), std::string::npos);
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\n\r\n  <!DOCTYPE html>\n<p>x", "<!DOCTYPE html>" + block + "\n<p>x"},
      {"\n  <p>no doctype</p>", block + "\n  <p>no doctype</p>"},
      {"\xEF\xBB\xBF<p>x", block + "<p>x"},
      {"<!doctype", block + "<!doctype"},
      {"\xEF\xBB", block + "\xEF\xBB"},
  };
  for (const auto& c : cases) EXPECT_EQ(withLensPrelude(c.in), c.want) << c.in;
}

TEST_F(LensTest, SessionLensData) {
  testutil::WriteFileOrDie(log_.string() + ".1", Line("2025-01-01T00:00:01Z", "prompt.submitted", "Claude Code", "s1"));
  testutil::WriteFileOrDie(
      log_, Line("2025-01-01T00:00:02Z", "prompt.submitted", "Claude Code", "s1") +
                Line("2025-01-01T00:00:03Z", "prompt.submitted", "codex", "s2") +
                Line("2025-01-01T00:00:04Z", "prompt.submitted", "codex", "s10") +
                Line("2025-01-01T00:00:05Z", "prompt.submitted", "codex", "xs1") +
                Line("2025-01-01T00:00:06Z", "prompt.submitted", "claude", "s1") +
                Line("2025-01-01T00:00:07Z", "prompt.submitted", "", "s9"));
  auto r = BuildSessionLensData(log_, "s1", true, "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->second);
  const auto& d = r->first;
  EXPECT_EQ(d.api_version, "wispen.lens.v1");
  EXPECT_EQ(d.trace.id, "session:claude_code:s1");
  EXPECT_EQ(d.trace.schema_version, "wispen.trace.v1");
  ASSERT_TRUE(d.trace.range);
  EXPECT_EQ(*d.trace.range, (morvellanobserve::TraceRangeV1{3, 3, 1, 3, 0}));
  std::vector<std::string> sources;
  for (const auto& e : d.trace.events) sources.push_back(e.source_event_id);
  EXPECT_EQ(sources, (std::vector<std::string>{"archive-1-line-1", "line-1", "line-5"}));
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(d.trace.provenance.source, "runtime_jsonl");
  ASSERT_TRUE(d.token_usage);
  EXPECT_EQ(d.token_usage->events_with_usage, 0);
  std::string encoded = EncodeLensData(d);
  EXPECT_TRUE(encoded.starts_with("{\"api_version\":\"wispen.lens.v1\",\"trace\":{")) << encoded.substr(0, 60);
  EXPECT_TRUE(encoded.ends_with(",\"truncated\":false}"));

  // Findings: none without active rules; with a rule that matches nothing
  // an empty list; a match over records without an event id names them.
  auto no_rules = TempDir() / "no-rules";
  fs::create_directories(no_rules);
  auto bare = BuildSessionLensData(log_, "s1", true, no_rules.string());
  ASSERT_TRUE(bare && bare->second);
  EXPECT_FALSE(bare->first.findings);
  auto rules = TempDir() / "rules";
  auto rule = [&](std::string id, std::string match) {
    testutil::WriteFileOrDie(rules / (id + ".rule.yaml"),
                             "id: " + id + "\nversion: 1\ntitle: T\nseverity: low\nstatus: experimental\n"
                             "posture: detect\nmatch: '" + match + "'\nemit: {reason: r}\n"
                             "tests: [{name: t, verdict: match, events: [{}]}]\n");
  };
  rule("never", "e.event.action == \"nothing\"");
  auto quiet = BuildSessionLensData(log_, "s1", true, rules.string());
  ASSERT_TRUE(quiet && quiet->second);
  ASSERT_TRUE(quiet->first.findings);
  EXPECT_EQ(quiet->first.findings->rules_evaluated, 1);
  EXPECT_TRUE(quiet->first.findings->items.empty());
  EXPECT_NE(EncodeLensData(quiet->first).find("\"findings\":{\"rules_evaluated\":1,\"items\":[]}"), std::string::npos);
  rule("prompts", "e.event.action == \"prompt.submitted\"");
  auto hit = BuildSessionLensData(log_, "s1", true, rules.string());
  ASSERT_TRUE(hit && hit->second && hit->first.findings);
  EXPECT_EQ(hit->first.findings->rules_evaluated, 2);
  ASSERT_EQ(hit->first.findings->items.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& f : hit->first.findings->items) ids.insert(ids.end(), f.event_ids.begin(), f.event_ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"archive-1-line-1", "line-1", "line-5"}));

  auto upper = BuildSessionLensData(log_, "S1", true, "");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->second);
  auto blank = BuildSessionLensData(log_, "s9", true, "");
  ASSERT_TRUE(blank && blank->second);
  EXPECT_EQ(blank->first.trace.id, "session::s9");

  // The trace form finds the same records by their projection id.
  auto by_trace = BuildLensData(log_, "session:claude_code:s1", true, "");
  ASSERT_TRUE(by_trace) << by_trace.error().Message();
  ASSERT_TRUE(by_trace->second);
  EXPECT_EQ(by_trace->first.trace.events.size(), 3u);
  auto none = BuildLensData(log_, "session:claude_code:nope", true, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
}

TEST(LensBudgetTest, FitsExactlyOrCuts) {
  morvellanobserve::TraceBundleV1 bundle;
  for (int i = 1; i <= 4; ++i) {
    morvellanobserve::TraceEventV1 e;
    e.id = "e" + std::to_string(i);
    e.number = i;
    e.type = "other";
    bundle.events.push_back(e);
  }
  bundle.range = morvellanobserve::TraceRangeV1{4, 4, 1, 4, 0};
  int64_t exact = 0;
  for (const auto& e : bundle.events) exact += static_cast<int64_t>(json::Marshal(e).size()) + 1;
  auto whole = bundle;
  EXPECT_FALSE(fitLensEvents(whole, exact));
  EXPECT_EQ(whole.events.size(), 4u);
  auto cut = bundle;
  EXPECT_TRUE(fitLensEvents(cut, exact - 1));
  EXPECT_EQ(cut.events.size(), 3u);
  EXPECT_EQ(*cut.range, (morvellanobserve::TraceRangeV1{4, 3, 1, 3, 0}));
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
