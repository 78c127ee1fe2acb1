#include "internal/lensstore/lensstore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::lensstore {
namespace {

std::string LensFile(std::string_view id, int version, std::string_view body = "window.wispen.getTrace();") {
  return fmt::format(
      "<!doctype html>\n<script type=\"application/wispen-lens+json\">{{\"id\":\"{}\",\"title\":\"T\","
      "\"version\":{},\"api\":\"wispen.lens.v1\"}}</script>\n<script>{}</script>\n",
      id, version, body);
}

uint32_t ModeOf(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class LensStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path Src(std::string_view name, const std::string& bytes) {
    fs::path p = TempDir() / "src" / name;
    testutil::WriteFileOrDie(p, bytes);
    return p;
  }
  fs::path Store() { return Dir(true); }
};

TEST_F(LensStoreTest, PathForAndDir) {
  EXPECT_EQ(Store(), UserBaseDir() / "lenses");
  auto bad = PathFor(Store(), "Demo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "\"Demo\" is not a lens id");
  auto good = PathFor(Store(), "demo");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, Store() / "demo.lens.html");
}

TEST_F(LensStoreTest, InstallVersionsAndErrors) {
  const std::set<std::string> builtins{"activity", "prompts"};
  // A new id reports 0; folder and file are owner-only.
  auto first = Install(Store(), Src("a.html", LensFile("demo", 2)), builtins, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->replaced, 0);
  EXPECT_EQ(first->lens.Path, Store() / "demo.lens.html");
  EXPECT_EQ(ModeOf(Store()), 0700u);
  EXPECT_EQ(ModeOf(first->lens.Path), 0600u);

  // The same version without force is refused; with force it reports 2.
  auto same = Install(Store(), Src("b.html", LensFile("demo", 2)), builtins, false);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(),
            "lens \"demo\" version 2 is already installed; bump the version or pass --force");
  auto forced = Install(Store(), Src("b.html", LensFile("demo", 2)), builtins, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->replaced, 2);
  auto bumped = Install(Store(), Src("c.html", LensFile("demo", 3)), builtins, false);
  ASSERT_TRUE(bumped);
  EXPECT_EQ(bumped->replaced, 2);

  // A corrupt installed file reports -1.
  testutil::WriteFileOrDie(Store() / "other.lens.html", "garbage");
  auto over = Install(Store(), Src("d.html", LensFile("other", 1)), builtins, false);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->replaced, -1);

  // A built-in id is refused even with force.
  auto builtin = Install(Store(), Src("e.html", LensFile("activity", 9)), builtins, true);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().Message(), "\"activity\" is a built-in lens id; give this lens another id");

  // An invalid source names its path.
  fs::path broken = Src("f.html", "<html>no manifest</html>");
  auto invalid = Install(Store(), broken, builtins, false);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Message().starts_with(broken.string() + " is not a valid lens: "))
      << invalid.error().Message();

  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(Store())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".install-")) << entry.path();
  }
}

TEST_F(LensStoreTest, RefusedConfirmationCreatesNothing) {
  auto r = Install(Store(), Src("a.html", LensFile("demo", 1)), {}, false,
                   [](const LensManifestV1& m) -> Status {
                     EXPECT_EQ(m.id, "demo");
                     return errors::New("cancelled");
                   });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cancelled");
  EXPECT_FALSE(fs::exists(Store()));
}

TEST_F(LensStoreTest, ListReadRemove) {
  // A missing store is empty.
  auto empty = List(Store());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->lenses.empty());
  EXPECT_TRUE(empty->problems.empty());

  testutil::WriteFileOrDie(Store() / "zeta.lens.html", LensFile("zeta", 1));
  testutil::WriteFileOrDie(Store() / "alpha.lens.html", LensFile("alpha", 4));
  testutil::WriteFileOrDie(Store() / "named.lens.html", LensFile("other", 1));
  testutil::WriteFileOrDie(Store() / "upper.LENS.HTML", LensFile("upper", 1));
  fs::create_directories(Store() / "dir.lens.html");
  auto listing = List(Store());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->lenses.size(), 2u);
  EXPECT_EQ(listing->lenses[0].Manifest.id, "alpha");
  EXPECT_EQ(listing->lenses[0].Path, Store() / "alpha.lens.html");
  EXPECT_EQ(listing->lenses[1].Manifest.id, "zeta");
  ASSERT_EQ(listing->problems.size(), 1u);
  EXPECT_EQ(listing->problems[0].Path, Store() / "named.lens.html");
  EXPECT_EQ(listing->problems[0].Err.Message(), "file is named for \"named\" but declares id \"other\"");

  auto read = Read(Store(), "alpha");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->manifest.version, 4);
  auto missing = Read(Store(), "nothere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));

  auto removed = Remove(Store(), "alpha");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, Store() / "alpha.lens.html");
  EXPECT_FALSE(fs::exists(*removed));
  auto again = Remove(Store(), "alpha");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no installed lens \"alpha\" in " + Store().string());
  auto bad = Remove(Store(), "Demo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "\"Demo\" is not a lens id");
}

// Each rule with one line it must flag and one it must pass.
TEST(LintTest, EachRuleMatchesAndMisses) {
  struct Case {
    int rule;
    std::string hit, miss;
  };
  const std::vector<std::string_view> messages = {
      "parses a string as HTML",     "uses document.write",       "evaluates a string as code",
      "makes a network request",     "loads a resource by URL",   "loads a stylesheet resource",
      "uses browser storage",        "talks to or navigates",     "sizes to the viewport",
      "starts a worker",             "uses WebRTC",               "creates a nested frame",
      "adds a <link>",               "adds speculation rules",    "declares a shadow root",
  };
  const std::vector<Case> cases = {
      {1, "el.innerHTML = x", "el.textContent = x"},
      {1, "el.insertAdjacentHTML ('beforeend', x)", "el.innerHTML"},
      {2, "document.writeln(x)", "documentwrite(x)"},
      {3, "setTimeout( \"go()\", 1)", "setTimeout(go, 1)"},
      {3, "new Function('x')", "newFunction(x)"},
      {4, "fetch(u)", "prefetcher(u)"},
      {4, "navigator.sendBeacon (u)", "beacon(u)"},
      {5, "img.src = 'https://x/y.png'", "img.src = 'data:image/png'"},
      {6, "background: url( //cdn/x.png)", "background: url(data:x)"},
      {7, "localStorage.getItem(k)", "mylocalStorage"},
      {8, "window.parent.postMessage(x)", "parentNode.appendChild(x)"},
      {8, "location.assign(u)", "relocation.assigned"},
      {9, "root { height: 100%; }", "root { min-height: 100%; }"},
      {9, "div { height: 100vh }", "div { height: 100px }"},
      {10, "new Worker('w.js')", "newWorker"},
      {11, "new RTCPeerConnection()", "RTCPeerConnectionish"},
      {12, "<IFRAME src=x>", "<iframes>"},
      {12, "document.createElement(\"svg:iframe\")", "document.createElement(\"div\")"},
      {13, "<LINK rel=stylesheet>", "<linked>"},
      {13, "rel=\"PreConnect\"", "connect"},
      {14, "s.type = 'SpeculationRules'", "speculation rules"},
      {15, "<template ShadowRootMode=open>", "shadowroot mode"},
  };
  for (const Case& c : cases) {
    for (bool hit : {true, false}) {
      std::string text = "wispen.getTrace()\n" + (hit ? c.hit : c.miss) + "\n";
      auto findings = Lint(text);
      bool found = false;
      for (const auto& f : findings) {
        if (f.Line == 2 && f.Message.starts_with(messages[c.rule - 1])) found = true;
      }
      EXPECT_EQ(found, hit) << "rule " << c.rule << ": " << (hit ? c.hit : c.miss);
    }
  }
}

TEST(LintTest, OrderLinesAndErrors) {
  std::string valid = LensFile("demo", 1, "");
  // Two rules on one line in rule order, then the whole-file warning.
  std::string text = valid + "el.innerHTML += x; fetch(u)\r\nok\r\nfetch(v)\r\n";
  auto findings = Lint(text);
  ASSERT_EQ(findings.size(), 4u);
  const int64_t line = 4;  // after the lens file's three lines
  EXPECT_EQ(findings[0].Line, line);
  EXPECT_TRUE(findings[0].Message.starts_with("parses a string as HTML"));
  EXPECT_EQ(findings[1].Line, line);
  EXPECT_TRUE(findings[1].Message.starts_with("makes a network request"));
  EXPECT_EQ(findings[2].Line, line + 2);
  EXPECT_EQ(findings[3], (LintFinding{0, "warning",
                                      "never calls window.wispen.getTrace(), so it has no trace to render and "
                                      "the dashboard will give up on it after 10 seconds"}));
  EXPECT_EQ(EncodeLintFindings({findings[0], findings[3]}).substr(0, 22), "[{\"line\":4,\"severity\":");

  // A manifest with two problems gives two errors and still the line warnings.
  std::string broken =
      "<script type=\"application/wispen-lens+json\">{\"id\":\"\",\"title\":\"\",\"version\":1,"
      "\"api\":\"wispen.lens.v1\"}</script>\nfetch(u)\nwispen.getTrace()\n";
  auto bad = Lint(broken);
  auto check = morvellanobserve::CheckLensFile(broken);
  ASSERT_TRUE(check.error);
  std::string msg = check.error->Message();
  size_t lines = 1 + std::count(msg.begin(), msg.end(), '\n');
  ASSERT_GE(lines, 2u) << msg;
  ASSERT_EQ(bad.size(), lines + 1);
  for (size_t i = 0; i < lines; ++i) {
    EXPECT_EQ(bad[i].Line, 0);
    EXPECT_EQ(bad[i].Severity, "error");
  }
  EXPECT_EQ(bad.back().Line, 2);
  EXPECT_EQ(bad.back().Severity, "warning");
}

}  // namespace
}  // namespace wispen::lensstore
