#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunPi(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitPiTest : public testutil::TempHomeTest {
 protected:
  std::pair<std::string, std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunPi(args, in, out);
    return {out.str(), s ? "" : s.error().Message()};
  }
};

TEST_F(DevkitPiTest, PrintsEventsOrTheSummary) {
  const fs::path dir = TempDir() / "pi" / "sessions";
  testutil::WriteFileOrDie(dir / "2026-07-01_p1.jsonl",
                           R"({"type":"session","id":"p1","cwd":"/w"})"
                           "\n"
                           R"({"type":"message","message":{"role":"user","content":"hi"}})"
                           "\n");
  const fs::path state = TempDir() / "state.json";
  const fs::path log = TempDir() / "log" / "runtime.jsonl";
  auto [printed, perr] = Run({"sync", "--sessions-dir", dir.string(), "--print"});
  EXPECT_EQ(perr, "");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
  EXPECT_NE(printed.find(R"("action":"prompt.submitted")"), std::string::npos);

  const std::vector<std::string> sync = {"sync", "--sessions-dir", dir.string(), "--state",
                                         state.string(), "--log-path", log.string()};
  auto [summary, serr] = Run(sync);
  EXPECT_EQ(serr, "");
  EXPECT_EQ(summary,
            R"({"sessions":1,"sessions_changed":1,"events_emitted":2,"errors":0,)"
            R"("malformed_lines":0,"events_retained":2,)"
            R"("events_rotated_out":0,"retention_limited":false})"
            "\n");
  auto [again, aerr] = Run(sync);
  EXPECT_NE(again.find(R"("events_emitted":0)"), std::string::npos) << again;
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"sync"}, {"sync", "--sessions-dir"}, {"sync", "--nope", "x"}}) {
    EXPECT_EQ(Run(bad).second.rfind("usage: pi sync", 0), 0u);
  }
}

}  // namespace
}  // namespace wispen::devkit
