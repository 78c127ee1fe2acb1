#include "runtimes/hermes/store/homes.h"

#include <gtest/gtest.h>

#include "internal/runtimelog/config/config.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "internal/sessionsync/state_file.h"
#include "lib/testutil/testutil.h"

namespace wispen::hermessession {
namespace {

namespace fs = std::filesystem;

class HomesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("HERMES_HOME", std::nullopt);
    root_ = Home() / ".hermes";
    fs::create_directories(root_);
  }
  std::string Hex12(const fs::path& home) {
    return crypto::Hex(crypto::Sha256(canonicalHome(home.string())).data(), 6);
  }
  fs::path root_;
};

TEST_F(HomesTest, OverrideExpandsVariablesTildeAndMakesAbsolute) {
  SetEnv("HERMES_HOME", "  ~/hh  ");
  EXPECT_EQ(*HomeOverride(Home().string()), (Home() / "hh").string());
  SetEnv("HH_PART", "x");
  SetEnv("HERMES_HOME", "/data/$HH_PART/${HH_PART}y");
  EXPECT_EQ(*HomeOverride(""), "/data/x/xy");
  SetEnv("HERMES_HOME", "rel/${HH_UNSET}/$");
  EXPECT_EQ(*HomeOverride(""), (fs::current_path() / "rel" / "${HH_UNSET}" / "$").string());
  SetEnv("HERMES_HOME", "   ");
  EXPECT_EQ(*HomeOverride(""), "");
}

TEST_F(HomesTest, ActiveProfilesAndTheDefaultDatabase) {
  fs::create_directories(root_ / "profiles" / "coder");
  struct Case {
    std::optional<std::string> marker;
    std::string profile_home;
    std::string error;
  };
  const std::string marker = (root_ / "active_profile").string();
  const std::vector<Case> cases = {
      {std::nullopt, root_.string(), ""},
      {"Coder\n", (root_ / "profiles" / "coder").string(), ""},
      {"default", root_.string(), ""},
      {"   ", root_.string(), ""},
      {"Root", "", "Hermes active profile \"Root\" in " + marker + " is not a valid profile name"},
      {"sudo", "", "Hermes active profile \"sudo\" in " + marker + " is not a valid profile name"},
      {"a b", "", "Hermes active profile \"a b\" in " + marker + " is not a valid profile name"},
      {"ghost", "",
       "Hermes active profile \"ghost\" in " + marker +
           " does not exist: " + (root_ / "profiles" / "ghost").string() + " is not a directory"},
  };
  for (const auto& c : cases) {
    fs::remove(marker);
    if (c.marker) testutil::WriteFileOrDie(marker, *c.marker);
    ResolvedHome r = resolveHome(Home().string());
    EXPECT_EQ(r.home, root_.string());
    EXPECT_EQ(r.profile_home, c.profile_home) << c.marker.value_or("<none>");
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);
    const std::string db_home = c.error.empty() ? c.profile_home : root_.string();
    EXPECT_EQ(DefaultDBPath(), db_home + "/state.db");
  }

  // HERMES_HOME at the native root still reads its active profile; one
  // inside a "profiles" folder is its own home and profile home.
  testutil::WriteFileOrDie(marker, "coder");
  SetEnv("HERMES_HOME", root_.string());
  EXPECT_EQ(DefaultDBPath(), (root_ / "profiles" / "coder" / "state.db").string());
  const fs::path work = TempDir() / "elsewhere" / "profiles" / "work";
  fs::create_directories(work);
  SetEnv("HERMES_HOME", work.string());
  ResolvedHome r = resolveHome(Home().string());
  EXPECT_EQ(r.home, work.string());
  EXPECT_EQ(r.profile_home, work.string());
  EXPECT_EQ(Profile(r.home), "work");
  EXPECT_EQ(Profile(root_.string()), "default");
}

TEST_F(HomesTest, CursorFileNamesPerHome) {
  EXPECT_EQ(StateFileName("hermes", root_.string()), "hermes.json");
  EXPECT_EQ(StateFileName("hermes-state", root_.string() + "/"), "hermes-state.json");
  const fs::path coder = root_ / "profiles" / "coder";
  fs::create_directories(coder);
  EXPECT_EQ(StateFileName("hermes", coder.string()), "hermes-coder-" + Hex12(coder) + ".json");
  EXPECT_EQ(DefaultStatePath(coder.string()),
            (UserBaseDir() / "state" / ("hermes-coder-" + Hex12(coder) + ".json")).string());
  // A spelling through a link names the same home; case is kept on this
  // platform, so another case is another home.
  fs::create_directory_symlink(coder, TempDir().parent_path() / "link");
  EXPECT_TRUE(SameHome((TempDir().parent_path() / "link").string(), coder.string()));
  EXPECT_EQ(StateFileName("hermes", (TempDir().parent_path() / "link").string()),
            "hermes-default-" + Hex12(coder) + ".json");
  EXPECT_FALSE(SameHome((root_ / "profiles" / "CODER").string(), coder.string()));
  EXPECT_EQ(canonicalHome((root_ / "profiles" / "CODER").string()),
            (root_ / "profiles" / "CODER").string());
}

TEST_F(HomesTest, SeededLoadsAndStateFileRules) {
  const std::string cur = (TempDir() / "hermes-x.json").string();
  const std::string legacy = (TempDir() / "hermes.json").string();
  testutil::WriteFileOrDie(
      legacy, R"({"version":1,"sessions":{"old":{"last_message_id":4,"started":true}}})");
  auto seeded = LoadStateSeeded(cur, legacy);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->sessions->at("old").last_message_id, 4);
  testutil::WriteFileOrDie(cur, R"({"version":1,"sessions":{}})");
  EXPECT_EQ(LoadStateSeeded(cur, legacy)->sessions->count("old"), 1u);
  testutil::WriteFileOrDie(
      cur, R"({"version":1,"sessions":{"new":{"last_message_id":1,"started":false}}})");
  EXPECT_EQ(LoadStateSeeded(cur, legacy)->sessions->count("old"), 0u);
  EXPECT_EQ(LoadStateSeeded(legacy, legacy)->sessions->size(), 1u);
  testutil::WriteFileOrDie(cur, R"({"version":0,"sessions":{"new":{"last_message_id":1}}})");
  EXPECT_TRUE(LoadState(cur)->sessions->empty());
  testutil::WriteFileOrDie(cur, R"({"version":2,"sessions":{"new":{"last_message_id":1}}})");
  auto newer = LoadState(cur);
  ASSERT_FALSE(newer);
  EXPECT_TRUE(errors::Is(newer.error(), sessionsync::ErrNewerState)) << newer.error().Message();
  testutil::WriteFileOrDie(cur, "");
  auto bad = LoadStateSeeded(cur, legacy);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("read Hermes collector state " + cur + ": "))
      << bad.error().Message();

  State s;
  s.sessions.emplace();
  Cursor c;
  c.last_message_id = 3;
  (*s.sessions)["a"] = c;
  ASSERT_TRUE(SaveState(cur, s));
  EXPECT_EQ(testutil::ReadFileOrDie(cur),
            "{\n  \"version\": 1,\n  \"sessions\": {\n    \"a\": {\n      \"last_message_id\": 3,\n"
            "      \"started\": false\n    }\n  }\n}");
  EXPECT_EQ(fs::status(cur).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(SessionHomesPath(cur), (TempDir() / "hermes-session-homes.json").string());
  EXPECT_EQ(SessionHomesPath(""), "");
}

TEST_F(HomesTest, EventIdHomesPinEachSessionToOneHome) {
  const fs::path a = TempDir() / "a";
  const fs::path b = TempDir() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  testutil::WriteFileOrDie(a / "state.db", "");
  const std::string pins = (TempDir() / "state" / "hermes-session-homes.json").string();
  State sa, sb;
  ASSERT_TRUE(assignEventIDHomes(pins, a.string(), {"s"}, sa));
  ASSERT_TRUE(assignEventIDHomes(pins, b.string(), {"s"}, sb));
  EXPECT_FALSE(sa.sessions->at("s").keyed_by_home);
  EXPECT_TRUE(sb.sessions->at("s").keyed_by_home);
  EXPECT_EQ(testutil::ReadFileOrDie(pins),
            "{\n  \"version\": 1,\n  \"sessions\": {\n    \"s\": \"" + a.string() + "\"\n  }\n}");

  // Once home a loses its database, the next fresh cursor takes the pin.
  fs::remove(a / "state.db");
  State sb2;
  ASSERT_TRUE(assignEventIDHomes(pins, b.string(), {"s"}, sb2));
  EXPECT_FALSE(sb2.sessions->at("s").keyed_by_home);
  // A cursor with progress from before pins existed keeps its ids and pins.
  State old;
  old.sessions.emplace();
  (*old.sessions)["p"].last_message_id = 9;
  ASSERT_TRUE(assignEventIDHomes(pins, a.string(), {"p"}, old));
  EXPECT_FALSE(old.sessions->at("p").keyed_by_home);
  EXPECT_NE(testutil::ReadFileOrDie(pins).find("\"p\": \"" + a.string() + "\""), std::string::npos);
  EXPECT_TRUE(assignEventIDHomes("", a.string(), {"s"}, old));
}

TEST_F(HomesTest, CursorPathsOfTheCommandsAndTheSweep) {
  // The native root: hermes.json, no legacy file to seed from.
  EXPECT_EQ(ResolveStatePath("", "", true), (UserBaseDir() / "state" / "hermes.json").string());
  EXPECT_EQ(LegacyStatePath("", "", true), "");
  EXPECT_EQ(ResolveStatePath("  ", "", true), (UserBaseDir() / "state" / "hermes.json").string());
  EXPECT_EQ(ResolveStatePath("/x/c.json", "", true), "/x/c.json");
  EXPECT_EQ(LegacyStatePath("/x/c.json", "", true), "");

  // The active profile's database seeds from hermes.json.
  const fs::path coder = root_ / "profiles" / "coder";
  fs::create_directories(coder);
  testutil::WriteFileOrDie(root_ / "active_profile", "coder");
  const std::string name = "hermes-coder-" + Hex12(coder) + ".json";
  EXPECT_EQ(ResolveStatePath("", "", true), (UserBaseDir() / "state" / name).string());
  EXPECT_EQ(LegacyStatePath("", "", true), (UserBaseDir() / "state" / "hermes.json").string());

  // --db in another profile's home: its own file, no legacy.
  const fs::path work = root_ / "profiles" / "work";
  fs::create_directories(work);
  const std::string db = (work / "state.db").string();
  EXPECT_EQ(ResolveStatePath("", db, true),
            (UserBaseDir() / "state" / ("hermes-work-" + Hex12(work) + ".json")).string());
  EXPECT_EQ(LegacyStatePath("", db, true), "");

  // System mode: beside the system runtime log, hermes-state prefix.
  testutil::Override cfg{runtimelog::config::Load, [](bool) -> Result<runtimelog::config::Config> {
                           return Error(sys::ErrNotExist);
                         }};
  const std::string log_dir = runtimelog::config::SystemLogPath().parent_path().string();
  EXPECT_EQ(ResolveStatePath("", db, false),
            log_dir + "/hermes-state-work-" + Hex12(work) + ".json");
  EXPECT_EQ(LegacyStatePath("", "", false), log_dir + "/hermes-state.json");
  EXPECT_EQ(SystemStateDir(true), "");
}

TEST_F(HomesTest, SystemCursorNeverFallsBackToTheWorkingFolder) {
  testutil::Override cfg{runtimelog::config::Load, [](bool) -> Result<runtimelog::config::Config> {
                           runtimelog::config::Config c;
                           c.log_path = "runtime.jsonl";
                           return c;
                         }};
  EXPECT_EQ(SystemStateDir(false), "");
  EXPECT_EQ(ResolveStatePath("", "", false),
            (runtimelog::config::SystemBaseDir() / "state" / "hermes-state.json").string());
}

}  // namespace
}  // namespace wispen::hermessession
