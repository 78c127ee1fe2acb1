#include "runtimes/claude/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "lib/testutil/testutil.h"

namespace wispen::claudesession {
namespace {

namespace fs = std::filesystem;

class ClaudeStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLAUDE_CONFIG_DIR", std::nullopt);
    root_ = TempDir() / "projects";
    fs::create_directories(root_);
  }
  void Write(const fs::path& rel, const std::string& body, int64_t mtime_s = 1000) {
    fs::create_directories((root_ / rel).parent_path());
    testutil::WriteFileOrDie(root_ / rel, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
  }
  fs::path root_;
};

TEST_F(ClaudeStoreTest, DefaultLocation) {
  auto dir = DefaultProjectsDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (Home() / ".claude" / "projects").string());
  SetEnv("CLAUDE_CONFIG_DIR", "  /opt/claude  ");
  EXPECT_EQ(*DefaultProjectsDir(), "/opt/claude/projects");
  EXPECT_EQ(ConfigDir(""), "/opt/claude");
  SetEnv("CLAUDE_CONFIG_DIR", std::nullopt);
  SetEnv("HOME", " ");
  EXPECT_EQ(DefaultProjectsDir().error().Message(), "home directory is empty");
  EXPECT_EQ(ConfigDir(""), "");
}

TEST_F(ClaudeStoreTest, MissingStoreIsEmpty) {
  auto store = NewStore((root_ / "nope").string());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Exists());
  auto refs = store->List();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
}

TEST_F(ClaudeStoreTest, ListsTranscriptsWithIndexHeadAndSubagents) {
  const std::string line =
      R"({"type":"user","cwd":"/work/real","gitBranch":"dev","message":{"role":"user","content":"<ide>x"}})"
      "\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"  Fix it  "}]}})"
      "\n";
  Write("-home-dev-repo/s1.jsonl", line, 2000);
  Write("-home-dev-repo/s0.jsonl", "", 2000);
  Write("-home-dev-repo/S2.JSONL", line);
  Write("-home-dev-repo/dir.jsonl/inner.txt", "");
  Write("top.jsonl", line);
  Write("-home-dev-repo/abc/subagents/agent-1.jsonl", "", 500);
  Write("-home-dev-repo/abc/subagents/agent-1.meta.json",
        R"({"agentType":"Explore","description":"look around"})");
  Write("other/indexed.jsonl", "", 3000);
  const std::string indexed = (root_ / "other" / "indexed.jsonl").string();
  Write("other/sessions-index.json",
        R"({"version":1,"entries":[{"sessionId":"real-id","fullPath":")" + indexed +
            R"(","projectPath":"/p/o","gitBranch":"b"}]})");

  auto store = NewStore(root_.string());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Exists());
  auto refs = store->List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 4u);
  const auto& agent = (*refs)[0];
  EXPECT_EQ(agent.ID, "agent-1");
  EXPECT_TRUE(agent.IsSidechain);
  EXPECT_EQ(agent.ParentSessionID, "abc");
  ASSERT_TRUE(agent.Meta);
  EXPECT_EQ(agent.Meta->agentType, "Explore");
  EXPECT_EQ(agent.ProjectPath, "/home/dev/repo");
  // Equal times: by path.
  EXPECT_EQ((*refs)[1].ID, "s0");
  const auto& s1 = (*refs)[2];
  EXPECT_EQ(s1.ID, "s1");
  ASSERT_TRUE(s1.Head);
  EXPECT_EQ(s1.Head->CWD, "/work/real");
  EXPECT_EQ(s1.Head->GitBranch, "dev");
  EXPECT_EQ(s1.Head->FirstPrompt, "Fix it");
  EXPECT_EQ(s1.ProjectPath, "/work/real");
  EXPECT_EQ(s1.ModTimeUnixMS, 2000000);
  EXPECT_EQ(s1.SizeBytes, static_cast<int64_t>(line.size()));
  const auto& ix = (*refs)[3];
  EXPECT_EQ(ix.ID, "real-id");
  EXPECT_EQ(ix.ProjectPath, "/p/o");
  EXPECT_FALSE(ix.Head);
  ASSERT_TRUE(ix.Index);
  EXPECT_EQ(ix.Index->gitBranch, "b");
}

TEST_F(ClaudeStoreTest, ReadLineRules) {
  struct Case {
    std::string name;
    std::string body;
    size_t records;
    int64_t last_line;
    int64_t malformed;
    bool partial;
  };
  const std::string ok = R"({"type":"user"})";
  const std::vector<Case> cases = {
      {"crlf", ok + "\r\n" + ok + "\n", 2, 2, 0, false},
      {"blank line numbered", ok + "\n  \n" + ok + "\n", 2, 3, 0, false},
      {"partial tail", ok + "\n" + ok, 1, 1, 0, true},
      {"empty type",
       R"({"type":""})"
       "\n",
       0, 1, 1, false},
      {"message string",
       R"({"type":"user","message":"hi"})"
       "\n",
       0, 1, 1, false},
      {"array", "[1]\n", 0, 1, 1, false},
      {"trailing text", ok + " x\n", 0, 1, 1, false},
      {"text holding number",
       R"({"type":"user","uuid":5})"
       "\n",
       0, 1, 1, false},
      {"case-insensitive keys",
       R"({"TYPE":"user"})"
       "\n",
       1, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("p/t.jsonl", c.body);
    SessionRef ref;
    ref.Path = (root_ / "p/t.jsonl").string();
    auto got = Store{}.Read(ref);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.records.size(), c.records);
    EXPECT_EQ(got.last_line, c.last_line);
    EXPECT_EQ(got.malformed, c.malformed);
    EXPECT_EQ(got.partial, c.partial);
  }
}

TEST_F(ClaudeStoreTest, LineCap) {
  // A record padded to exactly the cap (line feed included) is read; one byte
  // more is malformed and the next line is read normally.
  const std::string head = R"({"type":"user","uuid":")";
  const std::string tail = R"("})";
  auto padded = [&](int64_t total) {
    return head + std::string(static_cast<size_t>(total) - head.size() - tail.size() - 1, 'x') +
           tail + "\n";
  };
  const std::string next = R"({"type":"assistant"})"
                           "\n";
  for (int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Write("p/big.jsonl", padded(kMaxLineBytes + extra) + next);
    SessionRef ref;
    ref.Path = (root_ / "p/big.jsonl").string();
    auto got = Store{}.Read(ref);
    EXPECT_EQ(got.last_line, 2);
    EXPECT_EQ(got.malformed, extra);
    ASSERT_EQ(got.records.size(), extra == 0 ? 2u : 1u);
    EXPECT_EQ(got.records.back().Line, 2);
    EXPECT_EQ(got.records.back().Entry.Type, "assistant");
  }
}

TEST_F(ClaudeStoreTest, ReadOpenFailure) {
  SessionRef ref;
  ref.Path = (root_ / "missing.jsonl").string();
  auto got = Store{}.Read(ref);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(errors::Is(*got.error, sys::ErrNotExist));
}

TEST_F(ClaudeStoreTest, RegistryNamesTranscriptsOutsideTheStore) {
  const fs::path projects = Home() / ".claude" / "projects";
  fs::create_directories(projects / "-home-dev-repo");
  const fs::path inside = projects / "-home-dev-repo" / "s-1.jsonl";
  testutil::WriteFileOrDie(inside, R"({"type":"user","cwd":"/in"})"
                                   "\n");
  const fs::path elsewhere = TempDir() / "elsewhere" / "proj";
  fs::create_directories(elsewhere / "s-5" / "subagents");
  const fs::path outside = elsewhere / "s-9.jsonl";
  const fs::path sub = elsewhere / "s-5" / "subagents" / "agent-7.jsonl";
  testutil::WriteFileOrDie(outside, R"({"type":"user","cwd":"/out"})"
                                    "\n");
  testutil::WriteFileOrDie(sub, R"({"type":"user"})"
                                "\n");
  testutil::WriteFileOrDie(elsewhere / "notes.txt", "x\n");
  const fs::path registry = TempDir() / "active-sessions.json";
  auto row = [](const fs::path& p, const std::string& harness = "claude_code",
                const std::string& seen = "2026-03-01T10:00:00Z") {
    return R"({"harness":")" + harness + R"(","path":")" + p.string() + R"(","last_seen":")" +
           seen + R"("})";
  };
  testutil::WriteFileOrDie(
      registry, R"({"schema_version":"wispen.active_sessions.v1","transcripts":[)" + row(outside) +
                    "," + row(inside) + "," + row(sub) + "," + row(elsewhere / "notes.txt") + "," +
                    row(outside, "codex") + "," + row(TempDir() / "missing.jsonl") + "," +
                    row(elsewhere / "old.jsonl", "claude_code", "2025-01-01T00:00:00Z") + "]}");
  testutil::WriteFileOrDie(elsewhere / "old.jsonl", "{}\n");
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", registry.string());
  testutil::Override now{sys::Now, [] {
                           return std::chrono::system_clock::time_point(
                               std::chrono::seconds(1772359200));  // 2026-03-01T10:00:00Z
                         }};
  auto store = NewStore("");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->RecordPath, registry.string());
  auto refs = store->List();
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->size(), 3u);
  std::map<std::string, SessionRef> by_path;
  for (const auto& r : *refs) by_path[r.Path] = r;
  EXPECT_FALSE(by_path.at(inside.string()).Recorded);
  const SessionRef& out = by_path.at(outside.string());
  EXPECT_TRUE(out.Recorded);
  EXPECT_EQ(out.ID, "s-9");
  EXPECT_EQ(out.ProjectDir, elsewhere.string());
  EXPECT_EQ(out.ProjectPath, "/out");  // from the head
  EXPECT_FALSE(out.Index);
  const SessionRef& agent = by_path.at(sub.string());
  EXPECT_TRUE(agent.Recorded);
  EXPECT_TRUE(agent.IsSidechain);
  EXPECT_EQ(agent.ParentSessionID, "s-5");
  EXPECT_EQ(agent.ProjectDir, elsewhere.string());
  // A recorded transcript is read through the owner-only open.
  auto read = store->Read(out);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.records.size(), 1u);

  // An explicit folder never consults the registry.
  auto explicit_store = NewStore(projects.string());
  ASSERT_TRUE(explicit_store);
  EXPECT_TRUE(explicit_store->RecordPath.empty());
  EXPECT_EQ(explicit_store->List()->size(), 1u);
  // An undecodable registry means no recorded transcripts.
  testutil::WriteFileOrDie(registry, "{not json");
  EXPECT_EQ(store->List()->size(), 1u);
}

// The registry names transcripts outside the store; they are read whether
// the projects folder exists, is empty or is missing altogether.
TEST_F(ClaudeStoreTest, RegistryTranscriptsWithoutAProjectsFolder) {
  const fs::path outside = TempDir() / "elsewhere" / "s-9.jsonl";
  testutil::WriteFileOrDie(outside, R"({"type":"user","cwd":"/out"})"
                                    "\n");
  const fs::path registry = TempDir() / "active-sessions.json";
  testutil::WriteFileOrDie(
      registry, R"({"schema_version":"wispen.active_sessions.v1","transcripts":[{"harness":"claude_code","path":")" +
                    outside.string() + R"(","last_seen":"2026-03-01T10:00:00Z"}]})");
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", registry.string());
  testutil::Override now{sys::Now, [] {
                           return std::chrono::system_clock::time_point(
                               std::chrono::seconds(1772359200));  // 2026-03-01T10:00:00Z
                         }};
  const fs::path claude = Home() / ".claude";
  for (const char* layout : {"missing", "no projects folder", "empty projects folder"}) {
    SCOPED_TRACE(layout);
    fs::remove_all(claude);
    if (std::string(layout) != "missing") fs::create_directories(claude);
    if (std::string(layout) == "empty projects folder") fs::create_directories(claude / "projects");
    auto store = NewStore("");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Exists(), std::string(layout) == "empty projects folder");
    auto refs = store->List();
    ASSERT_TRUE(refs) << refs.error().Message();
    ASSERT_EQ(refs->size(), 1u);
    EXPECT_EQ((*refs)[0].Path, outside.string());
    EXPECT_TRUE((*refs)[0].Recorded);
    EXPECT_EQ((*refs)[0].ProjectPath, "/out");
  }
  // An explicit folder that does not exist lists nothing: no registry.
  auto explicit_store = NewStore((TempDir() / "nowhere").string());
  ASSERT_TRUE(explicit_store);
  EXPECT_TRUE(explicit_store->List()->empty());
}

// The head fold skips lines that cannot change the head; over generated
// lines (members present, missing, null, of the wrong type, spelled with
// escapes, repeated; malformed and cut lines) and every state of the head it
// must leave exactly what the decoding fold leaves.
TEST(HeadFold, SkippingAgreesWithDecoding) {
  const std::vector<std::string> types = {R"("type":"user")",      R"("type":"assistant")",
                                          R"("type":"us\u0065r")", R"("type":1)",
                                          R"("type":null)",        R"("TYPE":"user")"};
  const std::vector<std::string> cwds = {
      R"("cwd":"/w")", R"("cwd":"")",          R"("cwd":"  ")",         R"("cwd":null)",
      R"("cwd":7)",    R"("\u0063wd":"/esc")", R"("cwd":"/caf\u00e9")", "\"cwd\":\"/bad\xff\""};
  const std::vector<std::string> branches = {R"("gitBranch":"dev")",      R"("gitBranch":"")",
                                             R"("gitBranch":null)",       R"("gitBranch":false)",
                                             R"("git\u0042ranch":"esc")", R"("gitbranch":"x")"};
  const std::vector<std::string> metas = {R"("isMeta":true)", R"("isMeta":false)",
                                          R"("isMeta":"yes")", R"("isMeta":null)"};
  const std::vector<std::string> messages = {
      R"("message":{"role":"user","content":"Fix it"})",
      R"("message":{"role":"user","content":"  <cmd>x</cmd>"})",
      R"("message":{"role":"user","content":[{"type":"text","text":"  "},{"type":"text","text":"Second"}]})",
      R"("message":{"role":"assistant","content":"no"})",
      R"("message":{"role":"us\u0065r","content":"esc\nline"})",
      R"("message":"text")",
      R"("message":null)",
      R"("message":{"role":"user"})"};
  const std::vector<std::string> others = {R"("uuid":"u-1")", R"("note":"user")",
                                           R"("sessionId":"s")", R"("n":[1,2,{"a":null}])"};
  std::mt19937 rng(31);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  int unchanged_plain = 0;
  int changed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::string> members;
    if (chance(80)) members.push_back(pick(types));
    if (chance(50)) members.push_back(pick(cwds));
    if (chance(40)) members.push_back(pick(branches));
    if (chance(30)) members.push_back(pick(metas));
    if (chance(60)) members.push_back(pick(messages));
    if (chance(50)) members.push_back(pick(others));
    if (chance(10) && !members.empty()) members.push_back(members.front());  // a repeat
    std::shuffle(members.begin(), members.end(), rng);
    std::string line = "{";
    for (size_t m = 0; m < members.size(); ++m) line += (m ? "," : "") + members[m];
    line += "}";
    if (chance(5)) line.resize(std::uniform_int_distribution<size_t>(0, line.size())(rng));
    if (chance(3)) line += " x";
    Head head;
    if (chance(50)) head.CWD = "/set";
    if (chance(50)) head.GitBranch = "main";
    if (chance(50)) head.FirstPrompt = "earlier";
    Head fast = head;
    Head full = head;
    detail::FoldHead(fast, line);
    detail::FoldHeadByDecoding(full, line);
    SCOPED_TRACE(line);
    EXPECT_EQ(fast.CWD, full.CWD);
    EXPECT_EQ(fast.GitBranch, full.GitBranch);
    EXPECT_EQ(fast.FirstPrompt, full.FirstPrompt);
    if (full.CWD != head.CWD || full.GitBranch != head.GitBranch ||
        full.FirstPrompt != head.FirstPrompt) {
      ++changed;
    } else if (line.find('\\') == std::string::npos) {
      ++unchanged_plain;
    }
  }
  // Lines that change the head and plain lines that do not were both common.
  EXPECT_GT(changed, 2000);
  EXPECT_GT(unchanged_plain, 2000);
}

}  // namespace
}  // namespace wispen::claudesession
