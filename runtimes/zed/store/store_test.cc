#include "runtimes/zed/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtimes/zed/store/testdb_test.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::zedsession {
namespace {

namespace fs = std::filesystem;

TEST(ZedStoreTest, PrimaryFolderAndTimes) {
  struct Case {
    const char* paths;
    const char* order;
    const char* want;
  } cases[] = {
      {R"(["", "/b"])", "", "/b"},
      {R"(["/a", "/b"])", "1,0", "/b"},
      {R"(["/a", "/b"])", " 1 , 0 ", "/b"},
      {R"(["/a", "/b"])", "0,-1", "/a"},
      {R"(["/a", "/b"])", "1", "/a"},
      {"/x\n/y", "", "/x"},
      {"\n/y\0/z", "", "/y"},
      {R"([" /p "])", "0", "/p"},
      {"", "0", ""},
      {R"(["  "])", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    EXPECT_EQ(detail::primaryFolder(c.paths, c.order), c.want);
  }
  EXPECT_EQ(detail::primaryFolder(std::string_view("/n\0/m", 5), ""), "/n");
  EXPECT_EQ(detail::parseTimeMS("2024-05-01T10:00:00Z"), 1714557600000);
  EXPECT_EQ(detail::parseTimeMS("2024-05-01T10:00:00.123456789+02:00"), 1714550400123);
  EXPECT_EQ(detail::parseTimeMS("2024-05-01T10:00:00"), 0);
  EXPECT_EQ(detail::parseTimeMS(""), 0);
}

TEST(ZedStoreTest, DataDirectories) {
  EXPECT_EQ(detail::LinuxDataDir("/xdg", "/home/u"), "/xdg/zed");
  EXPECT_EQ(detail::LinuxDataDir("  ", "/home/u"), "/home/u/.local/share/zed");
  EXPECT_EQ(detail::LinuxDataDir("", ""), "zed");
  EXPECT_EQ(detail::WindowsDataDir(" C:\\L ", "C:\\Users\\u"), "C:\\L\\Zed");
  EXPECT_EQ(detail::WindowsDataDir("", "C:\\Users\\u"), "C:\\Users\\u\\AppData\\Local\\Zed");
  EXPECT_EQ(detail::WindowsDataDir("", ""), "Zed");
  Store s = NewStore("/data ");
  EXPECT_EQ(s.DataDir, "/data ");
  EXPECT_EQ(s.DBPath, "/data /threads/threads.db");
}

TEST(ZedStoreTest, BlobTypesAndTheDecompressionLimit) {
  const std::string body = R"({"version":"1"})";
  struct Case {
    const char* type;
    std::string data;
    std::string want;  // the bytes, or "error: MESSAGE"
  } cases[] = {
      {" json ", body, body},
      {"", testdb::Zstd(body), body},
      {"zstd", testdb::Zstd(body) + testdb::Zstd(body), body + body},
      {"gzip", body, R"(error: unknown thread data type "gzip")"},
      {"JSON", body, R"(error: unknown thread data type "JSON")"},
      {"zstd", body, "error: zstd: Unknown frame descriptor"},
      {"zstd", testdb::Zstd(body).substr(0, 8), "error: zstd: unexpected end of the compressed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = detail::decodeBlob(c.type, c.data);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The cap is exact: 64 MiB is read, one byte more is refused.
  const std::string full(kMaxThreadBytes, 'a');
  auto at_cap = detail::decodeBlob("zstd", testdb::Zstd(full));
  ASSERT_TRUE(at_cap) << at_cap.error().Message();
  EXPECT_EQ(at_cap->size(), full.size());
  auto over = detail::decodeBlob("zstd", testdb::Zstd(full + "a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "thread exceeds the 67108864 byte decompression limit");
}

TEST(ZedStoreTest, ThreadJSONKeepsEachMessageAndItsHash) {
  const std::string user = R"({"User":{"id":"u1","content":[{"Text":"hi"}, {"Mention":{"uri":{"kind":1}, "content":"c"}}]}})";
  const std::string text = R"({"Version":"0.3.0","title":"  T  ","messages":[ )" + user +
                           R"( ,7,"Resume", {"User":{"id":5}} ,{"Agent":{"content":[{"Thinking":{"text":"hm","signature":"x"}},{"RedactedThinking":"zz"}]}}],"model":"m1","request_token_usage":{"u1":{"input_tokens":3}}})";
  Thread t;
  ASSERT_TRUE(detail::decodeThread(text, t));
  EXPECT_EQ(t.Version, "0.3.0");
  EXPECT_EQ(t.JSONTitle, "T");
  ASSERT_EQ(t.Messages.size(), 5u);
  ASSERT_EQ(t.MessageHashes.size(), 5u);
  // The hash covers the element's exact bytes, inner white space included.
  EXPECT_EQ(t.MessageHashes[0], crypto::Sha256Hex(user).substr(0, 32));
  EXPECT_EQ(t.MessageHashes[1], crypto::Sha256Hex("7").substr(0, 32));
  ASSERT_TRUE(t.Messages[0].User);
  EXPECT_EQ(t.Messages[0].Kind, "User");
  EXPECT_EQ(t.Messages[0].User->ID, "u1");
  ASSERT_EQ(t.Messages[0].User->Content.size(), 2u);
  EXPECT_EQ(t.Messages[0].User->Content[0].Text, "hi");
  ASSERT_TRUE(t.Messages[0].User->Content[1].Mention);
  EXPECT_EQ(t.Messages[0].User->Content[1].Mention->Reference(), R"({"kind":1})");
  EXPECT_EQ(t.Messages[1].Kind, "");
  EXPECT_EQ(t.Messages[2].Kind, "Resume");
  EXPECT_FALSE(t.Messages[2].User);
  EXPECT_EQ(t.Messages[3].Kind, "");  // an id of the wrong type empties the message
  ASSERT_TRUE(t.Messages[4].Agent);
  ASSERT_EQ(t.Messages[4].Agent->Content.size(), 2u);
  EXPECT_EQ(t.Messages[4].Agent->Content[0].Thinking, "hm");
  EXPECT_EQ(t.Messages[4].Agent->Content[1].Kind, "RedactedThinking");
  EXPECT_EQ(t.Model.Model, "m1");
  EXPECT_EQ(t.RequestTokenUsage.at("u1").input_tokens, 3);
}

TEST(ZedStoreTest, ThreadJSONFailures) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"null root", "null", true},
      {"model of any shape", R"({"model":42,"messages":[]})", true},
      {"not JSON", "{", false},
      {"array root", "[]", false},
      {"version of the wrong type", R"({"version":1})", false},
      {"messages of the wrong type", R"({"messages":{}})", false},
      {"usage of the wrong type", R"({"cumulative_token_usage":{"input_tokens":"x"}})", false},
      {"trailing data", R"({} x)", false},
      {"bad element syntax", R"({"messages":[{"User":}]})", false},
      {"too deep", R"({"messages":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thread t;
    EXPECT_EQ(static_cast<bool>(detail::decodeThread(c.text, t)), c.ok);
  }
}

TEST(ZedStoreTest, ModelsArgumentsResultsAndReferences) {
  auto parse = [](const char* text) { return *json::Parse(text); };
  struct ModelCase {
    const char* json;
    const char* provider;
    const char* model;
  } models[] = {
      {R"({"providerId":"p","name":"n"})", "p", "n"},
      {R"({"provider":" ","provider_id":"q","model":"m","id":"i"})", "q", "m"},
      {R"("bare")", "", "bare"},
      {"7", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : models) {
    Model m = detail::decodeModel(parse(c.json));
    EXPECT_EQ(m.Provider, c.provider) << c.json;
    EXPECT_EQ(m.Model, c.model) << c.json;
  }
  EXPECT_EQ((Model{"p", ""}).Name(), "p");

  struct ArgCase {
    const char* input;  // nullptr: absent
    const char* raw_input;
    const char* want;  // compact JSON, or "" for none
  } args[] = {
      {R"({"type":"object","value":{"path":"/a"}})", "", R"({"path":"/a"})"},
      {nullptr, R"( {"command":"ls"} )", R"({"command":"ls"})"},
      {R"({"path":"/b"})", R"({"path":"/c"})", R"({"path":"/b"})"},
      {R"({"type":3,"value":{"x":1}})", R"({"r":1})", R"({"r":1})"},
      {"null", R"({"r":1})", ""},
      {nullptr, "not json", ""},
  };
  for (const auto& c : args) {
    ToolUse u;
    if (c.input != nullptr) u.Input = parse(c.input);
    u.RawInput = c.raw_input;
    auto got = u.Arguments();
    EXPECT_EQ(got ? json::Encode(*got) : "", c.want) << (c.input ? c.input : "(absent)");
  }

  ToolResult bare;
  bare.Content = {json::Value::String("just text")};
  EXPECT_EQ(bare.ResultText(), "just text");
  ToolResult parts;
  parts.Content = parse(R"([{"Text":"a"},{"Image":{}},"b",{"text":""},null])").items();
  EXPECT_EQ(parts.ResultText(), "a\nb");

  struct RefCase {
    const char* uri;  // nullptr: absent
    const char* want;
  } refs[] = {
      {nullptr, ""},
      {R"("")", ""},
      {"null", ""},
      {R"("file:///x")", "file:///x"},
      {R"({"path":" /p ","url":"u"})", "/p"},
      {R"({"abs_path":"","url":"u"})", "u"},
  };
  for (const auto& c : refs) {
    Mention m;
    if (c.uri != nullptr) m.URI = parse(c.uri);
    EXPECT_EQ(m.Reference(), c.want) << (c.uri ? c.uri : "(absent)");
  }
}

class ZedStoreDBTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "zed";
    db_ = dir_ / "threads" / "threads.db";
  }
  fs::path dir_;
  fs::path db_;
};

TEST_F(ZedStoreDBTest, ListsRowsOldestFirstAndSkipsBadIds) {
  Store s = NewStore(dir_.string());
  auto none = s.List();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(s.Exists());

  testdb::Row b = testdb::T1();
  b.id = "B";
  b.summary = "  second ";
  b.parent_id = " P ";
  b.folder_paths = R"(["/a","/b"])";
  b.folder_paths_order = "1,0";
  testdb::Put(db_, b);
  testdb::Row a = testdb::T1();
  a.id = "A";
  a.updated_at = "2024-04-01T00:00:00Z";
  testdb::Put(db_, a);
  testdb::Row c = b;
  c.id = "C";  // same time as B: ordered by id
  testdb::Put(db_, c);
  testdb::Exec(db_, R"(INSERT INTO threads (id, summary, updated_at, data_type, data) VALUES
      ('  ', 's', 'x', 'json', '{}'), (x'4142', 's', 'x', 'json', '{}');)");
  testdb::Exec(db_, R"(CREATE TABLE t2 AS SELECT * FROM threads;
      DROP TABLE threads;
      CREATE TABLE threads (id TEXT, summary TEXT, updated_at TEXT, data_type TEXT, data BLOB,
        created_at TEXT, parent_id TEXT, folder_paths TEXT, folder_paths_order TEXT);
      INSERT INTO threads SELECT * FROM t2;
      INSERT INTO threads (id, summary, updated_at, data_type, data) VALUES (NULL, 's', 'x', 'json', '{}');)");

  std::vector<Error> bad;
  auto got = s.List(&bad);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "A");
  EXPECT_EQ((*got)[1].ID, "B");
  EXPECT_EQ((*got)[2].ID, "C");
  EXPECT_EQ((*got)[1].Title, "second");
  EXPECT_EQ((*got)[1].ParentID, "P");
  EXPECT_EQ((*got)[1].WorkingDirectory, "/b");
  EXPECT_EQ((*got)[1].CreatedAt, "2024-05-01T09:00:00Z");
  EXPECT_EQ((*got)[1].ModTimeUnixMS, 1714557600000);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].Message(), "read Zed thread store: row 5: the id is not text");
  EXPECT_EQ(bad[1].Message(), "read Zed thread store: row 6: the id is NULL");

  // Read copies the ref and decodes its blob; a vanished row is ref-only.
  auto t = s.Read((*got)[1]);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->ParentID, "P");
  EXPECT_EQ(t->Messages.size(), 2u);
  EXPECT_FALSE(t->isLegacy());
  SessionRef gone;
  gone.ID = "gone";
  gone.Title = "kept";
  auto g = s.Read(gone);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Title, "kept");
  EXPECT_TRUE(g->isLegacy());
}

TEST_F(ZedStoreDBTest, SchemaVariantsAndRefusals) {
  Store s = NewStore(dir_.string());
  // A table without an id column lists nothing; one without updated_at fails.
  testdb::Exec(db_, "CREATE TABLE threads (name TEXT);");
  auto no_id = s.List();
  ASSERT_TRUE(no_id);
  EXPECT_TRUE(no_id->empty());
  testdb::Exec(db_, "DROP TABLE threads; CREATE TABLE threads (id TEXT, summary TEXT);");
  auto no_updated = s.List();
  ASSERT_FALSE(no_updated);
  EXPECT_EQ(no_updated.error().Message(), "read Zed thread store: sqlite prepare: no such column: updated_at");

  testdb::Row bad = testdb::T1();
  bad.id = "T2";
  bad.data_type = "gzip";
  testdb::Exec(db_, "DROP TABLE threads;");
  testdb::Put(db_, bad);
  SessionRef ref;
  ref.ID = "T2";
  auto r = s.Read(ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(read Zed thread T2: unknown thread data type "gzip")");
  testdb::Row broken = bad;
  broken.data_type = "json";
  broken.json = "{";
  testdb::Put(db_, broken);
  r = s.Read(ref);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decode Zed thread T2: ")) << r.error().Message();

  // A FIFO where the database belongs is refused, never opened.
  fs::remove(db_);
  ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0);
  auto fifo = s.List();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "open Zed thread store: " + db_.string() + ": not a regular file");
}

}  // namespace
}  // namespace wispen::zedsession
