#include "runtimes/copilot/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sessionsync/state_file.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::copilotsession {
namespace {

namespace fs = std::filesystem;

class CopilotStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("COPILOT_HOME", std::nullopt);
    copilot_ = TempDir() / "copilot";
  }
  fs::path Session(const std::string& dir) { return copilot_ / "session-state" / dir; }
  void Write(const fs::path& p, const std::string& body, int64_t mtime_s = 1000) {
    testutil::WriteFileOrDie(p, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  Store Open() {
    auto s = NewStore(copilot_.string());
    EXPECT_TRUE(s);
    return *s;
  }
  fs::path copilot_;
};

TEST_F(CopilotStoreTest, HomeAndStoreLocation) {
  struct Case {
    std::optional<std::string> env;
    std::string dir;
    std::string want;
  } cases[] = {
      {std::nullopt, "", Home().string() + "/.copilot"},
      {"   ", "", Home().string() + "/.copilot"},
      {" /opt/cop ", "", "/opt/cop"},
      {std::nullopt, "  ", Home().string() + "/.copilot"},
      {"/opt/cop", "  /data/c  ", "/data/c"},
  };
  for (const auto& c : cases) {
    SetEnv("COPILOT_HOME", c.env);
    auto s = NewStore(c.dir);
    ASSERT_TRUE(s) << c.dir;
    EXPECT_EQ(s->CopilotDir, c.want) << c.dir;
    EXPECT_EQ(s->SessionStateDir, c.want + "/session-state");
  }
  SetEnv("COPILOT_HOME", std::nullopt);
  SetEnv("HOME", "  ");
  auto blank = DefaultCopilotDir();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "home directory is empty");
}

TEST_F(CopilotStoreTest, ListsSessionFoldersWithTheirWorkspaceFacts) {
  Store store = Open();
  auto none = store.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(store.Exists());

  Write(Session("f1") / "events.jsonl", "{}\n", 3000);
  Write(Session("f1") / "workspace.yaml", "id: abc\ncwd: /w\nbranch: main\nsummary_count: 2\n");
  Write(Session("f2") / "events.jsonl", "", 2000);
  Write(Session("f2") / "workspace.yaml", "created_at: 2026-01-01\n");
  Write(Session("f3") / "events.jsonl", "", 2000);
  Write(Session("f3") / "workspace.yaml", "name: n\nsummary_count: many\n");
  Write(Session("f4") / "events.jsonl", "", 1000);
  // Over the cap: no facts although the start is valid.
  Write(Session("f4") / "workspace.yaml", "name: big\nx: \"" + std::string(1 << 20, 'a') + "\"\n");
  Write(Session("f5") / "events.jsonl", "", 1000);
  // Aliases expanding past the reader's node limit.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + std::string(1, c - 1);
    for (int i = 0; i < 9; ++i) bomb += ", *" + std::string(1, c - 1);
    bomb += "]\n";
  }
  Write(Session("f5") / "workspace.yaml", bomb + "name: bomb\n");
  fs::create_directories(Session("no-log"));
  fs::create_directories(Session("dir-log") / "events.jsonl");
  // A loose file that is no session file, and a folder named like one.
  Write(copilot_ / "session-state" / "notes.txt", "{}\n");
  Write(copilot_ / "session-state" / ".jsonl", "{}\n");
  fs::create_directories(copilot_ / "session-state" / "d.jsonl");
  // The older flat form: one file per session beside the folders; a session
  // that also has a folder is read from the folder alone.
  Write(copilot_ / "session-state" / "flat.jsonl", "{}\n", 500);
  Write(copilot_ / "session-state" / "f2.jsonl", "{}\n", 100);

  auto refs = store.List();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(store.Exists());
  std::vector<std::string> ids;
  for (const auto& r : *refs) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"flat", "f4", "f5", "f2", "f3", "abc"}));
  const SessionRef& flat = refs->front();
  EXPECT_EQ(flat.Path, (copilot_ / "session-state" / "flat.jsonl").string());
  EXPECT_EQ(flat.Dir, "");
  EXPECT_EQ(flat.SizeBytes, 3);
  EXPECT_FALSE(flat.Meta);
  const SessionRef& abc = refs->back();
  EXPECT_EQ(abc.Path, Session("f1").string() + "/events.jsonl");
  EXPECT_EQ(abc.Dir, Session("f1").string());
  EXPECT_EQ(abc.CopilotDir, copilot_.string());
  EXPECT_EQ(abc.ModTimeUnixMS, 3000000);
  EXPECT_EQ(abc.SizeBytes, 3);
  ASSERT_TRUE(abc.Meta);
  EXPECT_EQ(abc.Meta->CWD, "/w");
  EXPECT_EQ(abc.Meta->Branch, "main");
  EXPECT_EQ(abc.Meta->SummaryCount, 2);
  for (size_t i = 0; i + 1 < refs->size(); ++i) EXPECT_FALSE((*refs)[i].Meta) << (*refs)[i].ID;
}

TEST(ParseWorkspaceMeta, Cases) {
  struct Case {
    std::string yaml;
    bool has;
    std::string id;
  } cases[] = {
      {"id: abc\n", true, "abc"},
      {"id: '  '\ngit_root: /r\n", true, "  "},
      {"created_at: x\nupdated_at: y\nsummary_count: 3\n", false, ""},
      {"name: n\nsummary_count: word\n", false, ""},
      {"name: [a, b]\n", false, ""},
      {"repository: o/r\nextra: {a: 1}\n", true, ""},
      {"- a\n- b\n", false, ""},
      {": : :\n\t", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto m = detail::ParseWorkspaceMeta(c.yaml);
    EXPECT_EQ(m.has_value(), c.has) << c.yaml;
    if (m) {
      EXPECT_EQ(m->ID, c.id) << c.yaml;
    }
  }
}

TEST_F(CopilotStoreTest, SameTimesListInPathOrder) {
  Write(Session("b") / "events.jsonl", "", 500);
  Write(Session("a") / "events.jsonl", "", 500);
  Write(Session("c") / "events.jsonl", "", 400);
  auto refs = Open().List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].ID, "c");
  EXPECT_EQ((*refs)[1].ID, "a");
  EXPECT_EQ((*refs)[2].ID, "b");
}

TEST_F(CopilotStoreTest, ReadNumbersEveryLineAndCountsBadOnes) {
  const std::string big(9000000, 'x');
  const std::string body =
      R"({"type":"session.start","id":"r1","parentId":"p","timestamp":1700000000,"data":{"a":1}})"
      "\r\n"
      "\n"
      R"({"type":"user.message","timestamp":"2026-07-01T00:00:00Z"})"
      "\n"
      R"({"data":{}})"
      "\n"
      R"({"type":"   "})"
      "\n"
      "null\n"
      R"({"type":"x","data":"text"})"
      "\n"
      R"({"type":7})"
      "\n"
      "[1,2]\n"
      "{\"type\":\"big\",\"pad\":\"" +
      big +
      "\"}\n"
      R"({"type":"abort","data":null})"
      "\n"
      R"({"type":"unfinished")";
  Write(Session("s") / "events.jsonl", body);
  Store store = Open();
  auto refs = store.List();
  ASSERT_TRUE(refs && refs->size() == 1);
  ReadResult got = store.Read(refs->front());
  ASSERT_FALSE(got.Failure);
  EXPECT_EQ(got.Stats.Lines, 11);
  EXPECT_EQ(got.Stats.Records, 3);
  EXPECT_EQ(got.Stats.Malformed, 7);
  EXPECT_TRUE(got.Stats.Partial);
  ASSERT_TRUE(got.Stats.LineError);
  EXPECT_EQ(got.Stats.LineError->Message(), "GitHub Copilot CLI event line 4: missing type");
  ASSERT_EQ(got.Records.size(), 3u);
  EXPECT_EQ(got.Records[0].Line, 1);
  EXPECT_EQ(got.Records[0].ID, "r1");
  EXPECT_EQ(got.Records[0].ParentID, "p");
  EXPECT_TRUE(got.Records[0].Time.is_number());
  EXPECT_EQ(got.Records[0].Raw.back(), '}');  // the carriage return is gone
  EXPECT_EQ(got.Records[1].Line, 3);
  EXPECT_TRUE(got.Records[1].Data.is_object());
  EXPECT_EQ(got.Records[2].Line, 11);
  EXPECT_EQ(got.Records[2].Type, "abort");
  EXPECT_TRUE(got.Records[2].Data.is_object());

  // Finishing the last line makes it a record.
  Write(Session("s") / "events.jsonl", body + "}\n");
  got = store.Read(refs->front());
  EXPECT_FALSE(got.Stats.Partial);
  EXPECT_EQ(got.Stats.Lines, 12);
  ASSERT_EQ(got.Records.size(), 4u);
  EXPECT_EQ(got.Records[3].Line, 12);
}

TEST(DecodeRecord, Errors) {
  struct Case {
    std::string line;
    std::string prefix;
  } cases[] = {
      {R"({"type":""})", "GitHub Copilot CLI event line 5: missing type"},
      {"null", "GitHub Copilot CLI event line 5: missing type"},
      {R"({"type":"t","data":[1]})", "GitHub Copilot CLI event line 5: data: "},
      {R"({"type":"t","id":3})", "GitHub Copilot CLI event line 5: id: "},
      {R"({"type":"t","parentId":true})", "GitHub Copilot CLI event line 5: parentId: "},
      {R"("text")", "GitHub Copilot CLI event line 5: "},
      {R"({"type":)", "GitHub Copilot CLI event line 5: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord(c.line, 5);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
}

TEST_F(CopilotStoreTest, FifoLogIsRefusedWithoutBlocking) {
  fs::create_directories(Session("fifo"));
  ASSERT_EQ(::mkfifo((Session("fifo") / "events.jsonl").c_str(), 0600), 0);
  Store store = Open();
  auto refs = store.List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  ReadResult got = store.Read(refs->front());
  ASSERT_TRUE(got.Failure);
  EXPECT_TRUE(errors::Is(*got.Failure, sys::ErrNotRegular)) << got.Failure->Message();
}

TEST_F(CopilotStoreTest, CursorFileLoadAndSave) {
  const fs::path path = TempDir() / "state" / "copilot.json";
  struct Case {
    std::string body;
    bool fresh;
  } cases[] = {
      {R"({"version":2,"files":{"/x":{"last_line":4}}})", true},
      {R"({"version":1})", true},
      {R"({"version":0,"files":{}})", true},
      {R"({"version":1,"files":{"/x":{"last_line":4,"started":true}}})", false},
  };
  for (const auto& c : cases) {
    testutil::WriteFileOrDie(path, c.body);
    auto s = LoadState(path.string());
    if (c.body.find("\"version\":2") != std::string::npos) {
      // A newer program's file is refused and kept as it is.
      ASSERT_FALSE(s);
      EXPECT_TRUE(errors::Is(s.error(), sessionsync::ErrNewerState));
      EXPECT_EQ(testutil::ReadFileOrDie(path), c.body);
      continue;
    }
    ASSERT_TRUE(s) << c.body;
    EXPECT_EQ(s->version, 1);
    ASSERT_TRUE(s->files);
    EXPECT_EQ(s->files->empty(), c.fresh) << c.body;
  }
  testutil::WriteFileOrDie(path, "{broken");
  auto broken = LoadState(path.string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind(
                "read GitHub Copilot CLI collector state " + path.string() + ": ", 0),
            0u)
      << broken.error().Message();

  State st;
  st.files.emplace();
  (*st.files)["/l"] = Cursor{3, 10, 20, true, false};
  const fs::path out = TempDir() / "new" / "copilot.json";
  ASSERT_TRUE(SaveState(out.string(), st));
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
  EXPECT_EQ(testutil::ReadFileOrDie(out),
            "{\n  \"version\": 1,\n  \"files\": {\n    \"/l\": {\n      \"last_line\": 3,\n"
            "      \"size_bytes\": 10,\n      \"mtime_unix_ms\": 20,\n      \"started\": true\n"
            "    }\n  }\n}");
  EXPECT_TRUE(SaveState("", st));
  EXPECT_EQ(DefaultStatePath(), Home().string() + "/.wispen/endpoint/state/copilot.json");
}

}  // namespace
}  // namespace wispen::copilotsession
