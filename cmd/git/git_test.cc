// `wispen git link` and `wispen git notes` over real git repositories in
// temporary folders and a fixture runtime log.
#include "cmd/git/git.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "cmd/commands.h"
#include "internal/gitlink/note.h"
#include "internal/gitlink/testrepo_test.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kCommitTime = 1767600600;  // 2026-01-05T08:10:00Z

struct GitRun {
  bool ok = false;
  std::string out, err;
};

std::string GitLogLine(const std::string& sid, const std::string& wd, const std::string& rest) {
  return R"({"timestamp":"2026-01-05T08:05:00Z","harness":{"name":"claude_code"},"session":{"id":")" +
         sid + R"(","working_directory":")" + wd + R"("},)" + rest + "}\n";
}

class GitCommandTest : public gitlink::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    SetEnv("WISPEN_AUTH_URL", "https://share.test");
    repo_.emplace((TempDir() / "repo").string());
    root_ = repo_->dir();
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
    testutil::WriteFileOrDie(
        log_,
        GitLogLine("s1", root_, R"("event":{"action":"file.modified"},"file":{"path":"b.txt"})") +
            GitLogLine(
                "s2", root_,
                R"("event":{"action":"tool.completed"},"command":{"command":"echo x > c.txt"})") +
            GitLogLine(
                "s3", root_,
                R"("event":{"action":"tool.failed"},"file":{"path":"d.txt","operation":"write"})") +
            GitLogLine(
                "s1", root_,
                R"("event":{"action":"session.shared"},"raw":{"shared_url":"https://share.test/t/abc"})") +
            GitLogLine(
                "s2", root_,
                R"("event":{"action":"session.shared"},"raw":{"shared_url":"http://share.test/t/x"})"));
  }

  GitRun Run(std::vector<std::string> args) {
    testutil::Override now{
        sys::Now, [] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(kCommitTime + 60));
        }};
    testutil::Override load{gitLoadSession, []() -> Result<account::Session> {
                              return Error(account::ErrNotSignedIn);
                            }};
    auto root = std::make_unique<cli::Command>("wispen");
    root->AddCommand(NewGitCommand());
    cli::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.insert(args.begin(), "git");
    GitRun r;
    r.ok = bool(root->Execute(args));
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  GitRun Link(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"link", "-C", root_, "--log-path", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // The note of `sha` byte for byte.
  std::string RawNote(const std::string& sha) {
    sys::RunOptions o;
    o.argv = {"git", "-C", root_, "notes", "--ref=refs/notes/wispen", "show", sha};
    o.search_path = true;
    return sys::RunProgram(o).output;
  }
  std::vector<std::string> LinkedEvents() {
    std::vector<std::string> out;
    std::string text = testutil::ReadFileOrDie(log_);
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      std::string line = text.substr(i, j - i);
      if (line.find("session.commit_linked") != std::string::npos) out.push_back(line);
      i = j + 1;
    }
    return out;
  }

  std::optional<gitlink::testing::TestRepo> repo_;
  std::string root_, log_;
};

TEST_F(GitCommandTest, LinksByFileOverlapWithShareURLs) {
  std::string sha =
      repo_->Commit("a<b&c>", {{"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}}, kCommitTime);
  GitRun r = Link({"--json"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string want =
      "{\n"
      "  \"commit\": {\n"
      "    \"sha\": \"" +
      sha +
      "\",\n"
      "    \"commit_time\": \"2026-01-05T08:10:00Z\",\n"
      "    \"subject\": \"a\\u003cb\\u0026c\\u003e\",\n"
      "    \"parent_time\": \"0001-01-01T00:00:00Z\"\n"
      "  },\n"
      "  \"repo_root\": \"" +
      root_ +
      "\",\n"
      "  \"since\": \"2026-01-04T08:10:00Z\",\n"
      "  \"until\": \"2026-01-05T08:11:00Z\",\n"
      "  \"changed_files\": 3,\n"
      "  \"candidates\": [\n"
      "    {\n"
      "      \"harness\": \"claude_code\",\n"
      "      \"session_id\": \"s1\",\n"
      "      \"files\": [\n"
      "        \"b.txt\"\n"
      "      ],\n"
      "      \"last_write_at\": \"2026-01-05T08:05:00Z\"\n"
      "    },\n"
      "    {\n"
      "      \"harness\": \"claude_code\",\n"
      "      \"session_id\": \"s2\",\n"
      "      \"files\": [\n"
      "        \"c.txt\"\n"
      "      ],\n"
      "      \"last_write_at\": \"2026-01-05T08:05:00Z\"\n"
      "    }\n"
      "  ],\n"
      "  \"added\": [\n"
      "    {\n"
      "      \"harness\": \"claude_code\",\n"
      "      \"session_id\": \"s1\",\n"
      "      \"url\": \"https://share.test/t/abc\"\n"
      "    },\n"
      "    {\n"
      "      \"harness\": \"claude_code\",\n"
      "      \"session_id\": \"s2\"\n"
      "    }\n"
      "  ],\n"
      "  \"note_updated\": true\n"
      "}\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(RawNote(sha),
            "wispen:claude_code/s1 https://share.test/t/abc\nwispen:claude_code/s2\n");
  auto events = LinkedEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const std::string& e : events) {
    EXPECT_NE(
        e.find(R"("attribution":{"method":"file_overlap","changed_files":3,"matched_files":1})"),
        std::string::npos)
        << e;
    EXPECT_NE(e.find("\"message\":\"commit " + sha.substr(0, 12) +
                     " linked to this session: it wrote 1 of the 3 file(s) the commit changes\""),
              std::string::npos)
        << e;
  }
  EXPECT_NE(events[0].find(R"("session":{"id":"s1")"), std::string::npos);
  EXPECT_NE(events[1].find(R"("session":{"id":"s2")"), std::string::npos);

  // The second run finds every link in place and records nothing.
  r = Link();
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "commit " + sha.substr(0, 12) + "  a<b&c>\n" +
                       "window 2026-01-04 08:10:00 .. 2026-01-05 08:11:00\n" +
                       "  already linked  claude_code/s1  1 of 3 file(s): b.txt\n" +
                       "  already linked  claude_code/s2  1 of 3 file(s): c.txt\n" +
                       "The note already had every link.\n");
  EXPECT_EQ(LinkedEvents().size(), 2u);
}

TEST_F(GitCommandTest, LimitDryRunEmptyCommitAndLongFileLists) {
  std::string sha =
      repo_->Commit("three", {{"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}}, kCommitTime);
  std::string full;
  for (int i = 1; i <= 31; ++i) full += "wispen:x/" + std::to_string(i) + "\n";
  repo_->Git({"notes", "--ref=refs/notes/wispen", "add", "-m", full, sha});

  GitRun dry = Link({"--dry-run"});
  ASSERT_TRUE(dry.ok) << dry.err;
  EXPECT_NE(dry.out.find("  would link      claude_code/s1  1 of 3 file(s): b.txt\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  skipped (limit) claude_code/s2  1 of 3 file(s): c.txt\n"),
            std::string::npos);
  EXPECT_TRUE(dry.out.ends_with("Dry run: the note was not written.\n"));
  EXPECT_EQ(gitlink::ParseNote(RawNote(sha)).size(), 31u);

  GitRun r = Link();
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("  linked          claude_code/s1  1 of 3 file(s): b.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  skipped (limit) claude_code/s2"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Wrote 1 link(s) to refs/notes/wispen.\n"));
  EXPECT_EQ(LinkedEvents().size(), 1u);

  std::string empty = repo_->Commit("nothing", {}, kCommitTime + 10);
  r = Link({empty});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, "commit " + empty.substr(0, 12) + "  nothing\n" +
                       "window 2026-01-05 06:10:10 .. 2026-01-05 08:11:10\n" +
                       "The commit changes no files; nothing to link.\n");
  r = Link({empty, "--json"});
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.out.find("  \"candidates\": null,\n  \"added\": null,\n  \"note_updated\": false\n}"),
            std::string::npos)
      << r.out;

  EXPECT_EQ(summarizeFiles({"a", "b", "c"}, 3), "a, b, c");
  EXPECT_EQ(summarizeFiles({"a", "b", "c", "d"}, 3), "a, b, c, +1 more");
  // Paths and subjects that agents wrote are shown escaped.
  EXPECT_EQ(summarizeFiles({"a\x1b]0;t\x07", "b\xe2\x80\xae"}, 3), "a\\x1b]0;t\\x07, b\\u202e");
  {
    gitlink::Result hostile;
    hostile.Commit.SHA = "0123456789abcdef";
    hostile.Commit.Subject = "fix\x1b[2J\xc2\x9b";
    hostile.ChangedFiles = 1;
    gitlink::Candidate c;
    c.Link.Harness = "codex";
    c.Link.SessionID = "s\x7f";
    c.Files = {"f\x1b]8;;x\x07"};
    hostile.Candidates.push_back(c);
    hostile.DryRun = true;
    cli::StringWriter shown;
    printGitLinkResult(shown, hostile);
    EXPECT_NE(shown.str().find("commit 0123456789ab  fix\\x1b[2J\\u009b\n"), std::string::npos) << shown.str();
    EXPECT_NE(shown.str().find("codex/s\\x7f  1 of 1 file(s): f\\x1b]8;;x\\x07\n"), std::string::npos)
        << shown.str();
    EXPECT_EQ(shown.str().find('\x1b'), std::string::npos);
  }

  // A session that wrote four of the commit's files.
  testutil::WriteFileOrDie(
      log_,
      GitLogLine(
          "s9", root_,
          R"("event":{"action":"tool.completed"},"command":{"command":"touch x; echo 1 > e1 && echo 2 > e2 && echo 3 > e3 && echo 4 > e4"})"));
  std::string four =
      repo_->Commit("four", {{"e1", "1"}, {"e2", "2"}, {"e3", "3"}, {"e4", "4"}}, kCommitTime + 20);
  r = Link({"--dry-run", "--min-lookback", "90m", "--max-lookback", "1h30m"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("window 2026-01-05 06:40:20 .. 2026-01-05 08:11:20\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("claude_code/s9  4 of 4 file(s): e1, e2, e3, +1 more\n"), std::string::npos)
      << r.out;
}

TEST_F(GitCommandTest, NotesListing) {
  GitRun none = Run({"notes", "-C", root_, "--json"});
  ASSERT_TRUE(none.ok) << none.err;
  EXPECT_EQ(none.out, "[]\n");
  std::string sha = repo_->Commit("first", {{"b.txt", "b"}}, kCommitTime);
  none = Run({"notes", "-C", root_});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.out, "No linked commits in the last 20 commit(s). `wispen git link` links one.\n");

  ASSERT_TRUE(Link().ok);
  GitRun listed = Run({"notes", "-C", root_});
  ASSERT_TRUE(listed.ok) << listed.err;
  EXPECT_EQ(listed.out, sha.substr(0, 12) + "  2026-01-05 08:10:00  first\n" +
                            "    claude_code/s1  https://share.test/t/abc\n");
  GitRun json = Run({"notes", "-C", root_, "--json"});
  ASSERT_TRUE(json.ok);
  EXPECT_EQ(json.out,
            "[\n  {\n    \"sha\": \"" + sha +
                "\",\n    \"commit_time\": \"2026-01-05T08:10:00Z\",\n"
                "    \"subject\": \"first\",\n    \"links\": [\n      {\n"
                "        \"harness\": \"claude_code\",\n"
                "        \"session_id\": \"s1\",\n"
                "        \"url\": \"https://share.test/t/abc\"\n      }\n    ]\n  }\n]\n");

  GitRun slash = Run({"notes", "-C", "/"});
  EXPECT_FALSE(slash.ok);
  EXPECT_EQ(slash.err, "Error: not a git repository: /\n");
  gitlink::testing::TestRepo bare((TempDir() / "bare.git").string(), true);
  GitRun b = Run({"notes", "-C", bare.dir()});
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.err, "Error: not a git repository (no work tree): " + bare.dir() + "\n");
  GitRun args = Run({"link", "a", "b"});
  EXPECT_FALSE(args.ok);
}

TEST_F(GitCommandTest, ShareKeysAndLocalURLs) {
  EXPECT_EQ(gitShareKey("Claude Code", "s1"), "claude_code/s1");
  EXPECT_EQ(gitShareKey("", "s1"), "/s1");
  gitlink::AllowShareHost("share.test");
  std::string long_line =
      "{\"x\":\"session.shared\",\"m\":\"" + std::string(5 << 20, 'a') + "\"}\n";
  testutil::WriteFileOrDie(
      log_,
      GitLogLine(
          "s1", root_,
          R"("event":{"action":"session.shared"},"raw":{"shared_url":"https://share.test/t/old"})") +
          long_line +
          R"({"timestamp":"2026-01-05T08:06:00Z","harness":{"name":"Claude Code"},"session":{"id":"s1"},"event":{"action":"session.shared"},"raw":{"shared_url":"https://share.test/t/new"}})"
          "\n" +
          GitLogLine(
              "s2", root_,
              R"("event":{"action":"session.shared"},"raw":{"shared_url":"https://evil.test/t"})") +
          GitLogLine(
              "", root_,
              R"("event":{"action":"session.shared"},"raw":{"shared_url":"https://share.test/t/none"})"));
  EXPECT_EQ(localShareURLs(log_),
            (std::map<std::string, std::string>{{"claude_code/s1", "https://share.test/t/new"}}));
  EXPECT_TRUE(localShareURLs((TempDir() / "missing").string()).empty());
}

// Two link processes at once, each over its own log, on twenty commits.
TEST_F(GitCommandTest, ConcurrentLinkProcessesKeepBothLinks) {
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  std::string log_a, log_b;
  std::vector<std::string> shas;
  for (int i = 0; i < 20; ++i) {
    std::string file = "f" + std::to_string(i) + ".txt";
    log_a += GitLogLine("a", root_,
                        R"("event":{"action":"file.modified"},"file":{"path":")" + file + "\"}");
    log_b += GitLogLine("b", root_,
                        R"("event":{"action":"file.modified"},"file":{"path":")" + file + "\"}");
    shas.push_back(repo_->Commit("c" + std::to_string(i), {{file, "x"}}, kCommitTime + i));
  }
  const std::string a = (TempDir() / "a.jsonl").string(), b = (TempDir() / "b.jsonl").string();
  testutil::WriteFileOrDie(a, log_a);
  testutil::WriteFileOrDie(b, log_b);
  std::string script = "set -e; for c in";
  for (const std::string& sha : shas) script += " " + sha;
  script += "; do \"$0\" git link -C \"$1\" --log-path \"$2\" \"$c\" >/dev/null; done";
  auto loop = [&](const std::string& log) {
    sys::RunOptions o;
    o.argv = {"/bin/sh", "-c", script, wispen, root_, log};
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    return o;
  };
  sys::RunResult ra, rb;
  std::thread ta([&] { ra = sys::RunProgram(loop(a)); });
  std::thread tb([&] { rb = sys::RunProgram(loop(b)); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra.Succeeded()) << ra.error_output;
  EXPECT_TRUE(rb.Succeeded()) << rb.error_output;
  for (const std::string& sha : shas) {
    auto links = gitlink::ParseNote(RawNote(sha));
    std::vector<std::string> keys;
    for (const auto& l : links) keys.push_back(l.Key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"claude_code/a", "claude_code/b"})) << sha;
  }
  EXPECT_EQ(repo_->Git({"for-each-ref", "--format=%(refname)", "refs/notes/wispen-tx/"}), "");
}

}  // namespace
}  // namespace wispen::cmd
