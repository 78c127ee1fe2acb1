#include "runtimes/factory/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/factory/store/collect_json.h"

namespace wispen::factorysession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

const std::string kStart =
    R"({"type":"session_start","id":"r1","timestamp":"2025-01-02T03:04:05Z"})" "\n";
const std::string kUser =
    R"({"type":"message","id":"r2","message":{"role":"user","content":"hi"}})" "\n";
const std::string kAssistant =
    R"({"type":"message","id":"r3","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})" "\n";

class FactoryCollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    dir_ = Home() / ".factory" / "sessions" / "-w";
    opts_.StatePath = DefaultStatePath();
  }
  Cursor CursorOf(const std::string& id) { return CursorIn<&State::sessions>(LoadState, id); }
  fs::path dir_;
};

TEST_F(FactoryCollectTest, CursorFollowsTheTranscript) {
  const fs::path p = dir_ / "s1.jsonl";
  Write(p, kStart + kUser, 1000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted"}));
  const auto first_ids = Ids();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false})");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = json::Parse(testutil::ReadFileOrDie(opts_.StatePath));
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::Encode(*saved),
            R"({"sessions":{"s1":{"last_line":2,"long_lines":true,"mtime_ms":1000000,)"
            R"("size_bytes":)" + std::to_string((kStart + kUser).size()) +
                R"(,"source_path":")" + p.string() + R"(","started":true}},"version":1})");

  // Unchanged: not opened (garbage of the same size and time reads nothing).
  Write(p, std::string(kStart.size() + kUser.size() - 1, 'x') + "\n", 1000);
  auto idle = Pass();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(idle.summary.sessions_changed, 0);
  EXPECT_EQ(idle.summary.malformed_lines, 0);

  // An appended record gives only its events; an unfinished one waits.
  Write(p, kStart + kUser + kAssistant + R"({"type":"mess)", 2000);
  auto grown = Pass();
  ASSERT_FALSE(grown.error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"agent.message", "agent.message"}));
  EXPECT_EQ(grown.summary.partial_sessions, 1);
  EXPECT_EQ(CursorOf("s1").last_line, 3);

  // A budget stop on the second event of a line keeps the cursor before it;
  // the next pass maps the line again with the same ids.
  Write(p, kStart + kUser + kAssistant + kAssistant, 3000);
  refuse_at_ = 1;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(errors::Is(*stopped.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(stopped.summary.sessions_changed, 1);
  EXPECT_EQ(CursorOf("s1").last_line, 3);
  const auto cut = Ids();
  refuse_at_ = -1;
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(Ids()[0], cut[0]);
  EXPECT_EQ(CursorOf("s1").last_line, 4);

  // Rewritten shorter: read again from line 1 with the start kept; the same
  // records give the same ids.
  Write(p, kStart + kUser, 4000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted"}));
  EXPECT_EQ(Ids()[0], first_ids[1]);
  EXPECT_EQ(CursorOf("s1").last_line, 2);

  // Moved to another project folder: the session starts over.
  fs::remove(p);
  Write(Home() / ".factory" / "sessions" / "-v" / "s1.jsonl", kStart, 5000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started"}));
}

TEST_F(FactoryCollectTest, SettingsTotals) {
  const fs::path p = dir_ / "s1.jsonl";
  const fs::path settings = dir_ / "s1.settings.json";
  Write(p, kStart + kUser + kUser, 1000);
  Write(settings, R"({"tokenUsage":{"inputTokens":100,"outputTokens":20,"factoryCredits":1500000}})",
        1000);
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 4u);
  EXPECT_EQ(written_.back().event.action, "token.usage");
  EXPECT_EQ(written_.back().event.id,
            factoryEventID("s1:4:settings.usage.100.20.0.0.0.1.5e+06"));
  EXPECT_EQ(json::Marshal(*CursorOf("s1").usage_totals),
            R"({"input_tokens":100,"output_tokens":20,"factory_credits":1500000})");

  // Grown totals with a newer time: the difference, though no line changed.
  Write(settings, R"({"tokenUsage":{"inputTokens":100,"outputTokens":50,"factoryCredits":1500000}})",
        2000);
  auto grown = Pass();
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(grown.summary.sessions_changed, 1);
  EXPECT_FALSE(written_[0].gen_ai->usage->input_tokens);
  EXPECT_EQ(written_[0].gen_ai->usage->output_tokens, 30);

  // Totals that went down: no event, but the new time and totals are kept.
  Write(settings, R"({"tokenUsage":{"inputTokens":10,"outputTokens":5}})", 3000);
  auto down = Pass();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(down.summary.sessions_changed, 1);
  EXPECT_EQ(CursorOf("s1").settings_mtime_ms, 3000000);
  EXPECT_EQ(CursorOf("s1").usage_totals->output_tokens, 5);

  // A cursor that took this settings file into account but kept no totals
  // reports nothing for it.
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  (*state->sessions)["s1"].usage_totals.reset();
  (*state->sessions)["s1"].mtime_ms = 1;
  ASSERT_TRUE(state->Save(opts_.StatePath));
  ASSERT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
}

TEST_F(FactoryCollectTest, FailuresAndPrintMode) {
  Write(dir_ / "a.jsonl", kStart, 1000);
  Write(dir_ / "b.jsonl", kStart, 2000);
  ExpectPrintingWritesNoCursorFile(2);
  auto broken = ExpectBrokenCursorFileRefused("Factory");
  EXPECT_EQ(broken.summary.sessions, 2);

  // Two ordinary refusals: both sessions counted and reported; the pass
  // goes on and saves.
  testutil::Override emit{EmitEvent, [&](const Event&, const CollectOptions&) -> Status {
                            return errors::New("disk trouble");
                          }};
  auto failed = CollectOnce(opts_);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.summary.errors, 2);
  EXPECT_EQ(failed.error->Message(),
            "Factory session a: disk trouble\nFactory session b: disk trouble");
  EXPECT_TRUE(fs::exists(opts_.StatePath));
}

TEST_F(FactoryCollectTest, NoSessionsLeavesTheCursorFileAlone) {
  auto none = Pass();
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.summary.sessions, 0);
  EXPECT_FALSE(fs::exists(opts_.StatePath));
}

TEST_F(FactoryCollectTest, KilledPassLeavesEachEventOnce) {
  for (int i = 0; i < 3; ++i) {
    Write(dir_ / ("k" + std::to_string(i) + ".jsonl"), kStart + kUser + kUser, 1000 + i);
  }
  ExpectKilledThenGrownPassesLeaveEachEventOnce(dir_ / "k0.jsonl", kUser, 9);
}

// Transcripts whose lines are decoded on several threads, in chunks their
// messages cross, are synced into the log one thread writes, byte for byte,
// with the same cursors and counts: several files, tool calls and results,
// blank, malformed and over-long lines, and a last line still being written.
TEST_F(FactoryCollectTest, DecodingOnSeveralThreadsWritesTheSameLog) {
  for (int f = 0; f < 3; ++f) {
    std::string body = R"({"type":"session_start","id":"s)" + std::to_string(f) +
                       R"(","title":"build","cwd":"/w","timestamp":"2025-01-02T03:04:05Z"})" "\n";
    for (int n = 0; n < 150; ++n) {
      const std::string k = std::to_string(f) + "-" + std::to_string(n);
      const std::string ts = R"("timestamp":"2025-01-02T04:)" + std::to_string(10 + n / 50) + ":" +
                             std::to_string(10 + n % 50) + R"(Z")";
      body += R"({"type":"message","id":"u-)" + k + R"(",)" + ts + R"(,"message":{"role":"user","content":"step )" + k +
              " " + std::string(static_cast<size_t>(n * 7 % 300), 'p') + R"("}})" "\n";
      body += R"({"type":"message","id":"a-)" + k + R"(",)" + ts +
              R"(,"message":{"role":"assistant","content":[{"type":"text","text":"ok )" + k +
              R"("},{"type":"tool_use","id":"t-)" + k + R"(","name":"Execute","input":{"command":"make )" + k +
              R"("}}]}})" "\n";
      body += R"({"type":"message","id":"r-)" + k + R"(",)" + ts +
              R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-)" + k +
              R"(","content":"built )" + std::string(static_cast<size_t>(n * 13 % 900), 'o') + R"("}]}})" "\n";
      if (n % 23 == 0) body += "{not json\n\n  \r\n";
    }
    if (f == 1) {
      // Every line has its time: one without is stamped with the clock.
      body += std::string(kMaxLineBytes + 10, 'x') + "\n" +
              R"({"type":"message","id":"after","timestamp":"2025-01-02T05:00:00Z","message":{"role":"assistant","content":[{"type":"text","text":"after"}]}})" "\n";
    }
    if (f == 2) body += R"({"type":"message","id":"partial")";
    Write(dir_ / ("s" + std::to_string(f) + ".jsonl"), body, 1000 + f);
  }
  ExpectSameLogOnSeveralThreads(100'000);
}

}  // namespace
}  // namespace wispen::factorysession
