// `endpoint pi sync` over a flavour's own sessions folder, and what the
// views make of the flavour's swept records beside its extension's live
// ones: a session Oh My Pi recorded, with the records its extension wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "cmd/root.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kTestdata = std::string(WISPEN_SOURCE_DIR) + "/runtimes/omp/testdata/";
constexpr const char* kFileName =
    "2026-12-17T09-00-00-281Z_01a2ca14-1c21-7491-a9f2-7361d1ea0d26.jsonl";

class PiFlavourSyncTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* var : {"PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "PI_PROFILE", "OMP_PROFILE",
                            "OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR"}) {
      SetEnv(var, std::nullopt);
    }
    SetEnv("CLAUDE_CONFIG_DIR", (TempDir() / "no-claude").string());
    SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
    sessions_ = Home() / ".omp" / "agent" / "sessions";
    testutil::WriteFileOrDie(sessions_ / "--w-project--" / kFileName,
                             testutil::ReadFileOrDie(kTestdata + "session.jsonl"));
    log_ = TempDir() / "L.jsonl";
  }
  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = NewRootCommand();
    root->SetOut(&out_);
    root->SetErr(&err_);
    return root->Execute(args);
  }
  std::vector<morvellanobserve::Event> Logged() {
    std::vector<morvellanobserve::Event> out;
    if (!fs::exists(log_)) return out;
    const std::string data = testutil::ReadFileOrDie(log_);
    size_t at = 0;
    while (at < data.size()) {
      size_t nl = data.find('\n', at);
      if (nl == std::string::npos) nl = data.size();
      if (nl > at) {
        auto ev = morvellanobserve::UnmarshalEvent(std::string_view(data).substr(at, nl - at));
        EXPECT_TRUE(ev);
        if (ev) out.push_back(*ev);
      }
      at = nl + 1;
    }
    return out;
  }
  // token-usage's totals over the log.
  json::Value Totals() {
    Status st = Run({"token-usage", "--json", "--log-path", log_.string()});
    EXPECT_TRUE(st) << st.error().Message();
    auto report = json::Parse(out_.str());
    EXPECT_TRUE(report) << out_.str();
    if (!report || report->Find("totals") == nullptr) return json::Value::Object();
    return *report->Find("totals");
  }
  fs::path State(const char* file) { return UserBaseDir() / "state" / file; }

  fs::path sessions_, log_;
  cli::StringWriter out_, err_;
  // 2026-12-18: the session ran the day before.
  testutil::Override<std::function<sessionsweep::TimePoint()>> clock_{
      sessionsweep::SweepNow, [] { return sessionsweep::TimePoint(std::chrono::seconds(1798070400)); }};
  testutil::Override<std::function<bool()>> analytics_{sessionsweep::AnalyticsEnabled,
                                                       [] { return false; }};
};

TEST_F(PiFlavourSyncTest, PiSyncOfOhMyPisFolderReadsItAsOhMyPis) {
  Status st = Run({"endpoint", "pi", "sync", "--sessions-dir", sessions_.string(), "--log-path",
                   log_.string()});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(out_.str().find("Oh My Pi"), std::string::npos) << out_.str();
  const auto events = Logged();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.harness.name, "omp") << e.event.action;
  EXPECT_TRUE(fs::exists(State("omp.json")));
  EXPECT_FALSE(fs::exists(State("pi.json")));
  // The sweep keeps its cursors in the same file: it reads nothing again.
  ASSERT_TRUE(Run({"endpoint", "sessions", "sync", "--log-path", log_.string()}));
  EXPECT_EQ(Logged().size(), events.size());
  ASSERT_TRUE(Run({"endpoint", "pi", "status", "--sessions-dir", sessions_.string()}));
  EXPECT_NE(out_.str().find("Oh My Pi"), std::string::npos) << out_.str();

  // Another folder is Pi's, as before.
  const fs::path other = TempDir() / "elsewhere";
  fs::copy(sessions_, other, fs::copy_options::recursive);
  const fs::path other_log = TempDir() / "other.jsonl";
  ASSERT_TRUE(Run({"endpoint", "pi", "sync", "--sessions-dir", other.string(), "--log-path",
                   other_log.string()}));
  log_ = other_log;
  for (const auto& e : Logged()) EXPECT_EQ(e.harness.name, "pi_cli");
}

// The extension's records, then a sync of the session file, by either
// command: the views show each action once and count the tokens once.
TEST_F(PiFlavourSyncTest, SweptRecordsFoldWithTheExtensionsRecords) {
  const std::string live = testutil::ReadFileOrDie(kTestdata + "live.jsonl");
  const std::vector<std::vector<std::string>> syncs = {
      {"endpoint", "sessions", "sync"},
      {"endpoint", "pi", "sync", "--sessions-dir", sessions_.string()},
  };
  for (size_t i = 0; i < syncs.size(); ++i) {
    SCOPED_TRACE(syncs[i][1]);
    fs::remove_all(UserBaseDir() / "state");
    testutil::WriteFileOrDie(log_, live);
    const size_t live_count = Logged().size();
    const json::Value before = Totals();
    std::vector<std::string> args = syncs[i];
    args.insert(args.end(), {"--log-path", log_.string()});
    Status st = Run(args);
    ASSERT_TRUE(st) << st.error().Message();
    auto events = Logged();
    ASSERT_GT(events.size(), live_count) << "the sync adds the session file's records";
    for (size_t j = live_count; j < events.size(); ++j) {
      EXPECT_EQ(events[j].harness.name, "omp");
      EXPECT_EQ(events[j].harness.collection_method, "poll");
    }
    morvellanobserve::FoldEventChannels(events);
    std::map<std::string, int> calls;
    int prompts = 0;
    for (const auto& e : events) {
      const std::string& a = e.event.action;
      const bool call = a.starts_with("tool.") || a.starts_with("command.") || a.starts_with("file.");
      if (call && e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call) {
        ++calls[e.gen_ai->tool->call->id];
      }
      if (a == "prompt.submitted") ++prompts;
    }
    EXPECT_EQ(calls.size(), 7u);
    for (const auto& [id, n] : calls) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(prompts, 1);
    const json::Value after = Totals();
    for (const char* k : {"input_tokens", "output_tokens", "cache_read_input_tokens"}) {
      ASSERT_NE(after.Find(k), nullptr) << k;
      EXPECT_EQ(after.Find(k)->raw(), before.Find(k)->raw()) << k;
    }
  }
}

}  // namespace
}  // namespace wispen::cmd
