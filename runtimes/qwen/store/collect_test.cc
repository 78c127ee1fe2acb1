#include "runtimes/qwen/store/collect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/qwen/store/collect_json.h"
#include "runtimes/qwen/store/fixture_test.h"

namespace wispen::qwensession {
namespace {

namespace fs = std::filesystem;

using testfixture::kSession;
using testfixture::kTestdata;

class QwenCollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    qwen_ = TempDir() / "qwen";
    SetEnv("QWEN_HOME", qwen_.string());
    chat_ = qwen_ / "projects" / "-w-project" / "chats" / (kSession + ".jsonl");
    fs::create_directories(chat_.parent_path());
    fs::copy_file(kTestdata / "projects" / "-w-project" / "chats" / (kSession + ".jsonl"), chat_);
    opts_.StatePath = DefaultStatePath();
  }
  fs::path qwen_, chat_;
};

TEST_F(QwenCollectTest, ReadsTheChatFilesOnce) {
  // A JSONL file outside a chats folder is not a chat file.
  testutil::WriteFileOrDie(qwen_ / "projects" / "-w-project" / "other.jsonl", "{}\n");
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(written_.size(), 10u);
  EXPECT_EQ(got.summary.sessions, 1);
  EXPECT_EQ(got.summary.events_suppressed_live, 0);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state->files)[StateKey(chat_.string())].last_line, 13);
  EXPECT_TRUE((*state->files)[StateKey(chat_.string())].started);
  // Unchanged: nothing more.
  auto again = Pass();
  ASSERT_FALSE(again.error);
  EXPECT_TRUE(written_.empty());
}

TEST_F(QwenCollectTest, LeavesOutWhatTheHooksRecorded) {
  // The hooks covered the session from its first record on: the sync adds
  // the usage of each model response and the reply, which they lack.
  livecoverage::LiveCoverage live;
  live.From.emplace();
  (*live.From)[kSession] = *sys::ParseRFC3339("2026-12-29T17:03:59.576Z");
  opts_.LiveCoverage = live;
  auto got = Pass();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"token.usage", "token.usage", "agent.message",
                                                 "token.usage"}));
  EXPECT_EQ(got.summary.events_suppressed_live, 6);
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":4,"errors":0,)"
            R"("events_suppressed_live":6,"malformed_lines":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false})");
  // Another session in the same log is not covered.
  livecoverage::LiveCoverage other;
  other.From.emplace();
  (*other.From)["another"] = *sys::ParseRFC3339("2026-12-29T17:03:59.576Z");
  opts_.LiveCoverage = other;
  opts_.StatePath = (TempDir() / "fresh.json").string();
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), 10u);
}

}  // namespace
}  // namespace wispen::qwensession
