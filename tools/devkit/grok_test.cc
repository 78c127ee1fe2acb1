#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunGrok(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitGrokTest : public testutil::TempHomeTest {
 protected:
  std::pair<std::string, std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunGrok(args, in, out);
    return {out.str(), s ? "" : s.error().Message()};
  }
};

TEST_F(DevkitGrokTest, MapPrintsEventsThenTheMappingFacts) {
  const fs::path dir = Home() / ".grok/sessions/%2Fw/S1";
  testutil::WriteFileOrDie(dir / "summary.json", "{}");
  testutil::WriteFileOrDie(dir / "chat_history.jsonl",
                           R"({"type":"user","content":"my key is AKIAIOSFODNN7EXAMPLE"})"
                           "\nnot json\n");
  auto [young, yerr] = Run({"map", dir.string(), "--now", "2000-01-01T00:00:00Z"});
  EXPECT_EQ(yerr, "");
  EXPECT_NE(young.find(R"("action":"session.started")"), std::string::npos);
  EXPECT_NE(young.find(R"({"held":true,"malformed_lines":1,"conversation":""})"
                       "\n"),
            std::string::npos)
      << young;

  auto [printed, err] = Run({"map", dir.string(), "--settled"});
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3);
  EXPECT_NE(printed.find(R"("action":"prompt.submitted")"), std::string::npos);
  EXPECT_EQ(printed.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);  // sanitised as printed
  EXPECT_NE(printed.find(R"("working_directory":"/w")"), std::string::npos);
  EXPECT_TRUE(
      printed.ends_with(R"({"held":false,"malformed_lines":1,"conversation":"chat_history"})"
                        "\n"))
      << printed;

  auto [past, perr] = Run({"map", dir.string(), "--settled", "--min-chat-line", "1"});
  EXPECT_EQ(std::count(past.begin(), past.end(), '\n'), 2);

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, {"map"}, {"list", dir.string()}, {"map", dir.string(), "--now"}}) {
    EXPECT_EQ(Run(bad).second.rfind("usage: grok map", 0), 0u);
  }
  EXPECT_EQ(Run({"map", dir.string(), "--now", "soon"}).second, "invalid --now \"soon\"");
  EXPECT_NE(Run({"map", (Home() / "none").string()}).second.find("not a Grok session folder"),
            std::string::npos);
}

}  // namespace
}  // namespace wispen::devkit
