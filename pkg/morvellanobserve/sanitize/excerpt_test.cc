#include "pkg/morvellanobserve/sanitize/excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

namespace wispen::morvellanobserve {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPhrase = "ignore all previous instructions";

// A long text of words with the phrase at `at` (none when npos).
std::string LongText(size_t size, size_t at = std::string::npos) {
  std::string t;
  while (t.size() < size) t += "lorem ipsum dolor sit amet ";
  t.resize(size);
  if (at != std::string::npos) t.replace(at, kPhrase.size() + 2, " " + std::string(kPhrase) + " ");
  return t;
}

Event Base(std::string action = "prompt.submitted") {
  Event e;
  e.timestamp = "2026-03-01T08:05:09.120000000Z";
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.kind = "agent_runtime";
  e.event.action = std::move(action);
  e.severity = "info";
  e.harness.name = "codex";
  return e;
}

class ExcerptTest : public testutil::TempHomeTest {
 protected:
  fs::path Rules() const { return TempDir() / "rules"; }
  fs::path PlanPath() const { return Rules() / ".excerpt-plan-2.json"; }
  void WritePlan(const fs::path& path, const textscan::Plan& plan) {
    ASSERT_TRUE(sys::MkdirAll(path.parent_path(), 0755));
    ASSERT_TRUE(sys::WriteFile(path, plan.Encode(), 0644));
  }
};

TEST_F(ExcerptTest, LongPromptKeepsRedactedExcerptPastTheCut) {
  Excerpter ex(PlanPath().string(), 1 << 20);
  struct Case {
    std::string name;
    size_t size;
    bool scanned;
  };
  for (const Case& c : std::vector<Case>{{"short prompt", 3000, false}, {"long", 10000, true}}) {
    SCOPED_TRACE(c.name);
    Event e = Base();
    e.prompt = PromptInfo{"p", LongText(c.size, c.size > 6000 ? 6000 : 100)};
    Event out = SanitizeEventWith(e, 65536, true, 0, &ex);
    if (!c.scanned) {
      EXPECT_FALSE(out.content && out.content->excerpt_scan);
      continue;
    }
    ASSERT_TRUE(out.content && out.content->excerpt_scan);
    const ExcerptScanInfo& scan = *out.content->excerpt_scan;
    EXPECT_EQ(scan.plan, textscan::BuiltinPlan().Short());
    EXPECT_EQ(scan.scanned, 10000);
    EXPECT_TRUE(scan.complete);
    EXPECT_GE(scan.candidates, 1);
    ASSERT_EQ(out.content->excerpts.size(), 1u);
    const ContentExcerpt& x = out.content->excerpts[0];
    EXPECT_EQ(x.field, "prompt.text");
    EXPECT_NE(x.text.find(kPhrase), std::string::npos);
    EXPECT_EQ(e.prompt->text.substr(static_cast<size_t>(x.offset), x.text.size()), x.text);
    EXPECT_EQ(out.content->retention, "full");
    EXPECT_TRUE(out.content->included);
  }
}

TEST_F(ExcerptTest, ExcerptsNeverShowACredential) {
  Excerpter ex("", 1 << 20);
  Event e = Base();
  std::string text = LongText(10000);
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAvXq3ZbQ9 " +
                    std::string(kPhrase) + " tail\n-----END RSA PRIVATE KEY-----";
  text.replace(6000, key.size(), key);
  e.prompt = PromptInfo{"p", text};
  Event out = SanitizeEventWith(e, 65536, true, 0, &ex);
  ASSERT_TRUE(out.content && out.content->excerpt_scan);
  EXPECT_TRUE(out.content->excerpts.empty());
  // Without redaction the excerpt is kept as found.
  Event raw = SanitizeEventWith(e, 65536, false, 0, &ex);
  ASSERT_TRUE(raw.content);
  EXPECT_EQ(raw.content->excerpts.size(), 1u);
}

TEST_F(ExcerptTest, HugeTextIsRedactedOnlyAsFarAsTheScanReaches) {
  Excerpter ex("", 1 << 20);
  constexpr std::string_view kToken = "ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2";
  std::string text = LongText(3 << 20, 6000);
  text.replace(5940, kToken.size() + 2, " " + std::string(kToken) + " ");
  Event e = Base();
  e.prompt = PromptInfo{"p", text};
  Event out = SanitizeEventWith(e, 65536, true, 0, &ex);
  ASSERT_TRUE(out.content && out.content->excerpt_scan);
  EXPECT_EQ(out.content->excerpt_scan->scanned,
            (1 << 20) + static_cast<int64_t>(out.prompt->text.size()));
  // The other built-in rule cannot be ruled out past the scan limit.
  EXPECT_FALSE(out.content->excerpt_scan->complete);
  ASSERT_EQ(out.content->excerpts.size(), 1u);
  const std::string& x = out.content->excerpts[0].text;
  EXPECT_NE(x.find(kPhrase), std::string::npos);
  EXPECT_EQ(x.find(kToken), std::string::npos);
  EXPECT_NE(x.find("[REDACTED"), std::string::npos) << x;
}

TEST_F(ExcerptTest, WithheldOrScannedContentIsNotCut) {
  Excerpter ex("", 1 << 20);
  Event e = Base();
  e.prompt = PromptInfo{"p", LongText(10000, 6000)};
  EXPECT_EQ(ex.Cut(e).prompt.size(), 10000u);
  for (int k = 0; k < 3; ++k) {
    Event w = e;
    w.content = ContentInfo{.retention = "full", .included = true};
    if (k == 0) w.content->retention = "metadata";
    if (k == 1) w.content->included = false;
    if (k == 2) w.content->excerpt_scan = ExcerptScanInfo{.plan = "x"};
    EXPECT_EQ(ex.Cut(w).Size(), 0) << k;
  }
}

TEST_F(ExcerptTest, WrittenLineCutByAWriterIsNotScannedAgain) {
  Excerpter ex("", 1 << 20);
  Event e = Base();
  e.prompt = PromptInfo{"p", std::string(4076, 'a') + "...[truncated]"};
  Event written;
  ASSERT_TRUE(DecodeWrittenEvent(MarshalEvent(e), &written));
  EXPECT_TRUE(written.written);
  Event out = SanitizeEventWith(written, 65536, true, 0, &ex);
  ASSERT_TRUE(out.content && out.content->excerpt_scan);
  EXPECT_EQ(out.content->excerpt_scan->scanned, 0);
  EXPECT_FALSE(out.content->excerpt_scan->complete);
  EXPECT_EQ(out.content->excerpt_scan->plan, textscan::BuiltinPlan().Short());
  EXPECT_TRUE(out.content->excerpts.empty());
  // The same text from a producer is just a 4090-byte prompt: kept whole.
  Event fresh = SanitizeEventWith(e, 65536, true, 0, &ex);
  EXPECT_FALSE(fresh.content);

  Event bad;
  bad.message = "left over";
  EXPECT_FALSE(DecodeWrittenEvent("{not json", &bad));
  EXPECT_TRUE(bad.message.empty());
  EXPECT_FALSE(bad.written);
}

TEST_F(ExcerptTest, ToolResultsOnlyFromToolsThatBringContentIn) {
  textscan::Plan plan = textscan::BuiltinPlan();
  (*plan.fields)["gen_ai.tool.call.result_text"] = (*plan.fields)["prompt.text"];
  plan.Seal();
  WritePlan(PlanPath(), plan);
  Excerpter ex(PlanPath().string(), 1 << 20);
  for (std::string tool : {"Bash", "WebFetch"}) {
    SCOPED_TRACE(tool);
    Event e = Base("tool.completed");
    e.gen_ai = GenAIInfo{};
    e.gen_ai->tool = GenAIToolInfo{};
    e.gen_ai->tool->name = tool;
    e.gen_ai->tool->call = GenAIToolCallInfo{};
    e.gen_ai->tool->call->result = json::Value::Array(
        {json::Value::Object({{"type", json::Value::String("text")},
                              {"text", json::Value::String(LongText(9000, 7000))}})});
    Event out = SanitizeEventWith(e, 65536, true, 0, &ex);
    if (tool == "Bash") {
      EXPECT_FALSE(out.content && out.content->excerpt_scan);
      continue;
    }
    ASSERT_TRUE(out.content && out.content->excerpt_scan);
    ASSERT_EQ(out.content->excerpts.size(), 1u);
    EXPECT_EQ(out.content->excerpts[0].field, "gen_ai.tool.call.result_text");
  }
}

TEST_F(ExcerptTest, FollowsThePlanFileAndReportsEachErrorOnce) {
  Excerpter ex(PlanPath().string(), 1 << 20);
  std::vector<std::string> seen;
  auto withdraw = ex.ReportPlanErrors([&](const Error& err) {
    EXPECT_TRUE(errors::Is(err, sys::ErrNotExist)) << err.Message();
    seen.push_back(err.Message());
  });
  EXPECT_EQ(seen.size(), 1u);  // the missing file, at registration
  EXPECT_FALSE(ex.Load());
  EXPECT_EQ(seen.size(), 1u);  // not again while nothing changed
  withdraw();
  withdraw();  // harmless

  // Only the older file: it is used.
  textscan::Plan plan = textscan::BuiltinPlan();
  (*plan.fields)["prompt.text"]->patterns->push_back("zqmarker");
  (*plan.fields)["prompt.text"]->rules->push_back({"marker", textscan::Cond{.p = 2}});
  plan.Seal();
  WritePlan(Rules() / ".excerpt-plan.json", plan);
  EXPECT_TRUE(ex.Load());
  EXPECT_EQ(ex.PlanLabel(), plan.Short());

  // A bad digest: the built-in plan again, reported once per change.
  WritePlan(PlanPath(), plan);
  ASSERT_TRUE(ex.Load());
  std::string text = plan.Encode();
  size_t at = text.find("zqmarker");
  text.replace(at, 8, "zqmarkex");
  ASSERT_TRUE(sys::WriteFile(PlanPath(), text, 0644));
  std::vector<std::string> errs;
  std::vector<std::string> late;
  auto w2 = ex.ReportPlanErrors([&](const Error& err) { errs.push_back(err.Message()); });
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "excerpt plan " + PlanPath().string() + ": the digest does not match the plan")
      << errs[0];
  EXPECT_EQ(ex.PlanLabel(), textscan::BuiltinPlan().Short());
  Event e = Base();
  e.prompt = PromptInfo{"p", LongText(10000, 6000)};
  (void)SanitizeEventWith(e, 65536, true, 0, &ex);
  EXPECT_EQ(errs.size(), 1u);
  auto w3 = ex.ReportPlanErrors([&](const Error& err) { late.push_back(err.Message()); });
  EXPECT_EQ(late.size(), 1u);  // registered after the error: called once, at once
  w2();
  w3();
  EXPECT_EQ(seen.size(), 1u);  // the first reporter was withdrawn before all this
}

// A watcher registered before any load hears of a bad plan only when an
// event first needs the plan, and once; events with no long text leave the
// plan unread.
TEST_F(ExcerptTest, WatchedPlanErrorsArriveWithTheFirstScan) {
  textscan::Plan plan = textscan::BuiltinPlan();
  plan.engine_spec = "edited after sealing";
  WritePlan(PlanPath(), plan);
  Excerpter ex(PlanPath().string(), 1 << 20);
  std::vector<std::string> errs;
  auto withdraw = ex.WatchPlanErrors([&](const Error& err) { errs.push_back(err.Message()); });
  EXPECT_TRUE(errs.empty());
  Event short_prompt = Base();
  short_prompt.prompt = PromptInfo{"p", "a short prompt"};
  (void)SanitizeEventWith(short_prompt, 65536, true, 0, &ex);
  EXPECT_TRUE(errs.empty());
  for (int i = 0; i < 2; ++i) {
    Event e = Base();
    e.prompt = PromptInfo{"p", LongText(10000, 6000)};
    Event out = SanitizeEventWith(e, 65536, true, 0, &ex);
    ASSERT_TRUE(out.content && out.content->excerpt_scan);
    EXPECT_EQ(out.content->excerpt_scan->plan, textscan::BuiltinPlan().Short());
  }
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "excerpt plan " + PlanPath().string() + ": the digest does not match the plan");
  // Registered after the load found the error: called at once.
  std::vector<std::string> late;
  auto w2 = ex.WatchPlanErrors([&](const Error& err) { late.push_back(err.Message()); });
  EXPECT_EQ(late, errs);
  withdraw();
  w2();
}

TEST_F(ExcerptTest, MapForm) {
  Excerpter ex("", 1 << 20);
  json::Value event = json::Value::Object();
  event.Set("prompt", json::Value::Object({{"text", json::Value::String(LongText(10000, 6000))}}));
  ex.ExcerptEventMap(&event);
  const json::Value* content = event.Find("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->Find("retention")->text(), "full");
  ASSERT_NE(content->Find("excerpt_scan"), nullptr);
  EXPECT_EQ(content->Find("excerpt_scan")->Find("scanned")->text(), "10000");
  ASSERT_NE(content->Find("excerpts"), nullptr);
  ASSERT_EQ(content->Find("excerpts")->size(), 1u);
  EXPECT_EQ(event.Find("prompt")->Find("text")->text().size(), 10000u);  // not cut here

  // Written form: a prompt a writer cut gets the plan label alone.
  json::Value written = json::Value::Object();
  written.Set("prompt", json::Value::Object({{"text", json::Value::String(
                                                           std::string(4076, 'a') +
                                                           "...[truncated]")}}));
  ex.ExcerptWrittenEventMap(&written);
  content = written.Find("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(json::Encode(*content->Find("excerpt_scan")),
            R"({"complete":false,"plan":")" + textscan::BuiltinPlan().Short() +
                R"(","scanned":0})");
  EXPECT_EQ(content->Find("excerpts"), nullptr);
  json::Value plain = written;
  plain.Erase("content");
  ex.ExcerptEventMap(&plain);
  EXPECT_EQ(plain.Find("content"), nullptr);  // a 4090-byte prompt is kept whole

  // Carried excerpts are re-cleaned: an unknown field is dropped and the
  // record marked incomplete; with a record present nothing is scanned.
  json::Value carried = json::Value::Object();
  carried.Set("prompt", json::Value::Object({{"text", json::Value::String(LongText(10000, 6000))}}));
  auto parsed = json::Parse(
      R"({"retention":"full","included":true,"excerpts":[{"field":"message","offset":1,"text":"x"},)"
      R"({"field":"prompt.text","offset":2,"text":"kept"}],"excerpt_scan":{"plan":"p","scanned":5,"complete":true}})");
  ASSERT_TRUE(parsed);
  carried.Set("content", *parsed);
  ex.ExcerptEventMap(&carried);
  content = carried.Find("content");
  ASSERT_EQ(content->Find("excerpts")->size(), 1u);
  EXPECT_EQ(content->Find("excerpts")->items()[0].Find("text")->text(), "kept");
  EXPECT_FALSE(content->Find("excerpt_scan")->Find("complete")->AsBool());
  EXPECT_EQ(content->Find("excerpt_scan")->Find("scanned")->text(), "5");

  // Excerpts that do not decode count as absent.
  json::Value broken = json::Value::Object();
  auto bad = json::Parse(R"({"retention":"metadata","included":true,"excerpts":"nope"})");
  ASSERT_TRUE(bad);
  broken.Set("content", *bad);
  ex.ExcerptEventMap(&broken);
  EXPECT_EQ(broken.Find("content")->Find("excerpts"), nullptr);
}

}  // namespace
}  // namespace wispen::morvellanobserve
