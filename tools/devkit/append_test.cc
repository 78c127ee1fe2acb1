#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunAppend(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

const char* kEvent =
    R"({"timestamp":"2026-03-01T08:05:09.120000000Z","vendor":"wispen","product":"endpoint-agent",)"
    R"("schema_version":"1.0","event":{"kind":"agent_runtime","action":"tool.invoked"},)"
    R"("severity":"info","endpoint":{"os":"linux"},"user":{"name":"u"},)"
    R"("harness":{"name":"HARNESS","collection_method":"hook"},)"
    R"("session":{"id":"s1","working_directory":"/w"},"tool":{"name":"Bash","command":"ls"},)"
    R"("gen_ai":{"tool":{"name":"Bash","call":{"id":"c1"}}}})";

std::string WithHarness(const std::string& name) {
  std::string e = kEvent;
  e.replace(e.find("HARNESS"), 7, name);
  return e;
}

Status Append(std::vector<std::string> args, const std::string& input, std::string* out = nullptr) {
  std::istringstream in(input);
  std::ostringstream o;
  Status s = RunAppend(args, in, o);
  if (out != nullptr) *out = o.str();
  return s;
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class DevkitAppend : public testutil::TempHomeTest {};

TEST_F(DevkitAppend, UserModeWritesOnceAndSkipsAliases) {
  fs::path log = Home() / ".wispen/endpoint/logs/runtime.jsonl";
  std::string out;
  ASSERT_TRUE(Append({"--user"}, WithHarness("claude-code"), &out));
  EXPECT_EQ(out, log.string() + "\n");
  ASSERT_TRUE(Append({"--user"}, WithHarness("claude-code")));
  ASSERT_TRUE(Append({"--user"}, WithHarness("claude")));
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("trace":{"id":"session:claude_code:s1","span_id":"c1"})"),
            std::string::npos);
  EXPECT_NE(lines[0].find(R"("event":{"id":")"), std::string::npos);
}

TEST_F(DevkitAppend, RefusesInvalidEventsAndBadArguments) {
  std::string bad = WithHarness("codex");
  bad.replace(bad.find("\"wispen\""), 8, "\"other\"");
  auto refused = Append({"--user"}, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "vendor must be wispen");
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
  EXPECT_FALSE(Append({}, kEvent));
  EXPECT_FALSE(Append({"--user", "--system"}, kEvent));
  EXPECT_FALSE(Append({"--user", "--budget", "x"}, kEvent));
  auto spent =
      Append({"--log", (TempDir() / "r.jsonl").string(), "--budget", "5"}, WithHarness("codex"));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().Message(), "the byte budget for this backfill is spent");
}

}  // namespace
}  // namespace wispen::devkit
