// The `memory` commands over a fixture runtime log: empty stores, writing a
// lesson by hand, the reviews and what list and show print afterwards; and
// the built executable on a store of a newer schema.
#include "cmd/memory/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "lib/crypto/crypto.h"
#include "lib/testutil/testutil.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

struct MemoryRun {
  std::string out;
  std::string err;
  bool ok = false;
};

std::string MemoryLogLine(const std::string& hms, const std::string& id, const std::string& action,
                          const std::string& session, const std::string& extra = "") {
  return R"({"timestamp":"2026-01-05T)" + hms + R"(Z","event":{"action":")" + action +
         R"(","id":")" + id + R"("},"harness":{"name":"claude_code"},"session":{"id":")" + session +
         "\"}" + extra + "}\n";
}

// The id of a project directory outside any repository.
std::string DirProjectID(const fs::path& dir) {
  std::string key = dir.string();
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return "sha256:" + crypto::Sha256Hex(key);
}

class MemoryCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    dir_ = TempDir() / "base";
    log_ = dir_ / "logs" / "runtime.jsonl";
    project_ = TempDir() / "P";
    fs::create_directories(project_);
    testutil::WriteFileOrDie(log_, MemoryLogLine("10:00:00", "e1", "session.started", "s1") +
                                       MemoryLogLine("10:01:00", "e2", "prompt.submitted", "s1",
                                                     R"(,"prompt":{"text":"Fix flaky CI"})") +
                                       MemoryLogLine("10:02:00", "e3", "session.started", "s2"));
  }

  // Runs `wispen memory <args> --log-path <log>` with `stdin_text` as input.
  MemoryRun Run(std::vector<std::string> args, const std::string& stdin_text = "") {
    testutil::Override in{memoryReadStdin, [&]() -> Result<std::string> { return stdin_text; }};
    auto memory = NewMemoryCommand();
    cli::StringWriter out, err;
    memory->SetOut(&out);
    memory->SetErr(&err);
    args.push_back("--log-path");
    args.push_back(log_.string());
    MemoryRun r;
    r.ok = bool(memory->Execute(args));
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Creates the fixture's lesson for s1 in project P; returns the candidate id.
  std::string Create(const std::string& title = "Fix flaky CI") {
    MemoryRun r =
        Run({"candidates", "create", "--trace", "session:claude_code:s1", "--kind", "gotcha",
             "--title", title, "--body-file", "-", "--project", project_.string()},
            "\n\n  lesson\n");
    EXPECT_TRUE(r.ok) << r.err;
    return r.out.substr(0, r.out.find('\t'));
  }

  std::string Sqlite3(const std::string& sql) {
    fs::path out = TempDir() / "sqlite3.out";
    std::string line = "sqlite3 '" + (dir_ / "memory.db").string() + "' \"" + sql + "\" >'" +
                       out.string() + "' 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return testutil::ReadFileOrDie(out);
  }

  fs::path dir_, log_, project_;
};

TEST_F(MemoryCommandTest, EmptyStore) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string out, err;
  } cases[] = {
      {{"list", "--json"}, true, "[]\n", ""},
      {{"list"}, true, "", ""},
      {{"candidates", "list", "--json"}, true, "[]\n", ""},
      {{"candidates", "list", "--state", "open"},
       false,
       "",
       "Error: state must be one of candidate, approved, rejected, superseded, not \"open\"\n"},
      {{"list", "--kind", "Gotcha"},
       false,
       "",
       "Error: kind must be one of workflow, correction, debugging_pattern, gotcha, convention, "
       "not \"Gotcha\"\n"},
      {{"show", "x"}, false, "", "Error: memory not found: x\n"},
      {{"candidates", "show", "x"}, false, "", "Error: candidate not found: x\n"},
      {{"candidates", "reject", "x"}, false, "", "Error: candidate not found: x\n"},
  };
  for (const Case& c : cases) {
    MemoryRun r = Run(c.args);
    EXPECT_EQ(r.ok, c.ok) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The reject above opened the store for writing; every read before it
  // created nothing.
  fs::remove(dir_ / "memory.db");
  EXPECT_TRUE(Run({"list", "--json"}).ok);
  EXPECT_FALSE(fs::exists(dir_ / "memory.db"));
}

TEST_F(MemoryCommandTest, CreateByHand) {
  MemoryRun r =
      Run({"candidates", "create", "--trace", "session:claude_code:s1", "--kind", "gotcha",
           "--title", "Fix flaky CI", "--body-file", "-", "--project", project_.string()},
          "\n\n  lesson\n");
  ASSERT_TRUE(r.ok) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\t'));
  ASSERT_EQ(id.size(), std::string("candidate_").size() + 32);
  EXPECT_EQ(id.substr(0, 10), "candidate_");
  EXPECT_EQ(r.out, id + "\tcandidate\tgotcha\t" + project_.string() + "\n");
  EXPECT_EQ(
      Sqlite3("SELECT json_extract(candidate_json, '$.body') = char(10, 10, 32, 32) || "
              "'lesson', json_extract(candidate_json, '$.tags'), json_extract(candidate_json, "
              "'$.applicability'), json_extract(candidate_json, '$.project.id') FROM "
              "candidates"),
      "1|[\"wispen\",\"gotcha\",\"claude_code\"]|When a future agent in this project hits a "
      "similar workflow, regardless of harness.|" +
          DirProjectID(project_) + "\n");
  EXPECT_EQ(Sqlite3("SELECT json_extract(candidate_json, '$.evidence') FROM candidates"),
            "[{\"trace_id\":\"session:claude_code:s1\",\"event_ids\":[\"e1\",\"e2\"],\"summary\":"
            "\"Fix flaky CI\"}]\n");

  ASSERT_TRUE(Run({"candidates", "reject", id}).ok);
  MemoryRun again =
      Run({"candidates", "create", "--trace", "session:claude_code:s1", "--kind", "gotcha",
           "--title", "Fix flaky CI", "--body", "\n\n  lesson", "--project", project_.string()});
  ASSERT_TRUE(again.ok) << again.err;
  EXPECT_EQ(again.out, id + "\trejected\tgotcha\t" + project_.string() + "\n");

  MemoryRun shown = Run({"candidates", "show", id});
  EXPECT_EQ(shown.out, id + "\trejected\tgotcha\nFix flaky CI\n\n\n\n  lesson\n");
}

TEST_F(MemoryCommandTest, CreateRefusals) {
  testutil::WriteFileOrDie(TempDir() / "notes.txt", "from the file");
  const std::string notes = (TempDir() / "notes.txt").string();
  const std::vector<std::string> base = {"candidates", "create", "--trace",
                                         "session:claude_code:s1"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"candidates", "create", "--kind", "gotcha"}, "Error: required flag(s) \"trace\" not set\n"},
      {{"candidates", "create", "--trace", " "}, "Error: --trace is required\n"},
      {with({"--title", "t", "--body", "b"}),
       "Error: --kind is required (want one of workflow, correction, debugging_pattern, gotcha, "
       "convention)\n"},
      {with({"--kind", "recipe", "--title", "t", "--body", "b"}),
       "Error: unknown memory kind \"recipe\" (want one of workflow, correction, "
       "debugging_pattern, gotcha, convention)\n"},
      {with({"--kind", "gotcha", "--body", "b"}), "Error: --title is required\n"},
      {with({"--kind", "gotcha", "--title", "t"}),
       "Error: a body is required; pass --body or --body-file\n"},
      {with({"--kind", "gotcha", "--title", "t", "--body", "x", "--body-file", notes}),
       "Error: use --body or --body-file, not both\n"},
      {with({"--kind", "gotcha", "--title", "t", "--body-file", notes + ".missing"}),
       "Error: read --body-file: open " + notes + ".missing: No such file or directory\n"},
      {{"candidates", "create", "--trace", "session:nope", "--kind", "gotcha", "--title", "t",
        "--body", "b"},
       "Error: trace not found: session:nope\n"},
      {{"candidates", "approve", "candidate_x", "--body", "x", "--body-file", notes},
       "Error: use --body or --body-file, not both\n"},
  };
  for (const Case& c : cases) {
    MemoryRun r = Run(c.args);
    EXPECT_FALSE(r.ok) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "memory.db")) << "nothing is written before the write step";

  MemoryRun blank_body = Run(with({"--kind", "gotcha", "--title", "t", "--body", "  ",
                                   "--body-file", notes, "--project", project_.string()}));
  ASSERT_TRUE(blank_body.ok) << blank_body.err;
  EXPECT_EQ(Sqlite3("SELECT json_extract(candidate_json, '$.body') FROM candidates"),
            "from the file\n");
}

TEST_F(MemoryCommandTest, ReviewAndWhatListAndShowPrint) {
  const std::string a = Create("first");
  MemoryRun approved = Run({"candidates", "approve", a, "--reason", "good"});
  ASSERT_TRUE(approved.ok) << approved.err;
  const std::string project_id = DirProjectID(project_);
  const std::string memory_a = learning::MemoryID(project_id, a, "gotcha", "first");
  EXPECT_EQ(approved.out, "Approved " + a + " as memory " + memory_a + "\n");
  MemoryRun twice = Run({"candidates", "approve", a});
  EXPECT_EQ(twice.err, "Error: candidate " + a + " is approved, not candidate\n");

  MemoryRun shown = Run({"show", memory_a});
  EXPECT_EQ(shown.out, memory_a +
                           "\tgotcha\nfirst\nApplies When a future agent in this project hits a "
                           "similar workflow, regardless of harness.\n\nlesson\n\nTrace "
                           "session:claude_code:s1: Fix flaky CI\n");

  const std::string b = Create("second");
  MemoryRun json_approval = Run({"candidates", "approve", b, "--json", "--title", "Second"});
  ASSERT_TRUE(json_approval.ok) << json_approval.err;
  EXPECT_EQ(json_approval.out.substr(0, 14), "{\"candidate\":{");
  EXPECT_NE(json_approval.out.find("},\"memory\":{"), std::string::npos);
  EXPECT_EQ(json_approval.out.find('\n'), json_approval.out.size() - 1);
  const std::string memory_b = learning::MemoryID(project_id, b, "gotcha", "Second");

  const std::string c = Create("third");
  EXPECT_EQ(Run({"candidates", "reject", c}).out, "Rejected " + c + "\n");

  // A memory of another project.
  fs::path other = TempDir() / "Other";
  fs::create_directories(other);
  MemoryRun foreign = Run({"candidates", "create", "--trace", "session:claude_code:s2", "--kind",
                           "workflow", "--title", "x", "--body", "y", "--project", other.string()});
  ASSERT_TRUE(foreign.ok) << foreign.err;
  const std::string f = foreign.out.substr(0, foreign.out.find('\t'));
  ASSERT_TRUE(Run({"candidates", "approve", f}).ok);
  const std::string memory_f = learning::MemoryID(DirProjectID(other), f, "workflow", "x");

  const std::string before = Sqlite3("SELECT id, state, updated_at FROM candidates ORDER BY id");
  struct Refusal {
    std::string replacement, err;
  } refusals[] = {
      {memory_f, "Error: replacement memory belongs to a different project\n"},
      {memory_a, "Error: replacement memory is this candidate's own memory\n"},
      {"", "Error: replacement memory id is required\n"},
  };
  for (const Refusal& r : refusals) {
    MemoryRun st = Run({"candidates", "supersede", a, "--replacement", r.replacement});
    EXPECT_EQ(st.err, r.err);
  }
  EXPECT_EQ(Sqlite3("SELECT id, state, updated_at FROM candidates ORDER BY id"), before);

  MemoryRun superseded = Run({"candidates", "supersede", a, "--replacement", memory_b});
  ASSERT_TRUE(superseded.ok) << superseded.err;
  EXPECT_EQ(superseded.out, "Superseded " + a + " with " + memory_b + "\n");
  EXPECT_EQ(Run({"show", memory_a}).err, "Error: memory " + memory_a + " was superseded by " +
                                             memory_b + ": run wispen memory show " + memory_b +
                                             "\n");
  MemoryRun list = Run({"list", "--project", project_.string()});
  EXPECT_EQ(list.out, memory_b + "\tgotcha\tSecond\n");
  MemoryRun states = Run({"candidates", "list", "--project", project_.string()});
  std::string got;
  for (const std::string& id : {a, b, c}) {
    size_t at = states.out.find(id + "\t");
    ASSERT_NE(at, std::string::npos) << id;
    got += states.out.substr(at + id.size() + 1,
                             states.out.find('\t', at + id.size() + 1) - at - id.size() - 1) +
           " ";
  }
  EXPECT_EQ(got, "superseded approved rejected ");
}

TEST(ParseMemoryTime, BlankValidAndBad) {
  auto blank = parseMemoryTime("since", "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  auto valid = parseMemoryTime("until", "2025-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(valid && *valid);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>((*valid)->time_since_epoch()).count(),
      1735783445500);
  for (const char* bad : {"2025-01-01", " 2025-01-02T03:04:05Z "}) {
    auto r = parseMemoryTime("since", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "since must be RFC3339: parsing time " + textquote::Quote(bad) +
                                       ": not an RFC 3339 timestamp");
  }
}

// The store is owner-only for an ordinary user too: made by that user with
// modes 0700 and 0600 whatever the umask, and closed to every other user.
TEST_F(MemoryCommandTest, OrdinaryUserStoreIsOwnerOnly) {
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  fs::path home = TempDir() / "nobody";
  fs::create_directories(home / "logs");
  testutil::WriteFileOrDie(home / "logs" / "runtime.jsonl", testutil::ReadFileOrDie(log_));
  fs::permissions(TempDir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(TempDir().parent_path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((home / "logs").c_str(), 65534, 65534), 0);
  auto as_nobody = [&](const std::string& args) {
    std::string line = "cd '" + home.string() + "' && umask 0 && HOME='" + home.string() +
                       "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + wispen +
                       "' memory " + args + " >'" + (home / "out").string() + "' 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(as_nobody("candidates create --trace session:claude_code:s1 --kind gotcha --title t "
                      "--body b --project . --log-path '" +
                      (home / "logs" / "runtime.jsonl").string() + "'"),
            0)
      << testutil::ReadFileOrDie(home / "out");
  struct stat st {};
  ASSERT_EQ(::stat((home / "memory.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // root's store beside the fixture log is 0600: nobody cannot open it.
  ASSERT_TRUE(Run({"candidates", "reject", "x"}).err.find("candidate not found") !=
              std::string::npos);
  EXPECT_EQ(as_nobody("list --log-path '" + log_.string() + "'"), 1);
  EXPECT_NE(testutil::ReadFileOrDie(home / "out").find("sqlite open: unable to open database file"),
            std::string::npos)
      << testutil::ReadFileOrDie(home / "out");
}

// The built executable prints "Error: " lines with status 1, and leaves a
// store of a newer schema exactly as it found it, for every command.
TEST_F(MemoryCommandTest, NewerSchemaThroughTheExecutable) {
  fs::create_directories(dir_);
  Sqlite3("PRAGMA user_version = 2; CREATE TABLE t (x)");
  const std::string bytes = testutil::ReadFileOrDie(dir_ / "memory.db");
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  for (const char* command :
       {"list", "show m", "candidates list", "candidates show c", "candidates approve c",
        "candidates reject c", "candidates supersede c --replacement m",
        "candidates create --trace session:claude_code:s1 --kind gotcha --title t --body b"}) {
    fs::path err = TempDir() / "err";
    std::string line = "'" + wispen + "' memory " + command + " --log-path '" + log_.string() +
                       "' --project '" + project_.string() + "' >/dev/null 2>'" + err.string() +
                       "' </dev/null";
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command;
    EXPECT_EQ(testutil::ReadFileOrDie(err),
              "Error: memory store schema 2 is newer than this wispen supports (1)\n")
        << command;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(dir_ / "memory.db"), bytes);
}

}  // namespace
}  // namespace wispen::cmd
