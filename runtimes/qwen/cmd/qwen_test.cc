#include "runtimes/qwen/cmd/qwen.h"

#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// The chat file a real Qwen Code run wrote.
const std::string kQwenSession = "55b3f3eb-2b18-44dc-866c-043d93de768c";

class EndpointQwenTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("QWEN_HOME", std::nullopt);
    chat_ = Home() / ".qwen" / "projects" / "-w-project" / "chats" / (kQwenSession + ".jsonl");
    fs::create_directories(chat_.parent_path());
    fs::copy_file(fs::path(WISPEN_SOURCE_DIR) / "runtimes" / "qwen" / "testdata" / "projects" /
                      "-w-project" / "chats" / (kQwenSession + ".jsonl"),
                  chat_);
  }
  Status Run(std::vector<std::string> args) {
    out_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewEndpointCommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), {"endpoint", "qwen"});
    testutil::Override append{
        sessionsync::AppendEvent,
        [&](const morvellanobserve::Event& e, const sessionsync::AppendOptions&) -> Status {
          written_.push_back(e.event.action);
          return {};
        }};
    return root->Execute(args);
  }
  fs::path chat_;
  cli::StringWriter out_, err_;
  std::vector<std::string> written_;
};

TEST_F(EndpointQwenTest, SyncLeavesOutWhatTheHooksRecordedThenStatus) {
  // The log holds the hooks' session start of the session: the sync adds
  // only each model response's usage and the reply.
  const fs::path log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(
      log, R"({"timestamp":"2026-12-29T17:03:59.590Z","event":{"action":"session.started"},)"
           R"("harness":{"name":"qwen_code","collection_method":"hook"},)"
           R"("session":{"id":")" +
               kQwenSession +
               R"("},"raw":{"qwen":{}}})"
               "\n");
  ASSERT_TRUE(Run({"sync", "--log-path", log.string()}));
  EXPECT_EQ(out_.str(),
            "Qwen Code sync: 1 sessions, 1 changed, 4 events, 6 suppressed (live hooks), 0 "
            "errors\n");
  EXPECT_EQ(written_, (std::vector<std::string>{"token.usage", "token.usage", "agent.message",
                                                "token.usage"}));
  const std::string state = (UserBaseDir() / "state" / "qwen.json").string();
  EXPECT_TRUE(fs::exists(state));

  ASSERT_TRUE(Run({"status", "--json"}));
  EXPECT_EQ(out_.str().find(R"({"projects_dir":")" + (Home() / ".qwen" / "projects").string() +
                            R"(","present":true,"state_path":")" + state +
                            R"(","sessions":[{"session_id":")" + kQwenSession +
                            R"(","source_path":")" + chat_.string() +
                            R"(","workspace":"/w/project","collected_line":13,"collected":true,)"),
            0u)
      << out_.str();

  // Without hooks in the log the sync records the whole session.
  written_.clear();
  ASSERT_TRUE(Run({"sync", "--log-path", (TempDir() / "empty.jsonl").string(), "--state",
                   (TempDir() / "fresh.json").string()}));
  EXPECT_EQ(written_.size(), 10u);
}

}  // namespace
}  // namespace wispen::cmd
