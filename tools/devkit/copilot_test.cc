#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunCopilot(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitCopilotTest : public testutil::TempHomeTest {
 protected:
  std::pair<std::string, std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunCopilot(args, in, out);
    return {out.str(), s ? "" : s.error().Message()};
  }
};

TEST_F(DevkitCopilotTest, PrintsEventsOrTheSummary) {
  const fs::path dir = TempDir() / "copilot";
  testutil::WriteFileOrDie(
      dir / "session-state" / "s1" / "events.jsonl",
      R"({"type":"session.start","timestamp":"2026-07-01T10:00:00Z","data":{"sessionId":"abc"}})"
      "\n"
      R"({"type":"user.message","data":{"content":"hi"}})"
      "\n");
  const fs::path state = TempDir() / "state.json";
  const fs::path log = TempDir() / "log" / "runtime.jsonl";

  auto [printed, perr] =
      Run({"sync", "--copilot-dir", dir.string(), "--print", "--state", state.string()});
  EXPECT_EQ(perr, "");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
  EXPECT_NE(printed.find(R"("action":"prompt.submitted")"), std::string::npos);
  EXPECT_FALSE(fs::exists(state));

  const std::vector<std::string> sync = {"sync", "--copilot-dir", dir.string(), "--state",
                                         state.string(), "--log-path", log.string(),
                                         "--session-id", " s1 "};
  auto [summary, serr] = Run(sync);
  EXPECT_EQ(serr, "");
  EXPECT_EQ(summary,
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":2,)"
            R"("events_rotated_out":0,"retention_limited":false})"
            "\n");
  EXPECT_TRUE(fs::exists(state));
  auto [again, aerr] = Run(sync);
  EXPECT_NE(again.find(R"("events_emitted":0)"), std::string::npos) << again;

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"sync"}, {"sync", "--copilot-dir"}, {"sync", "--nope", "x"}}) {
    EXPECT_EQ(Run(bad).second.rfind("usage: copilot sync", 0), 0u);
  }
}

// Root reads every file; an ordinary user is refused an unreadable workspace
// file (the session keeps its folder name) and an unreadable log (that
// session's error, the others still collected).
TEST_F(DevkitCopilotTest, OrdinaryUserIsRefusedUnreadableFiles) {
  const fs::path dir = TempDir() / "copilot";
  const fs::path state = dir / "session-state";
  testutil::WriteFileOrDie(state / "open" / "events.jsonl",
                           R"({"type":"user.message","data":{"content":"hi"}})"
                           "\n");
  testutil::WriteFileOrDie(state / "open" / "workspace.yaml", "id: hidden\n");
  testutil::WriteFileOrDie(state / "locked" / "events.jsonl",
                           R"({"type":"user.message","data":{"content":"secret"}})"
                           "\n");
  ASSERT_EQ(::chmod((state / "open" / "workspace.yaml").c_str(), 0), 0);
  ASSERT_EQ(::chmod((state / "locked" / "events.jsonl").c_str(), 0), 0);
  for (fs::path p : {Home().parent_path(), TempDir(), dir, state, state / "open",
                     state / "locked"}) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  }
  ASSERT_EQ(::chmod((state / "open" / "events.jsonl").c_str(), 0644), 0);
  auto run = [&](const std::string& prefix) {
    const std::string out = (Home().parent_path() / "out").string();
    const std::string err = (Home().parent_path() / "err").string();
    const std::string line = prefix + " env -i HOME='" + Home().string() +
                             "' PATH=/usr/bin:/bin timeout 10 '" + WISPEN_BINARY_DIR +
                             "/tools/wispen-devkit' copilot sync --print --copilot-dir '" +
                             dir.string() + "' >'" + out + "' 2>'" + err + "'";
    const int status = std::system(line.c_str());
    return std::tuple{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
                      testutil::ReadFileOrDie(err)};
  };
  auto [root_code, root_out, root_err] = run("");
  ASSERT_EQ(root_code, 0) << root_err;
  EXPECT_NE(root_out.find(R"("session":{"id":"hidden"})"), std::string::npos) << root_out;

  auto [code, out, err] = run("setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("GitHub Copilot CLI session locked: "), std::string::npos) << err;
  EXPECT_NE(err.find("/locked/events.jsonl: Permission denied"), std::string::npos) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(R"("session":{"id":"open"})"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace wispen::devkit
