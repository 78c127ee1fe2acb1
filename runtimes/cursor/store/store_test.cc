#include "runtimes/cursor/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "runtimes/cursor/store/testdb_test.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cursorsession {
namespace {

namespace fs = std::filesystem;
using json::Value;

class CursorStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    db_ = TempDir() / "globalStorage" / "state.vscdb";
    projects_ = TempDir() / "projects";
  }
  Store Make() {
    auto s = NewStore(db_.string(), projects_.string());
    EXPECT_TRUE(s);
    return *s;
  }
  // A transcript file under a project folder named `project`.
  fs::path Transcript(const std::string& project, const std::string& rel, const std::string& body) {
    fs::path p = projects_ / project / "agent-transcripts" / rel;
    testutil::WriteFileOrDie(p, body);
    return p;
  }
  static std::vector<std::string> Ids(const std::vector<TraceRef>& refs) {
    std::vector<std::string> ids;
    for (const auto& r : refs) ids.push_back(r.Kind + ":" + r.ID);
    return ids;
  }
  fs::path db_;
  fs::path projects_;
};

TEST_F(CursorStoreTest, ListsComposersAndSkipsWhatDoesNotDecode) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  testdb::Put(db_, "composerData:", R"({"fullConversationHeadersOnly":[{"bubbleId":"x"}]})");
  testdb::Put(db_, "composerData:short", R"({"a":1})");
  testdb::Put(db_, "composerData:boolean",
              R"({"createdAt":true,"fullConversationHeadersOnly":[{"bubbleId":"x"}]})");
  testdb::Put(db_, "composerData:nolast",
              R"({"createdAt":1700000000000,"lastUpdatedAt":0,"text":"t",)"
              R"("fullConversationHeadersOnly":[{"bubbleId":"x"}]})");
  testdb::Put(db_, "composerDataX:other", R"({"fullConversationHeadersOnly":[{"bubbleId":"x"}]})");
  // Header chunks: at most chunkCount rows in key order, the first count headers.
  testdb::Put(
      db_, "composerData:chunked",
      R"({"createdAt":1,"headerLog":{"chunkCount":2,"count":3},"fullConversationHeadersOnly":[]})");
  testdb::Put(db_, "composerConvHeaders:chunked:0", R"([{"bubbleId":"h1"},{"bubbleId":"h2"}])");
  testdb::Put(db_, "composerConvHeaders:chunked:1", R"([{"bubbleId":"h3"},{"bubbleId":"h4"}])");
  testdb::Put(db_, "composerConvHeaders:chunked:2", R"([{"bubbleId":"h5"}])");
  for (const char* b : {"h1", "h2", "h3", "h4", "h5"}) {
    testdb::Put(db_, std::string("bubbleId:chunked:") + b,
                std::string(R"({"type":1,"text":")") + b + R"("})");
  }
  const Store store = Make();
  EXPECT_TRUE(store.Exists());
  auto [refs, err] = store.List();
  EXPECT_FALSE(err) << err->Message();
  EXPECT_EQ(Ids(refs), (std::vector<std::string>{
                           "global_storage:chunked", "global_storage:nolast",
                           std::string("global_storage:") + std::string(testdb::kComposerID)}));
  const TraceRef& c = refs[2];
  EXPECT_EQ(c.Title, "Build it");
  EXPECT_EQ(c.Preview, "Build it");
  EXPECT_EQ(c.SourcePath, "global:" + std::string(testdb::kComposerID));
  EXPECT_EQ(c.UpdatedAtUnixMS, 1760000005000);
  EXPECT_EQ(c.CreatedAtUnixMS, 1760000000000);
  EXPECT_GT(c.SizeBytes, 10);
  EXPECT_EQ(refs[1].UpdatedAtUnixMS, 1700000000000);

  auto chunked = store.Read(refs[0]);
  ASSERT_TRUE(chunked);
  std::vector<std::string> contents;
  for (const Record& r : *chunked) contents.push_back(r.Content);
  EXPECT_EQ(contents, (std::vector<std::string>{"h1", "h2", "h3"}));

  auto records = store.Read(c);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].Type, "user_message");
  EXPECT_EQ((*records)[1].Type, "tool_call");
  EXPECT_EQ((*records)[2].Type, "tool_result");
  EXPECT_EQ((*records)[2].Order, 3);
  EXPECT_EQ((*records)[2].DurationMS, 1500);

  TraceRef by_id = c;
  by_id.SourcePath = "global:";
  EXPECT_EQ(store.Read(by_id)->size(), 3u);
  TraceRef gone = c;
  gone.SourcePath = "global:nope";
  auto missing = store.Read(gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));
  TraceRef odd = c;
  odd.Kind = "elsewhere";
  EXPECT_TRUE(store.Read(odd)->empty());
}

TEST_F(CursorStoreTest, TranscriptFilesTwinsAndSubagents) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  // Known only by its header log: hides its twin, but is not listed.
  testdb::Put(db_, "composerData:logonly", R"({"headerLog":{"chunkCount":0,"count":4}})");
  // Neither listed nor known: its twin stays.
  testdb::Put(db_, "composerData:unknown", R"({"name":"nothing here"})");
  const std::string proj = "proj";
  Transcript(proj, "a.JSONL", R"({"role":"user","text":"<user_query> hi </user_query>"})");
  Transcript(proj, "notes", "");
  Transcript(proj, ".draft.json", "{}");
  Transcript(proj, "a.txt", "{}");
  Transcript(proj, "transcript_3Aabc.jsonl", "{}");
  Transcript(proj, "logonly.json", "{}");
  Transcript(proj, "unknown.json", "{}");
  Transcript(proj, "0123456789abcdef-long.jsonl", R"({"role":"assistant","text":"x"})");
  Transcript(proj, "sess/inner.jsonl", "{}");
  Transcript(proj, "sess/deeper/skip.jsonl", "{}");
  Transcript(proj, "sess/subagents/" + std::string(testdb::kComposerID) + ".jsonl", "{}");
  fs::create_symlink(projects_ / proj / "agent-transcripts" / "notes",
                     projects_ / proj / "agent-transcripts" / "link.jsonl");
  const Store store = Make();

  auto [all, err] = store.List();
  ASSERT_FALSE(err) << err->Message();
  auto ids = Ids(all);
  std::sort(ids.begin(), ids.end());
  const std::string cid(testdb::kComposerID);
  EXPECT_EQ(ids, (std::vector<std::string>{"agent_transcript:0123456789abcdef-long",
                                           "agent_transcript:a", "agent_transcript:abc",
                                           "agent_transcript:" + cid, "agent_transcript:inner",
                                           "agent_transcript:logonly", "agent_transcript:notes",
                                           "agent_transcript:unknown", "global_storage:" + cid}));
  for (const TraceRef& r : all) {
    if (r.ID == "a") {
      EXPECT_EQ(r.Preview, "hi");
      EXPECT_EQ(r.Title, "hi");
      EXPECT_EQ(r.Workspace, "proj");  // no such directory: the name unchanged
      EXPECT_GT(r.CreatedAtUnixMS, 0);
    }
    if (r.ID == "0123456789abcdef-long") {
      EXPECT_EQ(r.Preview, "(No preview)");
      EXPECT_EQ(r.Title, "(No preview)");
    }
    if (r.ID == "notes") {
      EXPECT_EQ(r.Title, "(No preview)");
    }
    if (r.Kind == "agent_transcript" && r.ID == cid) {
      EXPECT_EQ(r.RelationshipType, "subagent");
      EXPECT_EQ(r.RelatedTo, "sess");
    }
  }

  auto [collected, cerr] = store.ListCollected();
  ASSERT_FALSE(cerr);
  ids = Ids(collected);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"agent_transcript:0123456789abcdef-long",
                                           "agent_transcript:a", "agent_transcript:abc",
                                           "agent_transcript:inner", "agent_transcript:notes",
                                           "agent_transcript:unknown", "global_storage:" + cid}));
  for (const TraceRef& r : collected) {
    if (r.Kind == "global_storage") {
      EXPECT_EQ(r.RelationshipType, "subagent");
      EXPECT_EQ(r.RelatedTo, "sess");
    }
  }
}

TEST_F(CursorStoreTest, BrokenSourcesAndUnreadableFiles) {
  Transcript("p", "t.jsonl", R"({"role":"user","text":"x"})");
  testutil::WriteFileOrDie(db_, "this is not a database at all, not even close to one....");
  const Store store = Make();
  auto [refs, err] = store.ListCollected();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("not a database"), std::string::npos) << err->Message();
  EXPECT_EQ(Ids(refs), (std::vector<std::string>{"agent_transcript:t"}));

  // A FIFO in place of a transcript is refused, never read.
  const fs::path fifo = projects_ / "p" / "agent-transcripts" / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TraceRef ref;
  ref.Kind = "agent_transcript";
  ref.SourcePath = fifo.string();
  auto got = store.Read(ref);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), sys::ErrNotRegular)) << got.error().Message();
  EXPECT_FALSE(ReadAgentTranscript((projects_ / "nope.jsonl").string()));
  auto direct = ReadAgentTranscript((projects_ / "p" / "agent-transcripts" / "t.jsonl").string());
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0].TimestampMS, 0);

  // Nothing at all: no traces, no error.
  auto empty = NewStore((TempDir() / "none.vscdb").string(), (TempDir() / "none").string());
  EXPECT_FALSE(empty->Exists());
  auto [none, nerr] = empty->ListCollected();
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nerr);
}

TEST_F(CursorStoreTest, CachedAccountEmail) {
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {R"( "dev@example.test" )", "dev@example.test"},
      {"plain@example.test", "plain@example.test"},
      {R"("no-at-sign")", ""},
      {R"("two words@example.test")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    testdb::Create(db_);
    testdb::Put(db_, "cursorAuth/cachedEmail", c.stored, "ItemTable");
    auto got = CachedAccountEmail(db_.string());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    fs::remove(db_);
  }
  testdb::Create(db_, false);
  auto no_table = CachedAccountEmail(db_.string());
  ASSERT_TRUE(no_table);
  EXPECT_EQ(*no_table, "");
  EXPECT_EQ(*CachedAccountEmail((TempDir() / "absent.vscdb").string()), "");
  SetEnv("XDG_CONFIG_HOME", TempDir().string());
  EXPECT_EQ(DefaultGlobalDBPath(), (TempDir() / "Cursor/User/globalStorage/state.vscdb").string());
}

// A write transaction held by the editor is waited for; no call changes the
// database file.
TEST_F(CursorStoreTest, WaitsForALockAndNeverWrites) {
  testdb::Create(db_);
  testdb::PutStandardComposer(db_);
  testdb::Put(db_, "cursorAuth/cachedEmail", "a@b.test", "ItemTable");
  const std::string before = crypto::Sha256Hex(testutil::ReadFileOrDie(db_));
  const Store store = Make();
  {
    auto holder = testdb::Open(db_);
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)holder.Exec("COMMIT");
    });
    auto [refs, err] = store.List();
    release.join();
    EXPECT_FALSE(err) << err->Message();
    EXPECT_EQ(refs.size(), 1u);
  }
  {
    auto holder = testdb::Open(db_);
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    auto [refs, err] = store.List();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(*err, sqlite::ErrBusy)) << err->Message();
    ASSERT_TRUE(holder.Exec("COMMIT"));
  }
  ASSERT_TRUE(store.Read(store.List().first[0]));
  ASSERT_TRUE(CachedAccountEmail(db_.string()));
  EXPECT_EQ(crypto::Sha256Hex(testutil::ReadFileOrDie(db_)), before);
}

TEST(CursorPreviews, ComposerAndTranscriptPreviews) {
  auto preview = [](std::string_view doc) { return detail::composerPreview(*DecodeComposer(doc)); };
  EXPECT_EQ(
      preview(
          R"({"name":" ","text":"","richText":"{\"root\":{\"children\":[{\"children\":[{\"text\":\"Hello\"}]},{\"children\":[{\"text\":\"world\"}]}]}}"})"),
      "{\"root\":{\"children\":[{\"children\":[{\"text\":\"Hello\"}]},{\"children\":[{\"text\":"
      "\"world\"}]}]}}");
  EXPECT_EQ(
      preview(
          R"({"richText":"{\"children\":[{\"children\":[{\"text\":\"Hello\"}]},{\"children\":[{\"text\":\"world\"}]}]}"})"),
      "Hello world");
  EXPECT_EQ(preview(R"({"name":" ","text":"\n"})"), "(No title)");
  EXPECT_EQ(preview("{\"name\":\"" + std::string(150, 'n') + "\"}"), std::string(100, 'n'));
  // A cut never falls inside a character: 99 bytes and a two-byte letter.
  EXPECT_EQ(preview("{\"name\":\"" + std::string(99, 'n') + "\xc3\xa9x\"}"), std::string(99, 'n'));
  EXPECT_EQ(detail::truncateLine(" a\nb ", 10), "a b");

  auto tp = [](std::string_view body) {
    return detail::transcriptPreviewOf(parseTranscriptRecords(body));
  };
  EXPECT_EQ(tp(R"({"type":"user_message","text":"<user_query>hello</user_query>"})"), "hello");
  EXPECT_EQ(tp(R"({"role":"assistant","text":"x"})"), "(No preview)");
  EXPECT_EQ(tp(R"({"role":"user","text":"<user_query> </user_query>"})"), "");
  EXPECT_EQ(
      tp(R"({"type":"x","message":{"role":"Human","content":[{"type":"text","text":"nested"}]}})"),
      "nested");
}

TEST(CursorStorePaths, DefaultLocations) {
  EXPECT_EQ(detail::LinuxGlobalDBPath(" /x/cfg ", "/h"),
            "/x/cfg/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(detail::LinuxGlobalDBPath(" ", "/h"),
            "/h/.config/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(detail::LinuxGlobalDBPath("", ""), "");
  EXPECT_EQ(detail::WindowsGlobalDBPath(" C:\\AD ", "C:\\U"),
            "C:\\AD\\Cursor\\User\\globalStorage\\state.vscdb");
  EXPECT_EQ(detail::WindowsGlobalDBPath("", "C:\\U"),
            "C:\\U\\AppData\\Roaming\\Cursor\\User\\globalStorage\\state.vscdb");
  EXPECT_EQ(detail::WindowsGlobalDBPath("C:\\AD", ""), "");
}

TEST(CursorPreviews, FileNamesAndIds) {
  for (const char* yes : {"abc.JSONL", "README", "x.json"})
    EXPECT_TRUE(detail::isTranscriptFilename(yes)) << yes;
  for (const char* no : {"notes.txt", ".hidden.json", ""})
    EXPECT_FALSE(detail::isTranscriptFilename(no)) << no;
  EXPECT_EQ(detail::traceIDFromFilename("ABC.Json"), "ABC");
  EXPECT_EQ(detail::traceIDFromFilename("a.JSONL"), "a");
  EXPECT_EQ(detail::normalizeTraceID(" transcript:transcript%3Aabc "), "abc");
  EXPECT_EQ(detail::normalizeTraceID("transcript_3Aabc"), "abc");
}

TEST_F(CursorStoreTest, WorkspaceDirectories) {
  const fs::path root = TempDir() / "ws";
  fs::create_directories(root / "my-project" / "src");
  testutil::WriteFileOrDie(root / "my-project" / "src" / "a.go", "x");
  const std::string r = root.string();
  EXPECT_EQ(detail::normalizeDirectoryCandidate(r + "/my-project/src/a.go"), r + "/my-project/src");
  EXPECT_EQ(detail::normalizeDirectoryCandidate(" file://" + r + "/my-project "),
            r + "/my-project");
  EXPECT_EQ(detail::normalizeDirectoryCandidate("/does/not/exist"), "/does/not/exist");
  EXPECT_EQ(detail::normalizeDirectoryCandidate("relative/path"), "");
  EXPECT_EQ(detail::normalizeDirectoryCandidate("http://x/y"), "");

  // The longest existing name first, shorter ones when the rest fails.
  std::string encoded = r + "/my-project/src";
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  EXPECT_EQ(detail::resolveDashEncodedProjectDirectory(encoded), r + "/my-project/src");
  EXPECT_EQ(detail::resolveDashEncodedProjectDirectory("-nowhere-at-all"), "-nowhere-at-all");
  EXPECT_EQ(detail::resolveDashEncodedProjectDirectory("---"), "");

  // The drive root of a Windows project folder, with an injected status.
  std::vector<std::string> asked;
  const std::set<std::string> dirs = {"C:\\Users", "C:\\Users\\alice",
                                      "C:\\Users\\alice\\my-project"};
  detail::StatFunc win = [&](const std::string& p) -> std::optional<bool> {
    asked.push_back(p);
    if (dirs.count(p)) return true;
    return std::nullopt;
  };
  EXPECT_EQ(detail::resolveDashEncodedProjectDirectory("c-Users-alice-my-project", win, true),
            "C:\\Users\\alice\\my-project");
  EXPECT_EQ(asked.front(), "\\c-Users-alice-my-project");
  EXPECT_EQ(detail::resolveDashEncodedProjectDirectory("c-Nope-x", win, true), "c-Nope-x");

  // Composer search: context, then the workspace identifier, then the first 8
  // bubbles; a ninth is never read.
  class Rower : public QueryRower {
   public:
    std::map<std::string, std::string> rows;
    std::vector<std::string> asked;
    Result<std::optional<std::string>> QueryValue(std::string_view key) override {
      asked.emplace_back(key);
      auto it = rows.find(std::string(key));
      if (it == rows.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    }
  } q;
  std::string headers;
  for (int i = 1; i <= 9; ++i) {
    headers += (i > 1 ? "," : "") + std::string(R"({"bubbleId":"b)") + std::to_string(i) + "\"}";
  }
  q.rows["bubbleId:c:b9"] = R"({"workspaceUris":["/nine"]})";
  auto composer = DecodeComposer(R"({"context":{"path":"rel"},"fullConversationHeadersOnly":[)" +
                                 headers + "]}");
  EXPECT_EQ(detail::resolveComposerWorkspace(&q, "c", *composer), "");
  EXPECT_EQ(q.asked.size(), 8u);
  q.rows["bubbleId:c:b3"] =
      R"({"toolFormerData":{"params":"{\"targetFile\":\"/w/app/main.go\"}"}})";
  EXPECT_EQ(detail::resolveComposerWorkspace(&q, "c", *composer), "/w/app");
  auto identified = DecodeComposer(
      R"({"context":{"fileSelections":[{"uri":"x"}]},"workspaceIdentifier":{"uri":{"fsPath":"/id/path"}}})");
  EXPECT_EQ(detail::resolveComposerWorkspace(&q, "c", *identified), "/id/path");
  auto contextual =
      DecodeComposer(R"({"context":{"folderSelections":[{"filePath":")" + r +
                     R"(/my-project/src/a.go"}]},"workspaceIdentifier":{"uri":{"fsPath":"/id"}}})");
  EXPECT_EQ(detail::resolveComposerWorkspace(&q, "c", *contextual), r + "/my-project/src");
}

}  // namespace
}  // namespace wispen::cursorsession
