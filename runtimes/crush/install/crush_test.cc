#include "runtimes/crush/install/crush.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "internal/endpoint/hooks/jsonsplice_detail.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

TEST(CrushSplice, InsertAndDeleteKeepTheLayout) {
  using namespace detail;  // NOLINT
  struct Case {
    std::string name, doc;
    std::vector<std::string> path;  // object keys down to the list; "[" marks an array
    bool keyed;
    std::string key, value, want;
  };
  const Case cases[] = {
      {"array indented four, elements at six",
       "{\n  \"x\": {\n    \"list\": [\n      1\n    ]\n  }\n}\n",
       {"x", "list"},
       false,
       "",
       "{\"a\":[1]}",
       "{\n  \"x\": {\n    \"list\": [\n      1,\n      {\n        \"a\": [\n          1\n        "
       "]\n"
       "      }\n    ]\n  }\n}\n"},
      {"empty top level gets its braces on their own lines",
       "{}\n",
       {},
       true,
       "k",
       "{\"a\":1}",
       "{\n  \"k\": {\n    \"a\": 1\n  }\n}\n"},
      {"empty object in a one-line document",
       "{\"a\": {}}",
       {"a"},
       true,
       "b",
       "[1]",
       "{\"a\": {\"b\":[1]}}"},
      {"separator copied", "{\"a\" : 1}", {}, true, "b", "2", "{\"a\" : 1,\"b\" : 2}"},
      {"CR LF kept in every line",
       "{\r\n  \"a\": 1\r\n}\r\n",
       {},
       true,
       "b",
       "{\"x\":1}",
       "{\r\n  \"a\": 1,\r\n  \"b\": {\r\n    \"x\": 1\r\n  }\r\n}\r\n"},
      {"tabs",
       "{\n\t\"a\": [\n\t\t1\n\t]\n}",
       {"a"},
       false,
       "",
       "[2]",
       "{\n\t\"a\": [\n\t\t1,\n\t\t[\n\t\t\t2\n\t\t]\n\t]\n}"},
      {"html bytes stay", "{}", {}, true, "<k&>", "\"<v>\"", "{\n  \"<k&>\": \"<v>\"\n}"},
  };
  for (const Case& c : cases) {
    int64_t open = skipJSONSpace(c.doc, 0);
    jsonObject obj = scanJSONObject(c.doc, open);
    std::vector<jsonSpan> items = obj.memberSpans();
    int64_t close = obj.close;
    std::optional<std::string> sep;
    if (!obj.members.empty()) sep = jsonMemberSeparator(c.doc, obj.members.front());
    for (const std::string& key : c.path) {
      const jsonMember* m = obj.member(key);
      ASSERT_NE(m, nullptr) << c.name;
      if (c.doc[static_cast<size_t>(m->value.start)] == '[') {
        jsonArray arr = scanJSONArray(c.doc, m->value.start);
        open = arr.open;
        close = arr.close;
        items = arr.elements;
      } else {
        obj = scanJSONObject(c.doc, m->value.start);
        open = obj.open;
        close = obj.close;
        items = obj.memberSpans();
        sep = obj.members.empty() ? std::nullopt
                                  : std::optional(jsonMemberSeparator(c.doc, obj.members.front()));
      }
    }
    EXPECT_EQ(insertJSONListItem(c.doc, open, close, items, c.keyed, c.key, c.value, sep), c.want)
        << c.name;
  }
}

TEST(CrushSplice, DeleteAndScan) {
  using namespace detail;  // NOLINT
  const std::string multi = "{\n  \"a\": 1\n}";
  EXPECT_EQ(deleteJSONListItem(multi, scanJSONObject(multi, 0).memberSpans(), 0), "{}");
  const std::string three = "[1, 2, 3]";
  EXPECT_EQ(deleteJSONListItem(three, scanJSONArray(three, 0).elements, 2), "[1, 2]");
  EXPECT_EQ(deleteJSONListItem(three, scanJSONArray(three, 0).elements, 0), "[2, 3]");
  EXPECT_EQ(deleteJSONListItem(three, scanJSONArray(three, 0).elements, 1), "[1, 3]");
  const std::string esc = R"({"a\"b}": {"x": "]}"}, "c": 2})";
  jsonObject obj = scanJSONObject(esc, 0);
  ASSERT_EQ(obj.members.size(), 2u);
  EXPECT_EQ(obj.members[0].key, "a\"b}");
  EXPECT_EQ(obj.members[1].key, "c");
  EXPECT_EQ(obj.close, static_cast<int64_t>(esc.size()) - 1);
  const std::string dup = R"({"a": 1, "b": 2, "b": 3, "a": 4})";
  EXPECT_EQ(scanJSONObject(dup, 0).duplicateKey(), std::optional<std::string>("b"));
  EXPECT_EQ(jsonIndentUnit("{\n\n   \r\n    \"a\": 1}"), "    ");
  EXPECT_EQ(jsonIndentUnit("{}"), "  ");
  // Malformed text never loops or reads out of range.
  for (std::string_view bad : {"{", "{\"a", "{\"a\":", "[1,", "{\"a\" \"b\"}", "{,,}"}) {
    (void)scanJSONObject(bad, 0);
    (void)scanJSONArray(bad, 0);
  }
}

class CrushTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("CRUSH_GLOBAL_CONFIG", "  " + Dir().string() + " ");
  }
  fs::path Dir() const { return TempDir() / "cr"; }
  fs::path Config() const { return Dir() / "crush.json"; }
  std::string Cmd() const { return Prefix("crush") + " crush-event"; }
  // The hooks object as the installer lays it out at `base` with `step`.
  std::string Hooks(const std::string& base, const std::string& step,
                    const std::string& nl = "\n") const {
    const std::pair<const char*, int> rows[] = {
        {"PreToolUse", 10},        {"PostToolUse", 10},      {"PostToolUseFailure", 10},
        {"PermissionRequest", 10}, {"PermissionResult", 10}, {"SessionStart", 10},
        {"SessionEnd", 2},         {"TurnStart", 30},        {"TurnEnd", 30},
        {"StopFailure", 30},       {"Interrupt", 30},        {"PostCompact", 10}};
    const std::string i1 = base + step, i2 = i1 + step, i3 = i2 + step;
    std::string out = "{" + nl;
    for (size_t k = 0; k < std::size(rows); ++k) {
      out += i1 + "\"" + rows[k].first + "\": [" + nl + i2 + "{" + nl + i3 +
             "\"name\": \"wispen\"," + nl + i3 + "\"command\": " + Q(Cmd()) + "," + nl + i3 +
             "\"timeout\": " + std::to_string(rows[k].second) + nl + i2 + "}" + nl + i1 + "]" +
             (k + 1 < std::size(rows) ? "," : "") + nl;
    }
    return out + base + "}";
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) {
      std::string n = e.path().filename().string();
      if (n.find(".bak") != std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Clock(int second) {
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045 + second));
  }
  std::chrono::system_clock::time_point now_{
      std::chrono::seconds(1735787045)};  // 2025-01-02T03:04:05Z
  testutil::Override<sys::Clock> clock_{sys::Now, [this] { return now_; }};
};

TEST_F(CrushTest, InstallSplicesUninstallRestoresByteForByte) {
  const std::string seed = "{\n    \"options\": {\"debug\": true}\n}\n";
  fs::create_directories(Dir());
  testutil::WriteFileOrDie(Config(), seed);
  ::chmod(Config().c_str(), 0640);
  auto st = InstallCrush("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(EncodeCrushStatus(*st),
            "{\"installed\":true,\"state\":\"installed\",\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"config_path\":\"" +
                Config().string() + "\",\"message\":\"Crush endpoint hooks installed\"}");
  EXPECT_EQ(
      testutil::ReadFileOrDie(Config()),
      "{\n    \"options\": {\"debug\": true},\n    \"hooks\": " + Hooks("    ", "    ") + "\n}\n");
  EXPECT_EQ(Mode(Config()), 0640u);
  ASSERT_EQ(Backups(), std::vector<std::string>{"crush.json.wispen.20250102T030405Z.bak"});
  EXPECT_EQ(Mode(Dir() / Backups()[0]), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(Dir() / Backups()[0]), seed);
  EXPECT_TRUE(fs::exists(Dir() / "crush.json.lock"));

  struct stat before, after;
  ASSERT_EQ(::stat(Config().c_str(), &before), 0);
  Clock(1);
  ASSERT_TRUE(InstallCrush("user", "", true));
  ASSERT_EQ(::stat(Config().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a second install rewrote the file";
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(CrushHookStatus("", "", true).State, "installed");

  auto un = UninstallCrush("", "", true);
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(EncodeCrushStatus(*un), "{\"installed\":false,\"config_path\":\"" + Config().string() +
                                        "\",\"message\":\"Crush endpoint hooks removed\"}");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), seed);
  auto again = UninstallCrush("", "", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Message, "Crush endpoint hooks were not present");
}

TEST_F(CrushTest, NewFileAndEmptyLeftover) {
  auto st = InstallCrush("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "{\n  \"hooks\": " + Hooks("  ", "  ") + "\n}\n");
  EXPECT_EQ(Mode(Config()), 0600u);
  EXPECT_TRUE(Backups().empty());
  ASSERT_TRUE(UninstallCrush("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "{}\n");
  // Uninstalling a missing file creates nothing.
  fs::remove(Config());
  auto un = UninstallCrush("", "", true);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->Message, "Crush endpoint hooks were not present");
  EXPECT_FALSE(fs::exists(Config()));
}

TEST_F(CrushTest, StatusStates) {
  ASSERT_TRUE(InstallCrush("", "", true));
  const std::string installed = testutil::ReadFileOrDie(Config());
  struct Case {
    std::string name, text, state, message;
    bool installed;
  };
  auto replace = [&](std::string from, std::string to) {
    std::string s = installed;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string moved = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  const Case cases[] = {
      {"installed", installed, "installed", "Crush endpoint hooks are installed", true},
      {"timeout", replace("\"timeout\": 2", "\"timeout\": 3"), "modified",
       "Crush endpoint hooks are installed but differ from what Wispen writes (an event or "
       "timeout was changed); reinstall to restore them",
       true},
      {"extra member", replace("\"timeout\": 2", "\"timeout\": 2, \"x\": 1"), "modified", "", true},
      {"moved handler", replace(moved, "/opt/elsewhere/wispen-hooks"), "stale",
       "Crush endpoint hooks are installed but run a hooks binary or log other than this "
       "install's; run `wispen endpoint hooks install --harness crush` to update them",
       true},
      {"no own entries", "{\"hooks\": {\"PreToolUse\": [{\"command\": \"echo\"}]}}", "absent",
       "Crush endpoint hooks are not installed", false},
      {"comment", "{} // x", "unreadable",
       "crush.json is not strict JSON with an object `hooks`; Wispen will not edit it until it is "
       "fixed",
       false},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(Config(), c.text);
    CrushStatus s = CrushHookStatus("user", "", true);
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.Installed, c.installed) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(s.Message, c.message) << c.name;
    }
    EXPECT_EQ(s.ConfigPath, Config().string());
  }
  fs::remove(Config());
  fs::create_directory(Config());
  CrushStatus s = CrushHookStatus("", "", true);
  EXPECT_EQ(s.State, "read_failed");
  EXPECT_EQ(s.Message.rfind("crush.json could not be read: ", 0), 0u) << s.Message;
  EXPECT_EQ(CrushHookStatus("project", "", true).Message,
            "Wispen installs Crush hooks at user scope only: a project's crush.json lives in the "
            "repository, and the user crush.json already covers every project on this machine");
}

TEST_F(CrushTest, RefusalsLeaveTheFileUnchanged) {
  fs::create_directories(Dir());
  const std::string prefix =
      "Crush config " + Config().string() + " could not be parsed and was left unchanged: ";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{\n  // mine\n  \"a\": 1\n}\n",
       prefix + "not strict JSON (comments and trailing commas stop Crush loading it too): "},
      {"{\"a\": 1,}",
       prefix + "not strict JSON (comments and trailing commas stop Crush loading it too): "},
      {"[1]", prefix + "the top level is not a JSON object"},
      {"{\"Hooks\": {}}",
       prefix + "top-level key \"Hooks\" is a case variant of `hooks`; rename it to `hooks`"},
      {"{\"a\": 1, \"a\": 2}", prefix + "key \"a\" appears twice at the top level"},
      {"{\"hooks\": []}", prefix + "`hooks` is not an object"},
      {"{\"hooks\": {\"X\": [], \"X\": []}}", prefix + "hook event \"X\" appears twice"},
      {"{\"hooks\": {\"PreToolUse\": {}}}", prefix + "hook event \"PreToolUse\" is not an array"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(Config(), c.text);
    for (bool install : {true, false}) {
      auto r = install ? InstallCrush("", "", true) : UninstallCrush("", "", true);
      ASSERT_FALSE(r) << c.text;
      const std::string msg = r.error().Message();
      EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << c.text;
      if (!c.want.ends_with(": ")) {
        EXPECT_EQ(msg, c.want);
      }
      EXPECT_TRUE(IsUnreadableConfig(r.error())) << msg;
      EXPECT_EQ(testutil::ReadFileOrDie(Config()), c.text);
    }
    EXPECT_EQ(CrushHookStatus("", "", true).State, "unreadable") << c.text;
  }
  EXPECT_TRUE(Backups().empty());
  auto project = InstallCrush("project", "", true);
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().Message(),
            "Wispen installs Crush hooks at user scope only: a project's crush.json lives in the "
            "repository, and the user crush.json already covers every project on this machine");
  auto level = InstallCrush("global", "", true);
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().Message(), "unknown hook level \"global\"");
}

TEST_F(CrushTest, UserEntriesEventSpellingsLineEndingsAndLinks) {
  // A user's PreToolUse entry stays first; "pre_tool_use" is the same event.
  fs::create_directories(TempDir() / "real");
  const fs::path target = TempDir() / "real" / "crush.json";
  const std::string user =
      "{\r\n  \"hooks\": {\r\n    \"pre_tool_use\": [\r\n      {\"name\": \"mine\", \"command\": "
      "\"echo hi\"}\r\n    ]\r\n  }\r\n}\r\n";
  testutil::WriteFileOrDie(target, user);
  fs::create_directories(Dir());
  fs::create_symlink(target, Config());
  ASSERT_TRUE(InstallCrush("", "", true));
  EXPECT_TRUE(fs::is_symlink(Config()));
  EXPECT_TRUE(fs::exists(Dir() / "crush.json.lock"));
  EXPECT_FALSE(fs::exists(TempDir() / "real" / "crush.json.lock"));
  EXPECT_EQ(Backups(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(TempDir() / "real" / "crush.json.wispen.20250102T030405Z.bak"));
  const std::string text = testutil::ReadFileOrDie(target);
  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  const json::Value& pre = *v->Find("hooks")->Find("pre_tool_use");
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre.items()[0].Find("name")->text(), "mine");
  EXPECT_EQ(pre.items()[1].Find("name")->text(), "wispen");
  EXPECT_EQ(v->Find("hooks")->Find("PreToolUse"), nullptr);
  EXPECT_EQ(v->Find("hooks")->size(), 12u);
  // Every line ends in CR LF.
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    ASSERT_GT(i, 0u);
    EXPECT_EQ(text[i - 1], '\r') << "at " << i;
  }
  EXPECT_EQ(CrushHookStatus("", "", true).State, "installed");
  ASSERT_TRUE(UninstallCrush("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(target), user);
}

TEST_F(CrushTest, BackupsAreNumberedAndPruned) {
  fs::create_directories(Dir());
  testutil::WriteFileOrDie(Config(), "{\"a\": 1}");
  ASSERT_TRUE(InstallCrush("", "", true));    // 030405Z
  ASSERT_TRUE(UninstallCrush("", "", true));  // 030405Z.1
  Clock(60);
  ASSERT_TRUE(InstallCrush("", "", true));  // 030505Z
  EXPECT_EQ(Backups(), (std::vector<std::string>{"crush.json.wispen.20250102T030405Z.1.bak",
                                                 "crush.json.wispen.20250102T030405Z.bak",
                                                 "crush.json.wispen.20250102T030505Z.bak"}));
  Clock(120);
  ASSERT_TRUE(UninstallCrush("", "", true));  // 030605Z; the oldest goes
  EXPECT_EQ(Backups(), (std::vector<std::string>{"crush.json.wispen.20250102T030405Z.1.bak",
                                                 "crush.json.wispen.20250102T030505Z.bak",
                                                 "crush.json.wispen.20250102T030605Z.bak"}));
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "{\"a\": 1}");
}

TEST_F(CrushTest, WaitsForAnotherHolderOfTheLock) {
  fs::create_directories(Dir());
  // Not JSON at all: a read would fail differently.
  testutil::WriteFileOrDie(Config(), "not json");
  const std::string lock = Config().string() + ".lock";
  const std::string ready = (TempDir() / "held").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Its own process group, so the holder and its shell go together.
    ::setpgid(0, 0);
    ::execl("/usr/bin/flock", "flock", lock.c_str(), "sh", "-c",
            ("touch '" + ready + "'; sleep 60").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!fs::exists(ready)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "flock did not take the lock";
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = InstallCrush("", "", true);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(r);
  const std::string want = "another program is editing " + Config().string() + " (waited 5s for " +
                           Config().string() + ".lock): ";
  EXPECT_EQ(r.error().Message().substr(0, want.size()), want) << r.error().Message();
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "not json");
}

TEST_F(CrushTest, RootKeepsTheOwnerOfAUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  fs::create_directories(Dir());
  testutil::WriteFileOrDie(Config(), "{}");
  ASSERT_EQ(::chown(Config().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(InstallCrush("", "", true));
  struct stat st;
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace wispen::endpoint::hooks
