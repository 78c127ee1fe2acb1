#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/embedded/embedded.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/status_writer.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks {
namespace {

namespace fs = std::filesystem;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class FrameTest : public testutil::TempHomeTest {
 protected:
  void TearDown() override {
    embedded::detail::ResetHookBinary();
    TempHomeTest::TearDown();
  }
  // A runtime whose file lies in the test's scratch folder and whose
  // operations record what they were given.
  runtimeHooks Fake() {
    runtimeHooks r;
    r.displayName = "Fake";
    r.settingsPath = [this](const Level& level) -> Result<fs::path> {
      if (!level.empty() && level != "user") return UnknownLevelError(level);
      return TempDir() / "fake" / "settings.json";
    };
    r.write = [this](const fs::path& s, const fs::path& b, const std::string& l,
                     const fs::path& c) -> Status {
      written_ = {s.string(), b.string(), l, c.string()};
      testutil::WriteFileOrDie(s, "own");
      return {};
    };
    r.remove = [](const fs::path& s) -> Result<bool> {
      std::error_code ec;
      return fs::remove(s, ec);
    };
    r.installed = [](const fs::path& s) { return fs::exists(s); };
    return r;
  }
  std::vector<std::string> written_;
};

TEST_F(FrameTest, SystemLocationIgnoresCaseAndSlashes) {
  const std::string base = runtimelog::config::SystemBaseDir().string();
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {Upper(base) + "/LOGS/runtime.jsonl", true},
      {base + "/logs", true},
      {base, true},
      {base + "/", true},
      {base + "/../Endpoint/logs/x", true},
      {base + "-old/logs/runtime.jsonl", false},
      {base + "Backup/logs", false},
      {base.substr(0, base.size() - 1), false},
      {(Home() / ".wispen" / "endpoint" / "logs" / "runtime.jsonl").string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(underSystemLocation(c.path), c.want) << c.path;

  std::string backslashed = base + "/logs/runtime.jsonl";
  for (char& ch : backslashed) {
    if (ch == '/') ch = '\\';
  }
  EXPECT_TRUE(underSystemLocation(backslashed));
}

TEST_F(FrameTest, DefaultLogAndConfigPaths) {
  EXPECT_EQ(defaultLogPath(true), (UserBaseDir() / "logs" / "runtime.jsonl").string());
  EXPECT_EQ(defaultLogPath(false), runtimelog::config::SystemLogPath().string());
  EXPECT_EQ(endpointConfigPathForHook(defaultLogPath(true), true), UserBaseDir() / "config.json");
  EXPECT_EQ(endpointConfigPathForHook(runtimelog::config::SystemLogPath().string(), true),
            runtimelog::config::ConfigPath(false));
  EXPECT_EQ(endpointHookBinaryPath(true), UserBaseDir() / "hooks" / "wispen-hooks");
  EXPECT_EQ(endpointHookBinaryPath(false),
            runtimelog::config::SystemBaseDir() / "hooks" / "wispen-hooks");
  SetEnv("HOME", "");
  EXPECT_EQ(defaultLogPath(true), runtimelog::config::SystemLogPath().string());
}

TEST_F(FrameTest, InstallStatusUninstall) {
  auto installed = installRuntimeHooks(Fake(), "", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(installed->Installed);
  EXPECT_EQ(installed->Message, "Fake endpoint hooks installed");
  EXPECT_EQ(installed->BinaryPath, (UserBaseDir() / "hooks" / "wispen-hooks").string());
  EXPECT_EQ(written_, (std::vector<std::string>{(TempDir() / "fake" / "settings.json").string(),
                                                installed->BinaryPath,
                                                (UserBaseDir() / "logs" / "runtime.jsonl").string(),
                                                (UserBaseDir() / "config.json").string()}));

  runtimeHookResult status = runtimeHookStatus(Fake(), "user", "", true);
  EXPECT_TRUE(status.Installed);
  EXPECT_EQ(status.Message, "Fake endpoint hooks are installed");
  EXPECT_EQ(status.BinaryPath, installed->BinaryPath);

  auto removed = uninstallRuntimeHooks(Fake(), "", "", true);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->Installed);
  EXPECT_EQ(removed->Message, "Fake endpoint hooks removed");
  EXPECT_EQ(removed->BinaryPath, "");
  EXPECT_TRUE(fs::exists(installed->BinaryPath));
  removed = uninstallRuntimeHooks(Fake(), "", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Message, "Fake endpoint hooks were not present");

  status = runtimeHookStatus(Fake(), "global", "", true);
  EXPECT_FALSE(status.Installed);
  EXPECT_EQ(status.Message, "unknown hook level \"global\"");
  EXPECT_EQ(status.BinaryPath, "");
  EXPECT_EQ(status.SettingsPath, "");
  auto refused = installRuntimeHooks(Fake(), "global", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown hook level \"global\"");
}

TEST_F(FrameTest, UnusableHandlerStopsBeforeAnyFileIsTouched) {
  struct Case {
    std::optional<std::string> handler;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "no hooks binary embedded; run make build-hooks-current"},
      {std::string(100, 'x'), "no hooks binary embedded; run make build-hooks-current"},
      {std::string(200, 'x'),
       "embedded hooks binary is not usable on this host: embedded binary has unrecognized "
       "format (not Mach-O, ELF, or PE)"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> files;
    if (c.handler) files["hooks.bin"] = *c.handler;
    auto set = std::make_shared<embedded::MemoryFileSet>(files);
    testutil::Override guard{embedded::Files,
                             [set] { return std::shared_ptr<const embedded::FileSet>(set); }};
    embedded::detail::ResetHookBinary();
    auto r = installRuntimeHooks(Fake(), "", "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(written_.empty());
    EXPECT_FALSE(fs::exists(Home() / ".wispen"));
    EXPECT_FALSE(fs::exists(TempDir() / "fake"));
  }
}

TEST_F(FrameTest, UnreadableConfigErrorWrapsOnlyParseErrors) {
  auto syntax = json::Parse("{").error();
  auto wrapped = unreadableConfigError("Codex CLI", "/x/hooks.json", syntax);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Message(),
            "Codex CLI config /x/hooks.json could not be parsed and was left unchanged: " +
                syntax.Message());
  EXPECT_TRUE(IsUnreadableConfig(*wrapped));
  ASSERT_EQ(wrapped->Causes().size(), 1u);
  EXPECT_EQ(wrapped->Causes()[0].Message(), syntax.Message());
  EXPECT_TRUE(errors::Is(*wrapped, json::ErrEndOfInput));

  Error other = errors::New("open /x: permission denied");
  auto same = unreadableConfigError("Codex CLI", "/x", other);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Message(), other.Message());
  EXPECT_FALSE(IsUnreadableConfig(*same));
  EXPECT_FALSE(unreadableConfigError("Codex CLI", "/x", std::nullopt).has_value());
}

// A record over a file below the test HOME, for HookFileOps.
const runtimeHooks& OpsRecord() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      "Ops", [](const Level& level) { return LevelPath(level, {"ops.json"}, {"ops.json"}); },
      [](const fs::path&, const fs::path&, const std::string&, const fs::path&) -> Status {
        return {};
      },
      [](const fs::path& path) -> Result<bool> {
        std::error_code ec;
        return fs::remove(path, ec);
      },
      [](const fs::path& path) { return fs::exists(path); }};
  return *kRecord;
}

TEST_F(FrameTest, HookFileOpsGoThroughTheRecord) {
  testutil::Override home{UserHomeDir, [this]() -> Result<std::string> { return Home().string(); }};
  const fs::path file = Home() / "ops.json";
  HookFileStatus absent = HookFileOps<OpsRecord>::Status("user", "", true);
  EXPECT_FALSE(absent.installed);
  EXPECT_EQ(absent.path, file.string());

  testutil::WriteFileOrDie(file, "own");
  EXPECT_TRUE(HookFileOps<OpsRecord>::Status("user", "", true).installed);
  auto removed = HookFileOps<OpsRecord>::Uninstall("user", "", true);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_FALSE(removed->installed);
  EXPECT_FALSE(fs::exists(file));

  auto refused = HookFileOps<OpsRecord>::Install("elsewhere", "", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unknown hook level \"elsewhere\"");
}

struct entryRef {
  std::string Command;
};
struct entryGroup {
  std::vector<entryRef> Hooks;
};

TEST(FindHookEntry, FirstOwnOrForeignEntryWithItsEvent) {
  const std::string own = endpointCommandPrefix("tool", "/x/wispen-hooks", "/x/log", "") + " stop";
  const std::map<std::string, std::vector<entryGroup>> events = {
      {"A", {{{}}, {{{"other-a"}}}}},
      {"B", {{{{own}, {"other-b"}}}}},
  };
  auto foreign = detail::findHookEntry(events, "tool", false);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->first, "A");
  EXPECT_EQ(foreign->second, "other-a");
  auto found = detail::findHookEntry(events, "tool", true);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "B");
  EXPECT_EQ(found->second, own);
  EXPECT_FALSE(detail::findHookEntry(events, "else", true).has_value());
  EXPECT_FALSE(
      detail::findHookEntry(std::map<std::string, std::vector<entryGroup>>{}, "tool", false)
          .has_value());
}

TEST(DropOwnEntries, EmptiedListsGoAndEmptyListsStay) {
  std::map<std::string, std::vector<std::string>> events = {
      {"all-own", {"own-1", "own-2"}},
      {"mixed", {"own-3", "theirs", "own-4"}},
      {"empty", {}},
      {"theirs", {"x"}},
  };
  auto list = [](auto& l) -> auto& { return l; };
  auto own = [](std::string_view e) { return e.starts_with("own"); };
  EXPECT_TRUE(detail::dropOwnEntries(events, list, own));
  const std::map<std::string, std::vector<std::string>> want = {
      {"mixed", {"theirs"}}, {"empty", {}}, {"theirs", {"x"}}};
  EXPECT_EQ(events, want);
  EXPECT_FALSE(detail::dropOwnEntries(events, list, own));
  EXPECT_EQ(events, want);
  EXPECT_FALSE(detail::hasOwnEntry(events, list, own));
  events["later"] = {"theirs", "own-5"};
  EXPECT_TRUE(detail::hasOwnEntry(events, list, own));
}

TEST_F(FrameTest, RemoveOwnEntriesSettlesOnlyWhenSomethingWent) {
  const fs::path path = TempDir() / "hooks.json";
  testutil::WriteFileOrDie(path, "{}");
  std::map<std::string, std::vector<std::string>> events = {{"A", {"theirs"}}};
  const std::map<std::string, std::string> values = {{"version", "1"}, {"hooks", "{}"}};
  auto list = [](auto& l) -> auto& { return l; };
  auto own = [](std::string_view e) { return e.starts_with("own"); };
  int writes = 0;
  auto write = [&]() -> Status {
    ++writes;
    return {};
  };
  auto none = detail::removeOwnEntries(path, events, values, list, own, write);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(writes, 0);

  events["A"].push_back("own-1");
  auto kept = detail::removeOwnEntries(path, events, values, list, own, write);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(fs::exists(path));

  events = {{"A", {"own-2"}}};
  auto gone = detail::removeOwnEntries(path, events, values, list, own, write);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FrameTest, SettleHooksFileDeletesOnlyAnEmptiedFileOfItsOwnMembers) {
  const fs::path path = TempDir() / "hooks.json";
  int writes = 0;
  auto write = [&]() -> Status {
    ++writes;
    return {};
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> values;
    bool no_events;
    bool deleted;
  } cases[] = {
      {"own members, no events", {{"version", "1"}, {"hooks", "{}"}}, true, true},
      {"no members, no events", {}, true, true},
      {"own members, events left", {{"version", "1"}, {"hooks", "{}"}}, false, false},
      {"a foreign member", {{"version", "1"}, {"theirs", "2"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(path, "{}");
    writes = 0;
    auto st = detail::settleHooksFile(path, c.values, c.no_events, write);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(fs::exists(path), !c.deleted);
    EXPECT_EQ(writes, c.deleted ? 0 : 1);
  }
  fs::remove(path);
  EXPECT_FALSE(detail::settleHooksFile(path, {}, true, write).has_value());
}

struct ownStatus {
  bool Installed = false;
  std::string BinaryPath;
  std::string FilePath;
  std::string Extra = "as it starts";
  std::string Message;
};

TEST(OwnStatusFromResult, CopiesTheFrameResultIntoTheRecord) {
  runtimeHookResult r{true, "/b/wispen-hooks", "/h/.tool/hooks.json", "installed"};
  ownStatus s = detail::ownStatusFromResult<ownStatus, &ownStatus::FilePath>(r);
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.BinaryPath, "/b/wispen-hooks");
  EXPECT_EQ(s.FilePath, "/h/.tool/hooks.json");
  EXPECT_EQ(s.Message, "installed");
  EXPECT_EQ(s.Extra, "as it starts");
}

TEST(StatusWriter, MembersInOrderOptionalOnesLeftOut) {
  EXPECT_EQ(detail::StatusWriter()
                .Bool("installed", false)
                .Flag("needs_reinstall", false)
                .Text("binary_path", "")
                .Text("message", "none")
                .Take(),
            R"({"installed":false,"message":"none"})");
  detail::StatusWriter w;
  w.Bool("installed", true).Flag("disabled", true).Text("path", "/a<b>");
  w.Json().Key("n");
  w.Json().Int(2);
  EXPECT_EQ(w.Take(), R"({"installed":true,"disabled":true,"path":"/a\u003cb\u003e","n":2})");
}

TEST(RawHooksFile, ListsAsReadAndWrittenBack) {
  auto file = detail::parseRawHooksFile(
      R"({"version": 2, "hooks": {"b": [ {"x" : 1}, "y" ], "a": null, "c": []}, "z": true})",
      "the test file");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(file->values.at("version"), "2");
  EXPECT_EQ(file->values.at("z"), "true");
  ASSERT_EQ(file->hooks.size(), 3u);
  EXPECT_TRUE(file->hooks.at("a").null);
  EXPECT_FALSE(file->hooks.at("c").null);
  EXPECT_EQ(file->hooks.at("b").entries, (std::vector<std::string>{R"({"x" : 1})", R"("y")"}));
  EXPECT_EQ(detail::encodeRawHookLists(file->hooks, true),
            R"({"a":null,"b":[{"x" : 1},"y"],"c":[]})");
  EXPECT_EQ(detail::encodeRawHookLists(file->hooks, false),
            R"({"a":[],"b":[{"x" : 1},"y"],"c":[]})");

  auto none = detail::parseRawHooksFile(R"({"version": 1})", "the test file");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->hooks.empty());

  auto bad = detail::parseRawHooksFile(R"({"hooks": {"a": {}}})", "the test file");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().substr(0, 9), "hooks.a: ");
}

TEST_F(FrameTest, RawHooksFileMissingIsEmpty) {
  auto file = detail::readRawHooksFile(TempDir() / "absent.json", "the test file");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_TRUE(file->values.empty());
  EXPECT_TRUE(file->hooks.empty());
}

TEST(LevelPathTest, UserAndProjectBasesAndRefusals) {
  testutil::Override home{UserHomeDir, []() -> Result<std::string> { return "/home/u"; }};
  testutil::Override cwd{WorkingDir, []() -> Result<std::string> { return "/work/p"; }};
  const struct {
    const char* level;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "/home/u/.tool/hooks/own.json"},
      {"user", "/home/u/.tool/hooks/own.json"},
      {"project", "/work/p/.proj/own.json"},
      {"User", nullptr},
      {"system", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto got = LevelPath(c.level, {".tool", "hooks", "own.json"}, {".proj", "own.json"});
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), std::string("unknown hook level \"") + c.level + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST(LevelPathTest, TheBaseFoldersErrorsComeBack) {
  testutil::Override home{UserHomeDir,
                          []() -> Result<std::string> { return errors::New("no home"); }};
  testutil::Override cwd{WorkingDir, []() -> Result<std::string> { return errors::New("no cwd"); }};
  auto user = LevelPath("user", {".tool"}, {".proj"});
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Message(), "no home");
  auto project = LevelPath("project", {".tool"}, {".proj"});
  ASSERT_FALSE(project.has_value());
  EXPECT_EQ(project.error().Message(), "no cwd");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
