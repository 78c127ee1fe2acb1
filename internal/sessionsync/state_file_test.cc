#include "internal/sessionsync/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <thread>

#include "internal/runtimelog/config/config.h"
#include "internal/sessionsync/path_cursors_json.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

struct TestCursor {
  int64_t last_line = 0;
  std::string note;
};
struct TestState {
  int64_t version = 0;
  std::optional<std::map<std::string, TestCursor>> files;
};
constexpr auto JsonFields(json::Tag<TestCursor>) {
  return json::List{json::Field{"last_line", &TestCursor::last_line, json::kOmitEmpty},
                    json::Field{"note", &TestCursor::note, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<TestState>) {
  return json::List{json::Field{"version", &TestState::version},
                    json::Field{"files", &TestState::files}};
}

constexpr StateFile<TestState> MakeFile(bool blank, uint32_t dir_mode) {
  return StateFile<TestState>{
      .name = "Test",
      .new_state =
          [] {
            return TestState{1, std::map<std::string, TestCursor>{}};
          },
      .valid = [](const TestState& s) { return s.version == 1 && s.files.has_value(); },
      .stamp = [](TestState& s) { s.version = 1; },
      .blank_path = blank,
      .dir_mode = dir_mode,
      .version_of = [](const TestState& s) { return s.version; },
      .version = 1,
  };
}
constexpr StateFile<TestState> kFile = MakeFile(false, 0);
constexpr StateFile<TestState> kBlankFile = MakeFile(true, 0700);

class StateFileTest : public testutil::TempHomeTest {};

TEST_F(StateFileTest, SaveFormatAndRoundTrip) {
  const std::string path = (TempDir() / "state" / "test.json").string();
  auto fresh = kFile.Load(path);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "state"));  // load creates nothing

  TestState s{0, std::map<std::string, TestCursor>{{"b", {2, "<&>"}}, {"a", {1, ""}}}};
  ASSERT_TRUE(kFile.Save(path, s));
  const std::string want =
      "{\n  \"version\": 1,\n  \"files\": {\n    \"a\": {\n      \"last_line\": 1\n    },\n"
      "    \"b\": {\n      \"last_line\": 2,\n      \"note\": \"\\u003c\\u0026\\u003e\"\n    }\n"
      "  }\n}";
  EXPECT_EQ(testutil::ReadFileOrDie(path), want);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((TempDir() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(kFile.Save(path, s));
  EXPECT_EQ(testutil::ReadFileOrDie(path), want);  // byte-identical
  auto back = kFile.Load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files->at("b").note, "<&>");
}

TEST_F(StateFileTest, LoadTable) {
  const std::string path = (TempDir() / "s.json").string();
  struct Case {
    std::string name;
    std::string bytes;
    bool fresh;         // a fresh state, no error
    std::string error;  // else this error text prefix
  };
  const std::vector<Case> cases = {
      {"older version", R"({"version":0,"files":{"x":{"last_line":3}}})", true, ""},
      {"empty object", "{}", true, ""},
      {"null map", R"({"version":1,"files":null})", true, ""},
      {"lenient case", R"({"VERSION":1,"Files":{"x":{"Last_Line":3}},"other":1})", false, ""},
      {"empty file", "", false, "read Test collector state " + path + ": "},
      {"wrong type", R"({"version":"1","files":{}})", false, "read Test collector state " + path},
      {"newer version", R"({"version":2,"files":{}})", false,
       "read Test collector state " + path + ": version 2 is newer than 1: "},
  };
  for (const auto& c : cases) {
    testutil::WriteFileOrDie(path, c.bytes);
    auto got = kFile.Load(path);
    if (c.fresh) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->files->empty()) << c.name;
      EXPECT_EQ(got->version, 1) << c.name;
    } else if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->files->at("x").last_line, 3) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u)
          << c.name << ": " << got.error().Message();
    }
  }
  testutil::WriteFileOrDie(path, R"({"version":2,"files":{}})");
  EXPECT_TRUE(errors::Is(kFile.Load(path).error(), ErrNewerState));
  // The newer file is never replaced by an update.
  EXPECT_FALSE(kFile.Update(path, [](TestState&) { return true; }));
  EXPECT_EQ(testutil::ReadFileOrDie(path), R"({"version":2,"files":{}})");
  // Unreadable for another reason: the read error unchanged.
  EXPECT_FALSE(kFile.Load(TempDir().string()));
}

TEST_F(StateFileTest, BlankPaths) {
  TestState s = kFile.new_state();
  EXPECT_TRUE(kBlankFile.Save("   ", s));
  EXPECT_TRUE(kBlankFile.Load("   "));
  EXPECT_TRUE(kFile.Save("", s));
  // Without blank_path, spaces are a file name (relative to the work dir).
  ASSERT_TRUE(kFile.Save("   ", s));
  EXPECT_TRUE(std::filesystem::exists("   "));
  bool called = false;
  EXPECT_TRUE(kBlankFile.Update(" ", [&](TestState&) { return called = true; }));
  EXPECT_TRUE(called);
}

TEST_F(StateFileTest, DirModeAndUpdate) {
  const std::string path = (TempDir() / "private" / "s.json").string();
  EXPECT_TRUE(kBlankFile.Update(path, [](TestState&) { return false; }));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  struct stat st;
  ASSERT_EQ(::stat((TempDir() / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto bump = [&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(kBlankFile.Update(path, [](TestState& s) {
        (*s.files)["n"].last_line++;
        return true;
      }));
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  auto got = kBlankFile.Load(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->files->at("n").last_line, 40);
}

TEST_F(StateFileTest, VersionOneStateFile) {
  constexpr auto file = VersionOneStateFile<TestState, &TestState::files>("Test");
  const std::string path = (TempDir() / "state.json").string();
  struct Case {
    const char* name;
    const char* body;  // nullptr: no file
    bool fresh;
    bool refused = false;
  };
  const Case cases[] = {
      {"missing", nullptr, true},
      {"current", R"({"version":1,"files":{"a":{"last_line":3}}})", false},
      {"older version", R"({"version":0,"files":{"a":{"last_line":3}}})", true},
      {"newer version", R"({"version":2,"files":{"a":{"last_line":3}}})", false, true},
      {"no map", R"({"version":1})", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.body != nullptr) testutil::WriteFileOrDie(path, c.body);
    auto got = file.Load(path);
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), ErrNewerState)) << c.name;
      EXPECT_EQ(got.error().Message(),
                "read Test collector state " + path +
                    ": version 2 is newer than 1: the cursor file was written by a newer version "
                    "of this program; upgrade it to continue")
          << c.name;
      EXPECT_EQ(testutil::ReadFileOrDie(path), c.body) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->version, 1) << c.name;
    ASSERT_TRUE(got->files) << c.name;
    EXPECT_EQ(got->files->empty(), c.fresh) << c.name;
  }
  TestState s{7, std::map<std::string, TestCursor>{}};
  ASSERT_TRUE(file.Save(path, s));
  EXPECT_EQ(s.version, 1);  // stamped
  EXPECT_FALSE(file.blank_path);
  auto blank = VersionOneStateFile<TestState, &TestState::files>("Test", true);
  auto none = blank.Load("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files && none->files->empty());
}

// A cursor file of one cursor per path, as is and as the base of a state
// with operations of its own: the same bytes, read back the same.
struct DerivedCursors : PathCursors<TestCursor> {
  int64_t Count() const { return files ? static_cast<int64_t>(files->size()) : 0; }
};

TEST_F(StateFileTest, PathCursorsFile) {
  const std::string want = R"({"version":1,"files":{"/a.jsonl":{"last_line":3,"note":"x"}}})";
  PathCursors<TestCursor> plain;
  plain.version = 1;
  plain.files.emplace()["/a.jsonl"] = TestCursor{3, "x"};
  EXPECT_EQ(json::Marshal(plain), want);
  DerivedCursors derived;
  derived.version = 1;
  derived.files = plain.files;
  EXPECT_EQ(json::Marshal(derived), want);

  const std::string path = (TempDir() / "paths.json").string();
  constexpr auto file = VersionOneStateFile<DerivedCursors, &DerivedCursors::files>("Test");
  ASSERT_TRUE(file.Save(path, derived));
  auto got = file.Load(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Count(), 1);
  EXPECT_EQ(got->files->at("/a.jsonl").last_line, 3);
  EXPECT_EQ(got->files->at("/a.jsonl").note, "x");
  // A file without cursors loads as a fresh state with an empty map.
  testutil::WriteFileOrDie(path, R"({"version":1})");
  auto fresh = file.Load(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Count(), 0);
  EXPECT_TRUE(fresh->files);
}

// A cursor file given is kept; otherwise system mode puts FILE beside the
// configured log (or the system log without a configuration) when that log
// has a folder, and user mode, or a log without a folder, takes the default.
TEST_F(StateFileTest, StatePathBesideLog) {
  namespace config = runtimelog::config;
  struct Case {
    const char* name;
    std::string state;
    bool user_mode;
    std::optional<std::string> log;  // none: no configuration
    std::string want;                // "DEFAULT": the user default
  };
  const std::string system_log = config::SystemLogPath().string();
  const std::string system_dir = system_log.substr(0, system_log.rfind('/'));
  const Case cases[] = {
      {"given", "/tmp/mine.json", false, "/logs/runtime.jsonl", "/tmp/mine.json"},
      {"blank given", "  ", true, std::nullopt, "DEFAULT"},
      {"user mode", "", true, "/logs/runtime.jsonl", "DEFAULT"},
      {"configured log", "", false, "/logs/runtime.jsonl", "/logs/x-state.json"},
      {"log at the root", "", false, "/runtime.jsonl", "/x-state.json"},
      {"bare log name", "", false, "runtime.jsonl", "DEFAULT"},
      {"dot folder", "", false, "./runtime.jsonl", "DEFAULT"},
      {"empty configured log", "", false, "", system_dir + "/x-state.json"},
      {"no configuration", "", false, std::nullopt, system_dir + "/x-state.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Override load{config::Load, [&](bool) -> Result<config::Config> {
                              if (!c.log) return Error("no configuration");
                              config::Config cfg;
                              cfg.log_path = *c.log;
                              return cfg;
                            }};
    const std::string want = c.want == "DEFAULT" ? "/home/u/x.json" : c.want;
    EXPECT_EQ(StatePathBesideLog(c.state, c.user_mode, "x-state.json", "/home/u/x.json"), want);
  }
}


// A link planted in the cursor file's place (or its lock's) is refused by
// every entry point with the path, and neither the link nor its target
// changes.
TEST_F(StateFileTest, PlantedLinksAreRefused) {
  const std::filesystem::path dir = TempDir() / "state";
  std::filesystem::create_directories(dir);
  const std::filesystem::path theirs = TempDir() / "theirs.json";
  const std::string before = R"({"version":1,"files":{}})";
  testutil::WriteFileOrDie(theirs, before);
  const std::string path = (dir / "c.json").string();
  const std::string refused = "state file " + path + " is a symbolic link, which is not followed";
  std::filesystem::create_symlink(theirs, path);
  auto loaded = kFile.Load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), refused);
  TestState fresh = kFile.new_state();
  Status saved = kFile.Save(path, fresh);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), refused);
  Status updated = kFile.Update(path, [](TestState&) { return true; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Message(), refused);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testutil::ReadFileOrDie(theirs), before);

  std::filesystem::remove(path);
  const std::filesystem::path lock = path + ".lock";
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(TempDir() / "absent", lock);
  Status locked = kFile.Update(path, [](TestState&) { return true; });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(),
            "state file " + lock.string() + " is a symbolic link, which is not followed");
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "absent"));
}

}  // namespace
}  // namespace wispen::sessionsync
