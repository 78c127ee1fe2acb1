#include "runtimes/codex/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testutil/testutil.h"

namespace wispen::codexsession {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CODEX_HOME", std::nullopt);
    SetEnv("ORCA_CODEX_HOME", std::nullopt);
    codex_ = TempDir() / "codex";
    fs::create_directories(codex_ / "sessions");
  }
  void Write(const std::string& rel, const std::string& body, int64_t mtime_s = 1000) {
    fs::create_directories((codex_ / rel).parent_path());
    testutil::WriteFileOrDie(codex_ / rel, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (codex_ / rel).c_str(), times, 0), 0);
  }
  std::vector<SessionRef> List() {
    auto store = NewStore(codex_.string());
    EXPECT_TRUE(store);
    auto refs = store->List();
    EXPECT_TRUE(refs);
    return *refs;
  }
  fs::path codex_;
};

TEST(IDFromFileName, Cases) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/s/2026/03/01/rollout-2026-03-01T08-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"/s/rollout-a-b-c.jsonl", "rollout-a-b-c"},
      {"/s/session-1-2-3-4-5-6-7.json", "session-1-2-3-4-5-6-7"},
      {"/s/plain.jsonl", "plain"},
      {"/s/x.json.jsonl", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IDFromFileName(c.path), c.want) << c.path;
}

TEST(DecodeEntry, Cases) {
  struct Case {
    std::string line;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"type":"session_meta"})", "codex session_meta: unexpected end of JSON input"},
      {R"({"type":"","payload":{}})", "codex session entry: missing type"},
      {R"({"payload":{}})", "codex session entry: missing type"},
      {R"(["type"])", "codex session entry"},
      {R"({"type":"event_msg","payload":{"duration_ms":"slow"}})", "codex event_msg"},
      {R"({"type":"session_meta","payload":null})", ""},
      {R"({"type":"mystery"})", ""},
  };
  for (const auto& c : cases) {
    auto e = DecodeEntry(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(e) << c.line << ": " << e.error().Message();
    } else {
      ASSERT_FALSE(e) << c.line;
      EXPECT_EQ(e.error().Message().rfind(c.error, 0), 0u) << e.error().Message();
    }
  }
  auto meta = DecodeEntry(R"({"type":"session_meta","payload":null})");
  ASSERT_TRUE(meta && meta->SessionMeta);
  EXPECT_EQ(meta->SessionMeta->id, "");

  auto as_text = DecodeEntry(
      R"({"type":"response_item","payload":{"type":"function_call","arguments":"{\"cmd\":[\"ls\",\"-l\"],\"n\":1.50}"}})");
  auto as_object = DecodeEntry(
      R"({"type":"response_item","payload":{"type":"function_call","arguments":{"cmd":["ls","-l"],"n":1.50}}})");
  auto as_number =
      DecodeEntry(R"({"type":"response_item","payload":{"type":"function_call","arguments":5}})");
  ASSERT_TRUE(as_text && as_object && as_number);
  EXPECT_EQ(as_text->ResponseItem->Arguments, as_object->ResponseItem->Arguments);
  EXPECT_EQ(as_number->ResponseItem->Arguments, "5");
}

TEST(PayloadDecoding, BaseInstructionsKindsAndTools) {
  auto meta = [](const std::string& b) {
    auto e = DecodeEntry(R"({"type":"session_meta","payload":{"base_instructions":)" + b + "}}");
    EXPECT_TRUE(e);
    return CustomBaseInstructions(*e->SessionMeta);
  };
  EXPECT_EQ(meta(R"({"text":"be brief","provenance":{"type":"custom"}})"), "be brief");
  EXPECT_FALSE(meta(R"({"text":"be brief","provenance":{"type":"default"}})"));
  EXPECT_FALSE(meta(R"({"text":"","provenance":{"type":"custom"}})"));
  EXPECT_FALSE(meta(R"("be brief")"));

  auto item = DecodeEntry(
      R"({"type":"response_item","payload":{"type":"message","internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text","agents_md.instructions"]},"tools":[{"name":"a","type":"namespace"},7,{"name":3}]}})");
  ASSERT_TRUE(item);
  EXPECT_EQ(ContentItemKinds(*item->ResponseItem),
            (std::vector<std::string>{"user.text", "agents_md.instructions"}));
  auto tools = SearchTools(item->ResponseItem->tools);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "a");
}

TEST_F(StoreTest, ReadCountsMalformedAndStopsBeforePartialLine) {
  Write("sessions/bad.jsonl",
        testutil::ReadFileOrDie(fs::path(WISPEN_SOURCE_DIR "/runtimes/codex/store/testdata") / "malformed.jsonl"));
  auto refs = List();
  ASSERT_EQ(refs.size(), 1u);
  auto store = NewStore(codex_.string());
  ReadResult read = store->Read(refs[0]);
  ASSERT_FALSE(read.error);
  const ReadStats& stats = read.stats;
  const auto* records = &read.records;
  EXPECT_EQ(stats.Lines, 4);
  EXPECT_EQ(stats.Malformed, 2);
  EXPECT_TRUE(stats.Partial);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].Line, 4);
  EXPECT_EQ((*records)[0].Entry.Type, "mystery");
}

TEST_F(StoreTest, LineCapAndCarriageReturns) {
  const std::string head = R"({"type":"mystery","pad":")";
  const std::string tail = "\"}";
  // Exactly the cap with its line feed, then one byte more.
  std::string fits = head + std::string(kMaxLineBytes - head.size() - tail.size() - 1, 'x') + tail;
  std::string over = head + std::string(kMaxLineBytes - head.size() - tail.size(), 'x') + tail;
  Write("sessions/big.jsonl",
        fits + "\n" + over + "\n" + R"({"type":"event_msg","payload":{"type":"x"}})" + "\r\n");
  auto store = NewStore(codex_.string());
  ReadResult read = store->Read(List()[0]);
  ASSERT_FALSE(read.error);
  const ReadStats& stats = read.stats;
  const auto* records = &read.records;
  EXPECT_EQ(stats.Lines, 3);
  EXPECT_EQ(stats.Malformed, 1);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].Line, 1);
  EXPECT_EQ((*records)[1].Line, 3);
  ASSERT_TRUE((*records)[1].Entry.EventMessage);
  EXPECT_EQ((*records)[1].Entry.EventMessage->type, "x");
}

TEST_F(StoreTest, ListsRolloutsWithIdsWorkspacesAndTitles) {
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  Write("sessions/2026/03/01/rollout-2026-03-01T08-00-00-" + uuid + ".jsonl",
        "\n  \n"
        R"({"type":"session_meta","payload":{"cwd":"/w/a"}})"
        "\n",
        3000);
  Write("sessions/b.jsonl",
        R"({"type":"session_meta","payload":{"id":" ","session_id":"sess-b","cwd":"/w/b"}})"
        "\n",
        2000);
  Write("sessions/c.json", R"({"type":"session_meta","payload":{"id":" spaced "}})", 2000);
  Write("sessions/d.jsonl",
        R"({"type":"turn_context","payload":{"cwd":"/w/d"}})"
        "\n",
        1000);
  Write("sessions/e.JSONL", "{}\n");
  Write("sessions/f.jsonl.bak", "{}\n");
  Write("sessions/dir.jsonl/g.jsonl", "{}\n", 500);
  Write("other/h.jsonl", "{}\n");
  Write("session_index.jsonl", R"({"id":"sess-b","thread_name":"first"})"
                               "\nnot json\n"
                               R"({"id":"sess-b","thread_name":"Fix the parser"})"
                               "\n"
                               R"({"thread_name":"no id"})");

  auto refs = List();
  std::vector<std::string> ids, workspaces;
  for (const auto& r : refs) {
    ids.push_back(r.ID);
    workspaces.push_back(r.Workspace);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"g", "d", "sess-b", " spaced ", uuid}));
  EXPECT_EQ(workspaces, (std::vector<std::string>{"", "", "/w/b", "", "/w/a"}));
  EXPECT_EQ(refs[1].Path, (codex_ / "sessions" / "d.jsonl").string());
  ASSERT_TRUE(refs[2].Index);
  EXPECT_EQ(refs[2].Index->thread_name, "Fix the parser");
  EXPECT_FALSE(refs[0].Index);
  EXPECT_EQ(refs[4].CodexDir, codex_.string());
  EXPECT_EQ(refs[4].ModTimeUnixMS, 3000000);
}

TEST_F(StoreTest, LinkedSessionsFolderListsNothingButExists) {
  fs::create_directories(TempDir() / "real");
  testutil::WriteFileOrDie(TempDir() / "real" / "a.jsonl", "{}\n");
  fs::remove_all(codex_ / "sessions");
  fs::create_directory_symlink(TempDir() / "real", codex_ / "sessions");
  auto store = NewStore(codex_.string());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Exists());
  EXPECT_TRUE(List().empty());
  auto missing = NewStore((TempDir() / "nowhere").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Exists());
  auto none = missing->List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, HomeRules) {
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  SetEnv("CODEX_HOME", (TempDir() / "file").string());
  auto bad = NewStore("  ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "CODEX_HOME \"" + (TempDir() / "file").string() + "\" is not a directory");

  SetEnv("CODEX_HOME", (TempDir() / "absent").string());
  auto absent = NewStore("");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message().rfind("read CODEX_HOME \"", 0), 0u);

  fs::create_directory_symlink(codex_, TempDir() / "link");
  SetEnv("CODEX_HOME", (TempDir() / "link").string());
  auto linked = NewStore("");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->CodexDir, fs::canonical(codex_).string());
  EXPECT_EQ(linked->SessionsDir, fs::canonical(codex_).string() + "/sessions");

  SetEnv("ORCA_CODEX_HOME", (TempDir() / "link").string() + "/");
  auto install = InstallHomeDir(Home().string());
  ASSERT_TRUE(install);
  EXPECT_EQ(install->dir, (Home() / ".codex").string());
  EXPECT_TRUE(install->set_aside);

  SetEnv("CODEX_HOME", std::nullopt);
  auto def = NewStore("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->CodexDir, (Home() / ".codex").string());
  SetEnv("HOME", "  ");
  auto blank = NewStore("");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "home directory is empty");
}

}  // namespace
}  // namespace wispen::codexsession
