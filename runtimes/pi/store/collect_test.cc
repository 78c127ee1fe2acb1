#include "runtimes/pi/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "internal/sessionsync/sink.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/pi/store/collect_json.h"

namespace wispen::pisession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

const std::string kHeader =
    R"({"type":"session","id":"p1","cwd":"/w","model":"anthropic/Claude-X"})" "\n";
const std::string kUser =
    R"({"type":"message","timestamp":1782900000,"message":{"role":"user","content":"hi"}})" "\n";
const std::string kAssistant =
    R"({"type":"message","message":{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"ok"}],"usage":{"input":10,"output":5,"cacheWrite":3,"cacheWrite1h":9}}})" "\n";

class PiCollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    SetEnv("PI_CODING_AGENT_DIR", (TempDir() / "pi").string());
    dir_ = TempDir() / "pi" / "sessions";
    fs::create_directories(dir_);
    opts_.StatePath = DefaultStatePath();
  }
  Cursor CursorOf(const fs::path& p) { return CursorIn<&State::files>(LoadState, p.string()); }
  fs::path dir_;
};

std::string Uuid5(const std::string& key) {
  const crypto::UuidBytes ns = {0x30, 0xa5, 0xe5, 0x5d, 0x8e, 0x20, 0x49, 0x24,
                                0x9f, 0x81, 0x15, 0xb7, 0x59, 0x2a, 0x4f, 0x0d};
  return crypto::FormatUuid(crypto::Uuid5(ns, key));
}

TEST_F(PiCollectTest, FirstPassOverADefaultFolder) {
  const fs::path p = dir_ / "2026-07-01_p1.jsonl";
  Write(p, kHeader + kUser + kAssistant, 1000);
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted",
                                                 "agent.reasoning", "agent.message"}));
  const std::vector<std::string> parts = {"0:session.started", "2:user.0",
                                          "3:assistant.0.thinking", "3:assistant.1.text"};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(written_[i].event.id, Uuid5("p1:" + p.string() + ":" + parts[i])) << parts[i];
    EXPECT_EQ(written_[i].harness.name, "pi_cli");
    EXPECT_EQ(written_[i].model, "claude-x");
  }
  const auto& u = *written_[3].gen_ai->usage;
  EXPECT_EQ(u.input_tokens, 10);
  EXPECT_EQ(u.output_tokens, 5);
  EXPECT_EQ(u.cache_creation->input_tokens, 3);
  EXPECT_EQ(u.cache_creation->ephemeral_1h_input_tokens, 3);
  EXPECT_EQ(written_[1].timestamp, "2026-07-01T10:00:00.000000000Z");
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":4,"errors":0,)"
            R"("malformed_lines":0,"events_retained":0,"events_rotated_out":0,)"
            R"("retention_limited":false})");
  Cursor cur = CursorOf(p);
  EXPECT_EQ(cur.last_line, 3);
  EXPECT_TRUE(cur.started);
}

TEST_F(PiCollectTest, CursorFollowsTheFile) {
  const fs::path p = dir_ / "s_a.jsonl";
  // Only a partial first line: the start once, read on every pass.
  Write(p, R"({"type":"session","id":"a"})", 1000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started"}));
  ASSERT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(CursorOf(p).last_line, 0);

  const std::string two = kHeader + kUser;
  Write(p, two, 2000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted"}));
  const auto prompt_ids = Ids();

  // Unchanged: not opened (garbage of the same size and time reads nothing).
  Write(p, std::string(two.size() - 1, 'x') + "\n", 2000);
  auto idle = Pass();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(idle.summary.malformed_lines, 0);

  // A partial last line waits for its line feed.
  Write(p, two + kAssistant.substr(0, 20), 3000);
  ASSERT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(CursorOf(p).last_line, 2);

  // A budget stop on the second event of a line keeps the cursor before it.
  Write(p, two + kAssistant, 4000);
  refuse_at_ = 1;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(errors::Is(*stopped.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(CursorOf(p).last_line, 2);
  const auto first_of_line = Ids();
  refuse_at_ = -1;
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_EQ(Ids()[0], first_of_line[0]);
  EXPECT_EQ(CursorOf(p).last_line, 3);

  // Rewritten smaller: mapped again from line 1 with the same ids.
  Write(p, two, 5000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted"}));
  EXPECT_EQ(Ids()[1], prompt_ids[0]);
}

TEST_F(PiCollectTest, ErrorsAndPrintMode) {
  Write(dir_ / "a.jsonl", kHeader, 1000);
  Write(dir_ / "b.jsonl", kHeader, 2000);
  ExpectPrintingWritesNoCursorFile(2);
  // Printing again replays the same.
  opts_.Print = true;
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), 2u);
  opts_.Print = false;

  ExpectBrokenCursorFileRefused("Pi");

  // A listed file replaced by a FIFO before it is read fails that session
  // alone; the others are collected.
  ExpectFifoFailsItsFileAlone(dir_ / "b.jsonl", "Pi session", 1);
  fs::remove(dir_ / "b.jsonl");
  Write(dir_ / "c.jsonl", kHeader, 3000);

  fs::create_directory_symlink(TempDir() / "nowhere", TempDir() / "dangling");
  opts_.StatePath = (TempDir() / "dangling" / "state" / "pi.json").string();
  auto unsaved = Pass();
  ASSERT_TRUE(unsaved.error);
  EXPECT_EQ(unsaved.error->Message().rfind("save Pi collector state: ", 0), 0u)
      << unsaved.error->Message();
}

TEST_F(PiCollectTest, KilledPassLeavesEachEventOnce) {
  for (int i = 0; i < 3; ++i) {
    Write(dir_ / ("k_" + std::to_string(i) + ".jsonl"), kHeader + kUser + kUser, 1000 + i);
  }
  ExpectKilledThenGrownPassesLeaveEachEventOnce(dir_ / "k_0.jsonl", kUser, 9);
}

// Sessions whose lines are decoded on several threads, in chunks their
// messages cross, are synced into the log one thread writes, byte for byte,
// with the same cursors and counts: several files, tool calls and results,
// usage, blank, malformed and over-long lines, and a last line still being
// written.
TEST_F(PiCollectTest, DecodingOnSeveralThreadsWritesTheSameLog) {
  for (int f = 0; f < 3; ++f) {
    const std::string id = "p" + std::to_string(f);
    std::string body = R"({"type":"session","id":")" + id + R"(","cwd":"/w","model":"anthropic/Claude-X"})" "\n";
    for (int n = 0; n < 150; ++n) {
      const std::string k = std::to_string(f) + "-" + std::to_string(n);
      const std::string ts = std::to_string(1782900000 + n);
      body += R"({"type":"message","timestamp":)" + ts + R"(,"message":{"role":"user","content":"step )" + k + " " +
              std::string(static_cast<size_t>(n * 7 % 300), 'p') + R"("}})" "\n";
      body += R"({"type":"message","timestamp":)" + ts +
              R"(,"message":{"role":"assistant","content":[{"type":"thinking","thinking":"plan )" + k +
              R"("},{"type":"text","text":"ok )" + k + R"("},{"type":"toolCall","id":"call-)" + k +
              R"(","name":"bash","arguments":{"command":"make )" + k + R"("}}],"usage":{"input":)" +
              std::to_string(10 + n) + R"(,"output":5}}})" "\n";
      body += R"({"type":"message","timestamp":)" + ts + R"(,"message":{"role":"toolResult","toolCallId":"call-)" + k +
              R"(","toolName":"bash","content":[{"type":"text","text":"built )" +
              std::string(static_cast<size_t>(n * 13 % 900), 'o') + R"("}]}})" "\n";
      if (n % 23 == 0) body += "{not json\n\n  \r\nnull\n";
    }
    if (f == 1) body += std::string(kMaxLineBytes + 10, 'x') + "\n" + kUser;
    if (f == 2) body += R"({"type":"message","timestamp":1782990000,"message":)";
    Write(dir_ / ("2026-07-01_" + id + ".jsonl"), body, 1000 + f);
  }
  ExpectSameLogOnSeveralThreads(100'000);
}

}  // namespace
}  // namespace wispen::pisession
