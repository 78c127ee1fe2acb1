#include "runtimes/fx/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtimes/fx/store/state.h"
#include "lib/testutil/testutil.h"

namespace wispen::fxsession {
namespace {

namespace fs = std::filesystem;

class FxStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path Sessions() const { return Home() / ".fx/sessions"; }
  // A session folder with a log written at `seconds`, and a manifest when
  // one is given.
  void Session(const std::string& id, const std::string& manifest = "", int64_t seconds = 100) {
    const fs::path dir = Sessions() / id;
    testutil::WriteFileOrDie(dir / "events.jsonl", "{}\n");
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (dir / "events.jsonl").c_str(), times, 0);
    if (!manifest.empty()) testutil::WriteFileOrDie(dir / "session.json", manifest);
  }
  std::vector<std::string> Listed() {
    auto store = NewStore("");
    EXPECT_TRUE(store);
    auto refs = store->List();
    EXPECT_TRUE(refs) << refs.error().Message();
    std::vector<std::string> ids;
    for (const SessionRef& r : *refs) ids.push_back(r.ID + (r.Manifest ? "+m" : ""));
    return ids;
  }
};

TEST_F(FxStoreTest, ListingAndManifests) {
  auto store = NewStore("");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Dir, Sessions().string());
  EXPECT_FALSE(store->Exists());
  EXPECT_TRUE(Listed().empty());

  const std::string ok = "{\"schema_version\":3,\"log_generation\":\"g\",\"last_event_seq\":7}";
  // Padding with white space to an exact size keeps the manifest valid JSON.
  auto sized = [&](size_t n) { return ok + std::string(n - ok.size(), ' '); };
  Session("b-late", ok, 200);
  Session("a-same", ok, 100);
  Session("c-same", "", 100);
  Session(std::string(255, 'x'), ok, 300);
  Session("at-limit", sized(1048576), 400);
  Session("over-limit", sized(1048577), 400);
  Session("schema2", "{\"schema_version\":2}", 400);
  Session("negative", "{\"schema_version\":3,\"event_log_bytes\":-1}", 400);
  Session("not-json", "{", 400);
  // None of these is a session.
  Session("has blank", ok);
  fs::create_directories(Sessions() / "no-log");
  fs::create_directories(Sessions() / "log-is-dir/events.jsonl");
  testutil::WriteFileOrDie(Sessions() / "plain-file", "x");
  EXPECT_TRUE(store->Exists());
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a-same+m", "c-same", "b-late+m",
                                                std::string(255, 'x') + "+m", "at-limit+m",
                                                "negative", "not-json", "over-limit", "schema2"}));

  struct Case {
    std::string manifest;
    std::string error;  // empty: decodes
  };
  const fs::path m = TempDir() / "session.json";
  const Case cases[] = {
      {ok, ""},
      {sized(1048577),
       "fx manifest " + m.string() + " is 1048577 bytes, over the 1048576-byte limit"},
      {"{\"schema_version\":2}", "fx manifest " + m.string() + ": unsupported schema version 2"},
      {"{\"schema_version\":3,\"event_log_bytes\":-1}",
       "fx manifest " + m.string() + ": negative event_log_bytes"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(m, c.manifest);
    auto got = ReadManifest(m.string());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->LogGeneration, "g");
      EXPECT_EQ(got->LastEventSeq, 7u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ValidateSessionID("..").error().Message(), "invalid fx session id \"..\"");
  // A folder name cannot be longer than 255 bytes here, so the longer id is
  // tested on its own.
  EXPECT_TRUE(ValidateSessionID(std::string(255, '-')));
  EXPECT_FALSE(ValidateSessionID(std::string(256, 'x')));
  EXPECT_FALSE(ValidateSessionID("."));
  EXPECT_FALSE(ValidateSessionID(""));
}

TEST_F(FxStoreTest, CursorFile) {
  EXPECT_EQ(DefaultStatePath(), (Home() / ".wispen/endpoint/state/fx.json").string());
  auto fresh = LoadState(DefaultStatePath());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->version, 1);
  ASSERT_TRUE(fresh->sessions);
  State s;
  s.sessions.emplace()["a"] = Cursor{"g1", 10, true, 5};
  ASSERT_TRUE(SaveState(DefaultStatePath(), s));
  EXPECT_EQ(testutil::ReadFileOrDie(DefaultStatePath()),
            "{\n  \"version\": 1,\n  \"sessions\": {\n    \"a\": {\n      \"generation\": \"g1\",\n"
            "      \"last_seq\": 10,\n      \"started\": true,\n      \"updated_at_ms\": 5\n    }\n"
            "  }\n}");
  auto back = LoadState(DefaultStatePath());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessions->at("a").last_seq, 10u);
  testutil::WriteFileOrDie(DefaultStatePath(), "[");
  auto bad = LoadState(DefaultStatePath());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("read fx collector state " + DefaultStatePath() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace wispen::fxsession
