// Black-box tests of the lens subcommands in a temporary HOME.
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunLens(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class LensCommand : public testutil::TempHomeTest {
 protected:
  // The output, or "error: " and the error text.
  std::string Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunLens(args, in, out);
    if (!s) return "error: " + s.error().Message();
    return out.str();
  }
  std::string Lens(std::string_view id, int version, std::string_view body = "window.wispen.getTrace()") {
    fs::path p = TempDir() / (std::string(id) + "-" + std::to_string(version) + ".html");
    testutil::WriteFileOrDie(p, "<script type=\"application/wispen-lens+json\">{\"id\":\"" + std::string(id) +
                                    "\",\"title\":\"T\",\"version\":" + std::to_string(version) +
                                    ",\"api\":\"wispen.lens.v1\"}</script>\n<script>" + std::string(body) +
                                    "</script>\n");
    return p.string();
  }
};

TEST_F(LensCommand, StoreFrameAndLint) {
  std::string store = (UserBaseDir() / "lenses").string();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"list"}, "{\"lenses\":[],\"problems\":[]}\n"},
      {{"install", Lens("demo", 2)},
       "{\"replaced\":0,\"id\":\"demo\",\"version\":2,\"path\":\"" + store + "/demo.lens.html\"}\n"},
      {{"install", Lens("demo", 2)},
       "error: lens \"demo\" version 2 is already installed; bump the version or pass --force"},
      {{"install", Lens("demo", 2), "--force"},
       "{\"replaced\":2,\"id\":\"demo\",\"version\":2,\"path\":\"" + store + "/demo.lens.html\"}\n"},
      {{"install", Lens("activity", 1), "--force"},
       "error: \"activity\" is a built-in lens id; give this lens another id"},
      {{"list", "--user"},
       "{\"lenses\":[{\"id\":\"demo\",\"version\":2,\"path\":\"" + store + "/demo.lens.html\"}],\"problems\":[]}\n"},
      {{"frame", "nothere"}, "error: 404 page not found"},
      {{"lint", Lens("bad", 1, "el.innerHTML += x; fetch(u)")},
       "[{\"line\":2,\"severity\":\"warning\",\"message\":\"parses a string as HTML; trace content is untrusted, so "
       "build nodes with textContent\"},{\"line\":2,\"severity\":\"warning\",\"message\":\"makes a network request, "
       "which the lens CSP blocks (connect-src 'none'); everything comes from getTrace()\"},{\"severity\":"
       "\"warning\",\"message\":\"never calls window.wispen.getTrace(), so it has no trace to render and the "
       "dashboard will give up on it after 10 seconds\"}]\n"},
      {{"remove", "demo"}, store + "/demo.lens.html\n"},
      {{"remove", "demo"}, "error: no installed lens \"demo\" in " + store},
      {{"remove", "Demo"}, "error: \"Demo\" is not a lens id"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.args), c.want) << c.args[0];

  std::string frame = Run({"frame", "activity"});
  EXPECT_TRUE(frame.starts_with("<!doctype html><style>:root{")) << frame.substr(0, 80);
  EXPECT_NE(frame.find("\"id\": \"activity\""), std::string::npos);
  std::string file = Run({"frame", "--file", Lens("mine", 1)});
  EXPECT_TRUE(file.starts_with("<style>:root{")) << file.substr(0, 40);
  EXPECT_TRUE(file.ends_with("<script>window.wispen.getTrace()</script>\n"));
}

}  // namespace
}  // namespace wispen::devkit
