// The `lenses` commands in a temporary HOME: the store commands and their
// confirmation, and the lens tools (spec, lint, data, preview).
#include "cmd/lenses/lenses.h"

#include <fmt/core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

std::string LensFile(std::string_view id, int version, std::string_view body = "wispen.getTrace();") {
  return fmt::format(
      "<!doctype html>\n<script type=\"application/wispen-lens+json\">{{\"id\":\"{}\",\"title\":\"Demo lens\","
      "\"version\":{},\"api\":\"wispen.lens.v1\"}}</script>\n<script>{}</script>\n",
      id, version, body);
}

struct Ran {
  std::string out, err;
  Status status;
};

class LensesCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE",
                             "JENKINS_URL", "TEAMCITY_VERSION"}) {
      SetEnv(name, std::nullopt);
    }
    log_ = TempDir() / "runtime.jsonl";
  }
  Ran Run(std::vector<std::string> args) {
    auto cmd = NewLensesCommand();
    cmd->silence_errors = true;
    cmd->silence_usage = true;
    cli::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    Status st = cmd->Execute(args);
    return {out.str(), err.str(), std::move(st)};
  }
  std::string Put(std::string name, const std::string& text) {
    fs::path p = TempDir() / name;
    testutil::WriteFileOrDie(p, text);
    return p.string();
  }
  fs::path Store() const { return UserBaseDir() / "lenses"; }
  fs::path log_;
};

TEST_F(LensesCommandTest, ListShowsBuiltinsThenTheStore) {
  auto builtin = endpoint::dashboard::BuiltinLenses();
  ASSERT_TRUE(builtin);
  ASSERT_FALSE(builtin->empty());
  Ran text = Run({"list"});
  ASSERT_TRUE(text.status) << text.status.error().Message();
  const auto& first = builtin->front();
  EXPECT_TRUE(text.out.starts_with(fmt::format("{:<24} v{:<4} {:<8} {}\n", first.id, first.version, "builtin", first.title)))
      << text.out;
  EXPECT_TRUE(text.out.ends_with(fmt::format("\n\n{} lens(es). Store: {}\n", builtin->size(), Store().string())))
      << text.out;
  EXPECT_EQ(text.err, "");

  Ran js = Run({"list", "--json"});
  ASSERT_TRUE(js.status);
  auto doc = json::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  EXPECT_EQ(doc->members()[0].key, "lenses");
  EXPECT_EQ(doc->Find("store")->text(), Store().string());
  EXPECT_EQ(doc->Find("lenses")->size(), builtin->size());
  EXPECT_EQ(doc->Find("lenses")->items()[0].Find("source")->text(), "builtin");
  EXPECT_EQ(doc->Find("lenses")->items()[0].Find("path"), nullptr);

  // An installed lens follows the built-ins; a broken store file is a warning.
  ASSERT_TRUE(Run({"add", "--yes", Put("demo.lens.html", LensFile("demo", 1))}).status);
  testutil::WriteFileOrDie(Store() / "broken.lens.html", "not a lens");
  Ran both = Run({"list"});
  ASSERT_TRUE(both.status) << both.status.error().Message();
  EXPECT_NE(both.out.find(fmt::format("{:<24} v{:<4} {:<8} {}\n", "demo", 1, "store", "Demo lens")), std::string::npos)
      << both.out;
  EXPECT_TRUE(both.err.starts_with("warning: " + (Store() / "broken.lens.html").string() +
                                   " is not a valid lens and is ignored: "))
      << both.err;
  // --system wins over the default --user.
  SetEnv("ProgramData", ProgramData().string());
  Ran system = Run({"list", "--json", "--system"});
  ASSERT_TRUE(system.status) << system.status.error().Message();
  EXPECT_EQ(json::Parse(system.out)->Find("store")->text(), (runtimelog::config::BaseDir(false) / "lenses").string());
}

TEST_F(LensesCommandTest, AddAsksOnATerminalAndRefusesWithoutOne) {
  const std::string file = Put("demo.lens.html", LensFile("demo", 1));
  std::istringstream unread("y\n");
  testutil::Override input{lensConfirmInput, std::function<std::istream&()>([&]() -> std::istream& { return unread; })};
  {
    testutil::Override tty{lensStdinIsTerminal, std::function<bool()>([] { return false; })};
    Ran r = Run({"add", file});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), kLensNeedsYes);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(unread.tellg(), 0);  // no answer was read
    EXPECT_FALSE(fs::exists(Store()));
  }
  testutil::Override tty{lensStdinIsTerminal, std::function<bool()>([] { return true; })};
  {
    SetEnv("CI", "true");
    Ran r = Run({"add", file});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), kLensNeedsYes);
    SetEnv("CI", std::nullopt);
  }
  const std::string question =
      "A lens sees the full content of every trace it is shown: prompts, responses, command\n"
      "output and diffs. The dashboard's sandbox keeps it away from Wispen and the dashboard and blocks\n"
      "ordinary network requests, but it cannot stop every way a browser can send data out (WebRTC,\n"
      "resource hints). Install only lenses whose code you trust.\n"
      "Install Demo lens (demo v1) from " + file + "? [y/N] ";
  struct Answer {
    std::string text;
    bool yes;
  };
  for (const Answer& a : {Answer{"Y\n", true}, Answer{" yes \n", true}, Answer{"YES", true}, Answer{"yep\n", false},
                          Answer{"\n", false}, Answer{"", false}}) {
    fs::remove_all(Store());
    std::istringstream in(a.text);
    testutil::Override answer{lensConfirmInput, std::function<std::istream&()>([&]() -> std::istream& { return in; })};
    Ran r = Run({"add", file});
    EXPECT_EQ(r.err, question) << a.text;
    if (a.yes) {
      ASSERT_TRUE(r.status) << a.text << ": " << r.status.error().Message();
      EXPECT_EQ(r.out, "installed demo v1 (" + (Store() / "demo.lens.html").string() + ")\n");
    } else {
      ASSERT_FALSE(r.status) << a.text;
      EXPECT_EQ(r.status.error().Message(), "not installed") << a.text;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(Store() / "demo.lens.html")) << a.text;
    }
  }
}

// The built program on a real terminal: tmux gives `lenses add` a terminal
// for standard input and the keys typed answer its question.
TEST_F(LensesCommandTest, AddOnARealTerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  const std::string file = Put("demo.lens.html", LensFile("demo", 1));
  struct Case {
    std::string keys;
    int rc;
    bool installed;
  };
  int n = 0;
  for (const Case& c : {Case{"yep", 1, false}, Case{"Y", 0, true}}) {
    const std::string dir = (TempDir() / ("tty-" + std::to_string(n++))).string();
    fs::create_directories(dir);
    // One tmux server per case: a server whose last session just ended may
    // still be exiting when the next case connects to its socket.
    const std::string sock = dir + "/tmux.sock";
    const std::string script = dir + "/run.sh";
    testutil::WriteFileOrDie(script, "#!/bin/sh\nunset CI CONTINUOUS_INTEGRATION GITHUB_ACTIONS GITLAB_CI BUILDKITE "
                                     "JENKINS_URL TEAMCITY_VERSION\nexport HOME='" +
                                         Home().string() + "'\n'" + wispen +
                                         "' lenses add '" + file + "' >'" + dir + "/out' 2>'" + dir +
                                         "/err'\necho $? >'" + dir + "/rc.tmp'\nmv '" + dir + "/rc.tmp' '" + dir +
                                         "/rc'\n");
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_EQ(std::system(("tmux -S '" + sock + "' new-session -d -x 200 -y 40 '" + script + "'").c_str()), 0);
    // Type only once the question is on the screen.
    bool asked = false;
    for (int i = 0; i < 1200 && !asked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asked = fs::exists(dir + "/err") && testutil::ReadFileOrDie(dir + "/err").ends_with("[y/N] ");
    }
    ASSERT_TRUE(asked) << (fs::exists(dir + "/err") ? testutil::ReadFileOrDie(dir + "/err") : "no stderr");
    ASSERT_EQ(std::system(("tmux -S '" + sock + "' send-keys '" + c.keys + "' Enter").c_str()), 0);
    for (int i = 0; i < 1200 && !fs::exists(dir + "/rc"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(dir + "/rc")) << c.keys;
    EXPECT_EQ(testutil::ReadFileOrDie(dir + "/rc"), std::to_string(c.rc) + "\n") << c.keys;
    EXPECT_EQ(fs::exists(Store() / "demo.lens.html"), c.installed) << c.keys;
    if (!c.installed) {
      EXPECT_TRUE(testutil::ReadFileOrDie(dir + "/err").ends_with("[y/N] Error: not installed\n"))
          << testutil::ReadFileOrDie(dir + "/err");
    } else {
      EXPECT_EQ(testutil::ReadFileOrDie(dir + "/out"),
                "installed demo v1 (" + (Store() / "demo.lens.html").string() + ")\n");
    }
    (void)std::system(("tmux -S '" + sock + "' kill-server >/dev/null 2>&1").c_str());
  }
}

TEST_F(LensesCommandTest, VersionsBuiltinIdsRemoveAndShow) {
  const std::string path = (Store() / "demo.lens.html").string();
  const std::string v1 = Put("v1.lens.html", LensFile("demo", 1));
  ASSERT_TRUE(Run({"add", "--yes", v1}).status);
  Ran again = Run({"add", "--yes", v1});
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().Message(), "lens \"demo\" version 1 is already installed; bump the version or pass --force");
  Ran forced = Run({"add", "--yes", "--force", v1});
  ASSERT_TRUE(forced.status) << forced.status.error().Message();
  EXPECT_EQ(forced.out, "updated demo v1 -> v1 (" + path + ")\n");
  Ran v2 = Run({"add", "--yes", Put("v2.lens.html", LensFile("demo", 2))});
  ASSERT_TRUE(v2.status);
  EXPECT_EQ(v2.out, "updated demo v1 -> v2 (" + path + ")\n");

  Ran builtin = Run({"add", "--yes", Put("a.lens.html", LensFile("activity", 9))});
  ASSERT_FALSE(builtin.status);
  EXPECT_EQ(builtin.status.error().Message(), "\"activity\" is a built-in lens id; give this lens another id");

  // show: a built-in id stays built-in even beside a store file of its name.
  testutil::WriteFileOrDie(Store() / "activity.lens.html", LensFile("activity", 9));
  Ran show = Run({"show", "activity"});
  ASSERT_TRUE(show.status) << show.status.error().Message();
  auto doc = json::Parse(show.out);
  ASSERT_TRUE(doc) << show.out;
  EXPECT_EQ(doc->Find("source")->text(), "builtin");
  EXPECT_EQ(doc->Find("path"), nullptr);
  EXPECT_EQ(doc->Find("manifest")->Find("id")->text(), "activity");
  Ran store = Run({"show", "demo"});
  ASSERT_TRUE(store.status);
  EXPECT_EQ(store.out,
            "{\n  \"manifest\": {\n    \"id\": \"demo\",\n    \"title\": \"Demo lens\",\n    \"version\": 2,\n"
            "    \"api\": \"wispen.lens.v1\"\n  },\n  \"path\": \"" + path + "\",\n  \"source\": \"store\"\n}\n");
  Ran missing = Run({"show", "nope"});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().Message().starts_with("no lens \"nope\": ")) << missing.status.error().Message();

  Ran removed = Run({"remove", "demo"});
  ASSERT_TRUE(removed.status);
  EXPECT_EQ(removed.out, "removed demo (" + path + ")\n");
  Ran gone = Run({"remove", "demo"});
  ASSERT_FALSE(gone.status);
  EXPECT_EQ(gone.status.error().Message(), "no installed lens \"demo\" in " + Store().string());
  EXPECT_FALSE(Run({"remove", "a", "b"}).status);
}

TEST_F(LensesCommandTest, SpecAndLint) {
  Ran spec = Run({"spec"});
  ASSERT_TRUE(spec.status);
  EXPECT_EQ(spec.out, LensSpecText());
  EXPECT_TRUE(spec.out.starts_with("# Lenses — Specification (v1)\n"));
  EXPECT_TRUE(spec.out.ends_with("\n"));
  Ran example = Run({"spec", "--example"});
  ASSERT_TRUE(example.status);
  EXPECT_NE(example.out.find("<script type=\"application/wispen-lens+json\">"), std::string::npos);
  EXPECT_NE(example.out.find("\"activity\""), std::string::npos);
  EXPECT_FALSE(Run({"spec", "extra"}).status);

  const std::string clean = Put("clean.lens.html", LensFile("clean", 1));
  const std::string warns = Put("warn.lens.html", LensFile("warn", 1, "fetch(u);"));
  Ran ok = Run({"lint", clean});
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.out, "0 error(s), 0 warning(s) in 1 file(s).\n");
  Ran js = Run({"lint", "--json", clean});
  ASSERT_TRUE(js.status);
  EXPECT_EQ(js.out, "{\n  \"errors\": 0,\n  \"files\": [\n    {\n      \"path\": \"" + clean +
                        "\",\n      \"findings\": []\n    }\n  ],\n  \"warnings\": 0\n}\n");

  Ran w = Run({"lint", clean, warns});
  ASSERT_TRUE(w.status) << w.status.error().Message();
  EXPECT_NE(w.out.find(warns + ":3: warning: makes a network request"), std::string::npos) << w.out;
  // The whole-file finding has no line number.
  EXPECT_NE(w.out.find(warns + ": warning: never calls window.wispen.getTrace()"), std::string::npos) << w.out;
  EXPECT_TRUE(w.out.ends_with("0 error(s), 2 warning(s) in 2 file(s).\n")) << w.out;
  Ran strict = Run({"lint", "--strict", warns});
  ASSERT_FALSE(strict.status);
  EXPECT_EQ(strict.status.error().Message(), "2 lint warning(s) with --strict");

  Ran bad = Run({"lint", Put("bad.lens.html", "<p>no manifest</p>\n")});
  ASSERT_FALSE(bad.status);
  EXPECT_TRUE(bad.status.error().Message().ends_with(" lint error(s)")) << bad.status.error().Message();
  EXPECT_TRUE(bad.out.ends_with("1 error(s), 1 warning(s) in 1 file(s).\n")) << bad.out;
  EXPECT_EQ(bad.status.error().Message(), "1 lint error(s)");
  Ran unreadable = Run({"lint", clean, (TempDir() / "none.lens.html").string()});
  ASSERT_FALSE(unreadable.status);
  EXPECT_TRUE(unreadable.out.empty()) << unreadable.out;
}

TEST_F(LensesCommandTest, DataPicksASessionOrATrace) {
  const std::string log = log_.string();
  testutil::WriteFileOrDie(log_, "");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {{"data", "--log-path", log}, "the runtime log has no sessions yet; pass --session or --trace"},
      {{"data", "--log-path", log, "--session", "s", "--trace", "t"}, "pass --session or --trace, not both"},
      {{"data", "--log-path", log, "--trace", "t"}, "no such session or trace in the runtime log"},
      {{"data", "--log-path", log, "--session", "s"}, "no such session or trace in the runtime log"},
  };
  for (const auto& c : cases) {
    Ran r = Run(c.args);
    ASSERT_FALSE(r.status) << c.error;
    EXPECT_EQ(r.status.error().Message(), c.error);
  }
  testutil::WriteFileOrDie(
      log_, R"({"timestamp":"2026-12-16T10:00:00Z","event":{"action":"prompt.submitted","category":"prompt"},"severity":"info","harness":{"name":"codex"},"session":{"id":"old"}}
{"timestamp":"2026-12-16T11:00:00Z","event":{"action":"prompt.submitted","category":"prompt"},"severity":"info","harness":{"name":"codex"},"session":{"id":"new"}}
)");
  Ran latest = Run({"data", "--log-path", log});
  ASSERT_TRUE(latest.status) << latest.status.error().Message();
  auto doc = json::Parse(latest.out);
  ASSERT_TRUE(doc) << latest.out;
  EXPECT_NE(latest.out.find("\"new\""), std::string::npos);
  EXPECT_EQ(latest.out.find("\"old\""), std::string::npos);
  EXPECT_TRUE(latest.out.starts_with("{\n  ")) << latest.out.substr(0, 40);
}

TEST_F(LensesCommandTest, PreviewLintsServesAndPrintsTheBoundPort) {
  testutil::WriteFileOrDie(log_, "");
  const std::string lens = Put("mine.lens.html", LensFile("mine", 1, ""));  // whole-file warning only
  std::string served_lens;
  // The real server, stopped once it is bound and its ready step has run.
  testutil::Override serve{lensPreviewServe,
                           std::function<Status(endpoint::dashboard::server::Options)>(
                               [&](endpoint::dashboard::server::Options o) -> Status {
                                 served_lens = o.LensFiles.at(0);
                                 auto ready = o.Ready;
                                 o.Ready = [ready](const std::string& addr) -> Status {
                                   if (Status st = ready(addr); !st) return st;
                                   return errors::New("stopped by the test");
                                 };
                                 return endpoint::dashboard::server::ListenAndServe(std::move(o));
                               })};
  std::vector<std::string> opened;
  testutil::Override opener{lensOpenBrowser, std::function<Status(std::string_view)>([&](std::string_view url) -> Status {
                              opened.emplace_back(url);
                              return auth::SentinelError(auth::ErrNoBrowser, "no display");
                            })};
  Ran r = Run({"preview", lens, "--log-path", log_.string(), "--addr", "127.0.0.1:0", "--open"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "stopped by the test");
  EXPECT_EQ(served_lens, lens);
  EXPECT_TRUE(r.out.starts_with(lens + ":0: warning: never calls window.wispen.getTrace()")) << r.out;
  EXPECT_NE(r.out.find("Previewing Demo lens (mine) from " + lens + "\n"
                       "No sessions in the runtime log yet; open a session in the dashboard and add the lens from "
                       "its + menu.\nOpen: http://127.0.0.1:"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("http://127.0.0.1:0/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/?token="), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nEdits to the file show on reload. Press Ctrl-C to stop.\n")) << r.out;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(r.out.find("Open: " + opened[0] + "\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"preview", Put("bad.lens.html", "<p>x</p>\n")}, "fix the lint errors before previewing"},
      {{"preview", Put("b.lens.html", LensFile("activity", 1))}, "\"activity\" is a built-in lens id; give this lens another id"},
      {{"preview", lens, "--addr", "0.0.0.0:1"}, "dashboard address must bind to a loopback IP"},
  };
  for (const auto& c : cases) {
    Ran bad = Run(c.args);
    ASSERT_FALSE(bad.status) << c.error;
    EXPECT_EQ(bad.status.error().Message(), c.error);
  }
  testutil::Override disabled{runtimelog::config::SystemDashboardDisabled,
                              std::function<Result<bool>()>([]() -> Result<bool> { return true; })};
  Ran off = Run({"preview", lens, "--addr", "127.0.0.1:0"});
  ASSERT_FALSE(off.status);
  EXPECT_TRUE(off.status.error().Message().starts_with("the local dashboard is disabled on this machine"))
      << off.status.error().Message();
}

}  // namespace
}  // namespace wispen::cmd
