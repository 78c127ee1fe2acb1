#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunDsh(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitDshTest : public testutil::TempHomeTest {
 protected:
  std::pair<std::string, std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunDsh(args, in, out);
    return {out.str(), s ? "" : s.error().Message()};
  }
};

TEST_F(DevkitDshTest, PrintsEventsOrTheSummary) {
  const fs::path home = TempDir() / "dsh";
  testutil::WriteFileOrDie(home / "sessions" / "s1" / "session.jsonl",
                           R"({"type":"session","data":{"id":"d1","cwd":"/w"}})"
                           "\n"
                           R"({"type":"user/message","data":{"text":"hi"}})"
                           "\n");
  const fs::path state = TempDir() / "state.json";
  const fs::path log = TempDir() / "log" / "runtime.jsonl";
  auto [printed, perr] = Run({"sync", "--dsh-home", home.string(), "--print"});
  EXPECT_EQ(perr, "");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
  EXPECT_NE(printed.find(R"("action":"prompt.submitted")"), std::string::npos);

  const std::vector<std::string> sync = {"sync", "--dsh-home", home.string(), "--state",
                                         state.string(), "--log-path", log.string(),
                                         "--session-id", "d1"};
  auto [summary, serr] = Run(sync);
  EXPECT_EQ(serr, "");
  EXPECT_EQ(summary,
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":2,)"
            R"("events_rotated_out":0,"retention_limited":false})"
            "\n");
  auto [again, aerr] = Run(sync);
  EXPECT_NE(again.find(R"("events_emitted":0)"), std::string::npos) << again;
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"sync"}, {"sync", "--dsh-home"}, {"sync", "--nope", "x"}}) {
    EXPECT_EQ(Run(bad).second.rfind("usage: dsh sync", 0), 0u);
  }
}

TEST_F(DevkitDshTest, DoctorChecksAsJSONLines) {
  std::istringstream report(
      R"({"DshVersion":"","DshVersionError":"dsh: not found","Ready":true,)"
      R"("Profiles":[{"Kind":"profile","Name":"default","Status":"ok"}]})");
  std::ostringstream out;
  ASSERT_TRUE(RunDsh(std::vector<std::string>{"bridge-check"}, report, out));
  EXPECT_EQ(out.str(),
            R"({"name":"dsh_hook_bridge","target":"deepseek_harness","status":"warn","severity":"low",)"
            R"("message":"the DeepSeek Harness hook bridge resolves, but the running dsh version )"
            R"(could not be determined (dsh: not found), so Wispen cannot confirm the bridge )"
            R"(matches it","evidence":"dsh_version_unknown","action":"make sure `dsh` is on PATH )"
            R"(for this user, then run wispen endpoint doctor again"})"
            "\n");

  const fs::path hooks = TempDir() / "hooks.json";
  testutil::WriteFileOrDie(hooks, "{}");
  auto [line, err] = Run({"capture-check", "--log", (TempDir() / "L").string(), "--hooks-file",
                          hooks.string(), "--dsh-home", (TempDir() / "dsh").string()});
  EXPECT_EQ(err, "");
  EXPECT_EQ(line,
            R"({"name":"dsh_hook_capture","target":"deepseek_harness","status":"ok","severity":"info",)"
            R"("message":"no DeepSeek Harness session has run since the hooks were installed",)"
            R"("evidence":"dsh_no_sessions_since_install"})"
            "\n");
  EXPECT_EQ(Run({"capture-check", "--log", "L"}).second.rfind("usage: dsh sync", 0), 0u);
}

}  // namespace
}  // namespace wispen::devkit
