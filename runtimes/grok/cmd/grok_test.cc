#include "runtimes/grok/cmd/grok.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kChat =
    R"({"type":"user","content":"hello"})"
    "\n\nnot json\n"
    R"({"type":"assistant","content":"Looking","reasoning":{"text":"hm"},)"
    R"("tool_calls":[{"id":"c1","name":"READ_FILE","arguments":"{\"target_file\":\"/w/a.go\"}"}]})"
    "\n"
    R"({"type":"tool_result","tool_call_id":"c1","content":"package a"})"
    "\n";

class EndpointGrokTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  fs::path GrokState() const { return UserBaseDir() / "state" / "grok-sessions.json"; }
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(EndpointGrokTest, RotateFloorIsCheckedFirst) {
  for (const char* bytes : {"100", "-1"}) {
    Status st = Run({"grok", "sync", "--rotate-bytes", bytes});
    ASSERT_FALSE(st) << bytes;
    EXPECT_EQ(st.error().Message(),
              cmd::testsupport::kRotateBytesTooSmall);
  }
  EXPECT_FALSE(fs::exists(GrokState()));
}

TEST_F(EndpointGrokTest, NothingInstalled) {
  ASSERT_TRUE(Run({"grok", "status", "--json"}));
  EXPECT_EQ(out_.str(),
            R"({"sessions":0,"collected":0,"state_path":")" + GrokState().string() + "\"}\n");
  ASSERT_TRUE(Run({"grok", "status"}));
  EXPECT_EQ(out_.str(), "grok sessions: 0 found, 0 collected\n");
}

TEST_F(EndpointGrokTest, SyncThenStatus) {
  testutil::WriteFileOrDie(Home() / ".grok/sessions/%2Fw%2Fproj/S1/summary.json",
                           R"({"generated_title":"T"})");
  testutil::WriteFileOrDie(Home() / ".grok/sessions/%2Fw%2Fproj/S1/chat_history.jsonl", kChat);
  ASSERT_TRUE(Run({"grok", "status"}));
  EXPECT_EQ(out_.str(),
            "grok sessions: 1 found, 0 collected\n"
            "  run `wispen endpoint grok sync` to collect new committed sessions\n");
  const std::string cursor_before = fs::exists(GrokState()) ? "present" : "absent";
  ASSERT_TRUE(Run({"grok", "sync", "--print"}));
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 6);
  EXPECT_EQ(out_.str().find("grok sync:"), std::string::npos);
  EXPECT_EQ(cursor_before, "absent");
  EXPECT_FALSE(fs::exists(GrokState()));

  ASSERT_TRUE(Run({"grok", "sync"}));
  EXPECT_EQ(out_.str(),
            "grok sync: 1 sessions, 1 changed, 6 events, 0 errors\n"
            "  1 unreadable line(s) in Grok session logs\n");
  ASSERT_TRUE(Run({"grok", "sync", "--json"}));
  EXPECT_EQ(out_.str(), R"({"sessions":1,"sessions_changed":0,"events_emitted":0,"errors":0,)"
                        R"("malformed_lines":0,"events_retained":0,"events_rotated_out":0,)"
                        R"("retention_limited":false})"
                        "\n");
  ASSERT_TRUE(Run({"grok", "status"}));
  EXPECT_EQ(out_.str(), "grok sessions: 1 found, 1 collected\n");
  const std::string log = testutil::ReadFileOrDie(UserBaseDir() / "logs" / "runtime.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);

  // A dry run leaves the cursor file byte for byte.
  const std::string cursor = testutil::ReadFileOrDie(GrokState());
  ASSERT_TRUE(Run({"grok", "sync", "--print"}));
  EXPECT_EQ(testutil::ReadFileOrDie(GrokState()), cursor);
}

TEST_F(EndpointGrokTest, StatePathsOfEachMode) {
  EXPECT_EQ(resolveGrokStatePath("", false),
            (ProgramData() / "Wispen" / "Endpoint" / "state" / "grok-sessions.json").string());
  EXPECT_EQ(resolveGrokStatePath("", true), GrokState().string());
  EXPECT_EQ(resolveGrokStatePath(" x ", true), " x ");
}

TEST_F(EndpointGrokTest, WatchHonoursTheSweepLock) {
  auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  testsupport::RecordedWatchWaits watch(1);
  auto& waits = watch.waits;
  ASSERT_TRUE(Run({"grok", "sync", "--watch", "--interval", "1s"}));
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
  EXPECT_EQ(err_.str(),
            "grok sync error: another session sync is already running; its cursors carry over "
            "to the next run\n");
  EXPECT_EQ(out_.str(), "grok sync: 0 sessions, 0 changed, 0 events, 0 errors\n");
  waits.clear();
  ASSERT_TRUE(Run({"warp", "sync", "--watch"}));
  EXPECT_EQ(err_.str().rfind("Warp sync error: another session sync", 0), 0u);
}

}  // namespace
}  // namespace wispen::cmd
