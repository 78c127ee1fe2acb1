#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/share/share.h"
#include "internal/account/share.h"
#include "internal/morvellan/morvellan.h"
#include "internal/share/share.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

uint32_t AutoFileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class ShareAutoTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_SHARE_SETTINGS_FILE", std::nullopt);
    for (const char* v : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI",
                          "BUILDKITE", "JENKINS_URL", "TEAMCITY_VERSION"}) {
      SetEnv(v, std::nullopt);
    }
    fs::create_directories(Home() / "p");
    fs::create_directories(TempDir() / "elsewhere");
    ASSERT_EQ(::chdir((TempDir() / "elsewhere").c_str()), 0);
  }

  Status Auto(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewShareCommand());
    root->silence_errors = true;
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), {"share", "auto"});
    testutil::Override terminal{shareStdinTerminal, [this] { return terminal_; }};
    testutil::Override answer{shareAnswerInput, [this]() -> std::istream& { return answer_; }};
    return root->Execute(args);
  }

  std::string Msg(const Status& st) const { return st ? "" : st.error().Message(); }
  fs::path SettingsPath() const { return UserBaseDir() / "share.json"; }
  std::string H() const { return Home().string(); }

  bool terminal_ = false;
  std::istringstream answer_;
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(ShareAutoTest, EnableRefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"enable", "--visibility", "secret"},
       false,
       "",
       "--visibility must be public, direct or private, not \"secret\""},
      {{"enable", "--visibility", "public"},
       false,
       "",
       "public auto-share lists every new session in Discover for anyone to find; pass --yes to "
       "enable it without a terminal to confirm"},
      {{"enable", "--visibility", "public"}, true, "n\n", "auto-share not changed"},
  };
  for (const Case& c : cases) {
    terminal_ = c.terminal;
    answer_.clear();
    answer_.str(c.answer);
    EXPECT_EQ(Msg(Auto(c.args)), c.want);
    EXPECT_FALSE(fs::exists(SettingsPath()));
  }
  // The question is asked at a terminal, and yes enables.
  answer_.clear();
  answer_.str("YES\n");
  ASSERT_TRUE(Auto({"enable", "--visibility", "public"}));
  EXPECT_EQ(err_.str(),
            "Publish every new session publicly? Anyone can find and read them in Discover. [y/N] "
            "warning: this endpoint is not connected to Wispen Cloud, so nothing is published: "
            "auto-share works only through Wispen Cloud forwarding (`wispen endpoint connect`); "
            "`wispen share` publishes a session by hand\n");
  terminal_ = false;
  ASSERT_TRUE(Auto({"enable", "--visibility", " Private ", "--yes"}));
  auto [s, err] = morvellanobserve::shareauto::Load(SettingsPath().string());
  ASSERT_TRUE(err);
  EXPECT_EQ(s.auto_.visibility, "private");
  EXPECT_EQ(s.Global(), "on");
  // --json reports a refusal on standard output too.
  EXPECT_FALSE(Auto({"enable", "--visibility", "x", "--json"}));
  EXPECT_EQ(out_.str(),
            "{\"error\":\"--visibility must be public, direct or private, not \\\"x\\\"\",\"ok\":"
            "false}\n");
}

TEST_F(ShareAutoTest, DisableThenEnableProjectClearsTheOffSwitch) {
  ASSERT_TRUE(Auto({"disable"}));
  EXPECT_EQ(out_.str(),
            "Auto-share is off for every new session. Traces already published stay published; "
            "delete them on " +
                std::string(account::SiteHostName()) + ".\n");
  ASSERT_TRUE(Auto({"enable", "--project", H() + "/p/"}));
  const std::string marker = H() + "/p/.wispen/share.json";
  EXPECT_EQ(out_.str(),
            "Auto-share is on for new sessions in " + H() +
                "/p (direct).\n"
                "Sessions that are already running are shared on their next event; earlier "
                "sessions are not. Use `wispen share` for those.\n"
                "Auto-share was turned off for every session; that switch is now cleared, so "
                "projects you turned on publish again and other sessions stay off.\n"
                "Recorded in " +
                SettingsPath().string() + " and " + marker + ".\n");
  EXPECT_EQ(testutil::ReadFileOrDie(SettingsPath()),
            "{\n  \"schema_version\": \"wispen.share_settings.v1\",\n  \"auto\": {\n    "
            "\"enabled\": false\n  },\n  \"projects\": [\n    {\n      \"path\": \"" +
                H() +
                "/p\",\n      \"enabled\": true,\n      \"visibility\": \"direct\"\n    }\n  "
                "]\n}\n");
  EXPECT_EQ(testutil::ReadFileOrDie(marker),
            "{\n  \"schema_version\": \"wispen.share_settings.v1\",\n  \"auto\": {\n    "
            "\"enabled\": true,\n    \"visibility\": \"direct\"\n  }\n}\n");
  EXPECT_EQ(AutoFileMode(SettingsPath()), 0600u);
  EXPECT_EQ(AutoFileMode(UserBaseDir()), 0700u);
  EXPECT_EQ(AutoFileMode(marker), 0644u);
  EXPECT_EQ(AutoFileMode(Home() / "p" / ".wispen"), 0755u);

  // Other directories stay off; the project is on.
  ASSERT_TRUE(Auto({"status"}));
  EXPECT_NE(out_.str().find(": off\nEvery session: not set\nProject " + H() +
                            "/p: on (direct)\nWispen Cloud forwarding: not connected\n"),
            std::string::npos)
      << out_.str();
  ASSERT_TRUE(Auto({"status", "--project", H() + "/p"}));
  EXPECT_EQ(out_.str().substr(0, out_.str().find("Every")),
            "Auto-share in " + H() + "/p: on (direct)\n  decided by your setting for the project " +
                H() + "/p\n");

  // Disabling the project writes the marker off and keeps the entry.
  ASSERT_TRUE(Auto({"disable", "--project", H() + "/p", "--json"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_EQ(doc->Find("data")->Find("source")->text(), "marker");
  EXPECT_EQ(testutil::ReadFileOrDie(marker),
            "{\n  \"schema_version\": \"wispen.share_settings.v1\",\n  \"auto\": {\n    "
            "\"enabled\": false\n  }\n}\n");
}

TEST_F(ShareAutoTest, StatusExplainsWhatDecides) {
  namespace sa = morvellanobserve::shareauto;
  const fs::path repo = TempDir() / "clone";
  fs::create_directories(repo / "sub");
  auto write_marker = [&](const fs::path& dir, bool on) {
    sa::Marker m;
    m.auto_.enabled = on;
    ASSERT_TRUE(sa::SaveMarker(dir.string(), m));
  };
  auto status_in = [&](const fs::path& dir) {
    EXPECT_TRUE(Auto({"status", "--project", dir.string()}));
    return out_.str();
  };
  const std::string untrusted =
      "warning: " + repo.string() +
      "/.wispen/share.json asks for auto-share, which applies only after you run `wispen share "
      "auto enable --project " +
      repo.string() + "`\n";

  // A cloned repository's enabling marker turns nothing on.
  write_marker(repo, true);
  std::string text = status_in(repo / "sub");
  EXPECT_EQ(text, "Auto-share in " + (repo / "sub").string() +
                      ": off\nEvery session: not set\nWispen Cloud forwarding: not connected\n"
                      "Settings: " +
                      SettingsPath().string() + "\n" + untrusted);

  // The user's project setting there decides; a disabling marker beats it.
  sa::Settings s;
  s.projects.push_back({repo.string(), true, "private"});
  ASSERT_TRUE(sa::Save(SettingsPath().string(), s));
  EXPECT_NE(status_in(repo / "sub")
                .find(": on (private)\n  decided by your setting for the "
                      "project " +
                      repo.string() + "\n"),
            std::string::npos);
  write_marker(repo, false);
  EXPECT_NE(status_in(repo).find(": off\n  disabled by the repository file " + repo.string() +
                                 "/.wispen/share.json, which overrides your setting for this "
                                 "project\n"),
            std::string::npos);
  // A disabling marker in a subdirectory wins over the parent's project.
  write_marker(repo, true);
  write_marker(repo / "sub", false);
  EXPECT_NE(status_in(repo / "sub")
                .find(": off\n  disabled by the repository file " + (repo / "sub").string() +
                      "/.wispen/share.json\n"),
            std::string::npos);

  // The off switch for every session overrides the project.
  s.SetGlobal("off");
  ASSERT_TRUE(sa::Save(SettingsPath().string(), s));
  text = status_in(repo);
  EXPECT_NE(text.find(": off\n  turned off for every session, which overrides your setting for "
                      "the project " +
                      repo.string() + "\nEvery session: off\nProject " + repo.string() +
                      ": on (private), overridden by the off switch for every session\n"),
            std::string::npos)
      << text;

  // Connected in metadata-only mode.
  s.SetGlobal("on");
  ASSERT_TRUE(sa::Save(SettingsPath().string(), s));
  testutil::WriteFileOrDie(morvellan::VectorConfigPath(true), "");
  testutil::WriteFileOrDie(morvellan::EnrollmentPath(true), R"({"privacy_mode":"metadata_only"})");
  text = status_in(TempDir());
  EXPECT_NE(text.find("Every session: on\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Wispen Cloud forwarding: connected (Metadata only)\n"), std::string::npos);
  EXPECT_NE(text.find("warning: Wispen Cloud forwarding is in metadata-only mode, so auto-shared "
                      "traces have no prompts, answers, reasoning or tool output; reconnect in "
                      "standard mode, or use `wispen share` for a full trace\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(Auto({"status", "--json"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_TRUE(doc->Find("data")->Find("cloud_connected")->AsBool());
  EXPECT_EQ(doc->Find("data")->Find("cloud_privacy_mode")->text(), "metadata_only");
  EXPECT_EQ(doc->Find("data")->Find("visibility")->text(), "direct");
}

TEST_F(ShareAutoTest, OtherSettingsFileAndUndecodableFile) {
  const fs::path other = TempDir() / "other.json";
  SetEnv("WISPEN_SHARE_SETTINGS_FILE", other.string());
  ASSERT_TRUE(Auto({"enable"}));
  const std::string mismatch = "warning: the hooks read " + SettingsPath().string() + ", not " +
                               other.string() +
                               " (WISPEN_SHARE_SETTINGS_FILE), so this setting will not apply to "
                               "hook sessions\n";
  EXPECT_EQ(err_.str().substr(0, mismatch.size()), mismatch);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(SettingsPath()));
  ASSERT_TRUE(Auto({"status"}));
  EXPECT_NE(out_.str().find(mismatch), std::string::npos);

  testutil::WriteFileOrDie(other, "{not json");
  for (const char* verb : {"enable", "disable"}) {
    Status st = Auto({verb});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Msg(st).starts_with("read " + other.string() + ": ")) << Msg(st);
    EXPECT_TRUE(Msg(st).ends_with(" (fix or remove it, then retry)")) << Msg(st);
    EXPECT_EQ(testutil::ReadFileOrDie(other), "{not json");
  }
  Status st = Auto({"status"});
  EXPECT_TRUE(Msg(st).starts_with("read " + other.string() + ": ")) << Msg(st);
  EXPECT_FALSE(Msg(st).ends_with("retry)"));
}

TEST_F(ShareAutoTest, RelativeProjectReplacesEveryEntryOfThePath) {
  namespace sa = morvellanobserve::shareauto;
  sa::Settings s;
  const std::string dir = (TempDir() / "elsewhere").string();
  s.projects = {{dir, true, "public"}, {"/other", true, ""}, {dir + "/", false, ""}};
  ASSERT_TRUE(sa::Save(SettingsPath().string(), s));
  ASSERT_TRUE(Auto({"enable", "--project", "./x/..", "--visibility", "private"}));
  auto [back, err] = sa::Load(SettingsPath().string());
  ASSERT_TRUE(err);
  ASSERT_EQ(back.projects.size(), 3u);
  EXPECT_EQ(back.projects[0].path, dir);
  EXPECT_EQ(back.projects[0].visibility, "private");
  EXPECT_EQ(back.projects[1].path, "/other");
  EXPECT_EQ(back.projects[2].path, dir);
  EXPECT_TRUE(back.projects[2].enabled);
}

}  // namespace
}  // namespace wispen::cmd
