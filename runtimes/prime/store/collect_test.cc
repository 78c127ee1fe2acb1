#include "runtimes/prime/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/mapping.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/prime/store/collect_json.h"

namespace wispen::primesession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

const std::string kHeader =
    R"({"type":"session","id":"P","cwd":"/w","timestamp":1700000000,"parentSession":" par "})" "\n";
const std::string kUser =
    R"({"type":"message","message":{"role":"user","content":"hi"}})" "\n";
const std::string kAssistant =
    R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})" "\n";

class PrimeCollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    SetEnv("PRIME_AGENT_CODING_AGENT_DIR", std::nullopt);
    dir_ = Home() / ".prime" / "agent" / "sessions" / "a";
    opts_.StatePath = DefaultStatePath();
  }
  Cursor CursorOf(const fs::path& p) { return CursorIn<&State::files>(LoadState, p.string()); }
  fs::path dir_;
};

TEST_F(PrimeCollectTest, CursorFollowsTheFile) {
  const fs::path p = dir_ / "p1.jsonl";
  Write(p, kHeader + kUser, 1000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted"}));
  EXPECT_EQ(written_[0].raw.at("prime").Find("parent_session")->text(), "par");
  const auto first_ids = Ids();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"events_retained":0,"events_rotated_out":0,)"
            R"("retention_limited":false})");
  Cursor cur = CursorOf(p);
  EXPECT_EQ(cur.last_line, 2);
  EXPECT_TRUE(cur.started);
  EXPECT_EQ(cur.subagent_of, "par");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unchanged: not opened.
  Write(p, std::string(kHeader.size() + kUser.size() - 1, 'x') + "\n", 1000);
  auto idle = Pass();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(idle.summary.malformed_lines, 0);

  // A partial last line waits; an undecodable one is counted and passed.
  Write(p, kHeader + kUser + "{oops\n" + kAssistant.substr(0, 20), 2000);
  auto partial = Pass();
  ASSERT_FALSE(partial.error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(partial.summary.malformed_lines, 1);
  EXPECT_EQ(CursorOf(p).last_line, 3);

  // A budget stop on the second event of a line keeps the cursor before it;
  // the parent named once stays remembered after the header loses it.
  const std::string plain_header = R"({"type":"session","id":"P","cwd":"/w"})" "\n";
  Write(p, plain_header + kUser + "{oops\n" + kAssistant, 3000);
  refuse_at_ = 1;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(errors::Is(*stopped.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(stopped.error->Message(), std::string(runtimelog::writer::ErrBudgetExceeded.text));
  EXPECT_EQ(CursorOf(p).last_line, 3);
  const auto cut = Ids();
  refuse_at_ = -1;
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(Ids()[0], cut[0]);
  EXPECT_EQ(CursorOf(p).last_line, 4);
  EXPECT_EQ(CursorOf(p).subagent_of, "par");

  // Rewritten shorter: read again from line 1 with the start kept.
  Write(p, kHeader + kUser, 4000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted"}));
  EXPECT_EQ(Ids()[0], first_ids[1]);
}

TEST_F(PrimeCollectTest, FailuresAndPrintMode) {
  Write(dir_ / "a.jsonl", kHeader, 1000);
  Write(dir_ / "b.jsonl", kHeader, 2000);
  ExpectPrintingWritesNoCursorFile(2);
  ExpectBrokenCursorFileRefused("Prime Agent");

  // A listed file replaced by a FIFO before it is read fails that file
  // alone; the others are collected and the cursors saved.
  ExpectFifoFailsItsFileAlone(dir_ / "b.jsonl", "Prime Agent session", 1);
  EXPECT_TRUE(fs::exists(opts_.StatePath));
}

TEST_F(PrimeCollectTest, KilledPassLeavesEachEventOnce) {
  for (int i = 0; i < 3; ++i) {
    Write(dir_ / ("k" + std::to_string(i) + ".jsonl"), kHeader + kUser + kUser, 1000 + i);
  }
  ExpectKilledThenGrownPassesLeaveEachEventOnce(dir_ / "k0.jsonl", kUser, 9);
}

}  // namespace
}  // namespace wispen::primesession
