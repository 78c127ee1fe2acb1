// The `memory evaluations` and `memory skills` commands over a fixture
// runtime log, with a loopback evaluator that answers scripted statuses and
// bodies and records every request.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/memory/memory.h"
#include "internal/intelapi/fake_intel.h"
#include "internal/learning/evaluate.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

struct EvalRun {
  std::string out, err;
  bool ok = false;
};

std::string EvalLogLine(int n, const std::string& session, const std::string& action,
                        const std::string& extra = "") {
  return fmt::format(
      R"({{"timestamp":"2026-01-05T10:{:02}:{:02}Z","event":{{"action":"{}","id":"{}-e{}"}},)"
      R"("harness":{{"name":"claude_code"}},"session":{{"id":"{}"}}{}}})",
      n / 60, n % 60, action, session, n, session, extra) +
         "\n";
}

std::string PathProjectID(const fs::path& dir) {
  std::string key = dir.string();
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return "sha256:" + crypto::Sha256Hex(key);
}

const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> keys) {
  static const json::Value null;
  const json::Value* cur = &v;
  for (std::string_view k : keys) {
    cur = cur->is_object() ? cur->Find(k) : nullptr;
    if (cur == nullptr) return null;
  }
  return *cur;
}

class MemoryEvalTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    dir_ = TempDir() / "base";
    log_ = dir_ / "logs" / "runtime.jsonl";
    project_ = TempDir() / "P";
    fs::create_directories(project_);
    std::string lines = EvalLogLine(0, "s1", "session.started") +
                        EvalLogLine(1, "s1", "prompt.submitted", R"(,"prompt":{"text":"Fix flaky CI"})");
    for (int i = 0; i < 81; ++i) lines += EvalLogLine(100 + i, "s3", "prompt.submitted");
    lines += EvalLogLine(300, "s2", "session.started");
    testutil::WriteFileOrDie(log_, lines);
    SetEnv("RORODUZE_API_KEY", "k1");
  }

  EvalRun Run(std::vector<std::string> args) {
    auto memory = NewMemoryCommand();
    cli::StringWriter out, err;
    memory->SetOut(&out);
    memory->SetErr(&err);
    args.push_back("--log-path");
    args.push_back(log_.string());
    EvalRun r;
    r.ok = bool(memory->Execute(args));
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  std::string Endpoint() const { return fake_.Base() + "/v1/systemone"; }
  EvalRun Evaluate(const std::string& trace, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"evaluations", "run", "--project", project_.string(),
                                     "--jev-endpoint", Endpoint()};
    if (!trace.empty()) {
      args.push_back("--trace");
      args.push_back(trace);
    }
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  json::Value Shown(const std::string& id) {
    EvalRun r = Run({"evaluations", "show", id, "--json"});
    EXPECT_TRUE(r.ok) << r.err;
    auto v = json::Parse(r.out);
    return v ? *v : json::Value();
  }
  std::string ExpectedID(const std::string& trace) const {
    std::string joined = PathProjectID(project_) + '\0' + trace + '\0' + learning::RubricHash();
    return "eval_" + crypto::Sha256Hex(joined).substr(0, 32);
  }

  fs::path dir_, log_, project_;
  intelapi::FakeIntel fake_;
};

constexpr std::string_view kAnswer =
    R"({"model":"jev-x","answers":{"task_success":{"noul":0.9,"probability":0.1},"bogus":{"noul":1}},"usage":{"cost_usd":0.002},"cost_estimate_usd":0.001})";

TEST_F(MemoryEvalTest, RunOneTrace) {
  fake_.Answer(200, std::string(kAnswer));
  EvalRun r = Evaluate("session:claude_code:s1", {"--json"});
  ASSERT_TRUE(r.ok) << r.err;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(At(*v, {"store_path"}).text(), (dir_ / "memory.db").string());
  EXPECT_EQ(At(*v, {"trace_count"}).AsInt64(), 1);
  EXPECT_EQ(At(*v, {"project", "path"}).text(), project_.string());
  EXPECT_EQ(v->Find("candidates"), nullptr);
  ASSERT_EQ(At(*v, {"evaluations"}).items().size(), 1u);
  const json::Value& e = At(*v, {"evaluations"}).items()[0];
  const std::string id = ExpectedID("session:claude_code:s1");
  EXPECT_EQ(At(e, {"id"}).text(), id);
  EXPECT_EQ(At(e, {"status"}).text(), "completed");
  EXPECT_EQ(At(e, {"evaluator"}).text(), "jev:" + Endpoint());
  EXPECT_EQ(At(e, {"evaluator_model"}).text(), "jev-x");
  EXPECT_EQ(At(e, {"rubric_hash"}).text(),
            "sha256:c5994abb2076e677728ad5380ae738d0370eb9a6c2f6ac882814fe97dc436d97");
  std::vector<double> probabilities;
  for (const auto& q : At(e, {"questions"}).items()) {
    probabilities.push_back(*At(q, {"probability"}).AsDouble());
  }
  EXPECT_EQ(probabilities, (std::vector<double>{0.9, 0, 0}));
  EXPECT_DOUBLE_EQ(*At(e, {"score"}).AsDouble(), 0.3);
  EXPECT_DOUBLE_EQ(*At(e, {"cost_estimate_usd"}).AsDouble(), 0.001);
  EXPECT_EQ(r.out.find("k1\""), std::string::npos);

  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer k1");
  auto body = json::Parse(seen[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(At(*body, {"model"}).text(), "jev-latest");
  ASSERT_EQ(At(*body, {"questions"}).members().size(), 3u);
  const json::Value& q = At(*body, {"questions", "task_success"});
  EXPECT_EQ(At(q, {"type"}).text(), "noul");
  EXPECT_EQ(At(q, {"instructions"}).text(),
            "Did the trace complete the user's engineering task successfully?");
  EXPECT_EQ(At(q, {"criteria", "true"}).text(), "The trace satisfies this criterion.");
  EXPECT_EQ(At(q, {"criteria", "false"}).text(), "The trace does not satisfy this criterion.");
  EXPECT_EQ(At(*body, {"state", "trace", "trace_id"}).text(), "session:claude_code:s1");

  EvalRun text = Evaluate("session:claude_code:s1");
  ASSERT_TRUE(text.ok) << text.err;
  EXPECT_EQ(text.out, "Evaluated 1 trace(s); wrote results to " + (dir_ / "memory.db").string() +
                          "\n" + id + "\tsession:claude_code:s1\t0.30\tcompleted\nNot promoted: " +
                          id + " (score 0.30 is below 0.60)\n");

  // The 81-event trace is cut around a marker.
  ASSERT_TRUE(Evaluate("session:claude_code:s3").ok);
  seen = fake_.Requests();
  auto long_body = json::Parse(seen.back().body);
  ASSERT_TRUE(long_body);
  const auto& events = At(*long_body, {"state", "trace", "events"}).items();
  ASSERT_EQ(events.size(), 81u);
  EXPECT_EQ(At(events[40], {"summary"}).text(), "1 events omitted from the middle of this trace");
  EXPECT_EQ(At(events[40], {"type"}).text(), "omitted");

  EvalRun listed = Run({"evaluations", "list", "--project", project_.string()});
  ASSERT_TRUE(listed.ok) << listed.err;
  EXPECT_NE(listed.out.find(id + "\tsession:claude_code:s1\tcompleted\t0.30\t"), std::string::npos)
      << listed.out;
  EvalRun one = Run({"evaluations", "show", id});
  ASSERT_TRUE(one.ok) << one.err;
  EXPECT_EQ(one.out, id +
                         "\tsession:claude_code:s1\tcompleted\t0.30\ntask_success\t0.90\t0.00\t\n"
                         "reusable_correction\t0.00\t0.00\t\nevidence_supported\t0.00\t0.00\t\n");
}

TEST_F(MemoryEvalTest, KeyAndModelSources) {
  fake_.Answer(200, std::string(kAnswer));
  struct Case {
    std::vector<std::string> flags;
    std::string rorod, wispen_key, auth;
  } cases[] = {
      {{"--jev-api-key", "flag"}, "env1", "env2", "Bearer flag"},
      {{"--jev-api-key", "  "}, "env1", "env2", "Bearer env1"},
      {{}, " ", "env2", "Bearer env2"},
      {{}, "", "", ""},
  };
  for (const Case& c : cases) {
    SetEnv("RORODUZE_API_KEY", c.rorod);
    SetEnv("WISPEN_JEV_API_KEY", c.wispen_key);
    ASSERT_TRUE(Evaluate("session:claude_code:s1", c.flags).ok);
    EXPECT_EQ(fake_.Requests().back().authorization, c.auth);
  }
  // SubQ reads only its own settings.
  SetEnv("SUBQ_API_KEY", "sq");
  SetEnv("WISPEN_SUBQ_MODEL", "subq-pinned");
  EvalRun r = Run({"evaluations", "run", "--trace", "session:claude_code:s1", "--project",
                   project_.string(), "--evaluator", "subq", "--subq-endpoint", Endpoint(),
                   "--jev-api-key", "never"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(fake_.Requests().back().authorization, "Bearer sq");
  auto body = json::Parse(fake_.Requests().back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ(At(*body, {"model"}).text(), "subq-pinned");
}

TEST_F(MemoryEvalTest, Failures) {
  const std::string id = ExpectedID("session:claude_code:s1");
  fake_.Answer(401, "bad key\n");
  EvalRun r = Evaluate("session:claude_code:s1");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Jev endpoint returned 401 Unauthorized: bad key\n");
  json::Value stored = Shown(id);
  EXPECT_EQ(At(stored, {"status"}).text(), "failed");
  EXPECT_EQ(At(stored, {"error"}).text(), "Jev endpoint returned 401 Unauthorized: bad key");

  fake_.Answer(200, std::string(kAnswer));
  ASSERT_TRUE(Evaluate("session:claude_code:s1").ok);
  EXPECT_EQ(At(Shown(id), {"status"}).text(), "completed");
  fake_.Answer(500, "oops");
  EXPECT_FALSE(Evaluate("session:claude_code:s1").ok);
  EXPECT_EQ(At(Shown(id), {"status"}).text(), "completed");

  // A body quoting the key is stored and printed without it; a redirect is
  // not followed.
  SetEnv("RORODUZE_API_KEY", "sekrit-key-1");
  fake_.Answer(403, "key sekrit-key-1 is revoked");
  r = Evaluate("session:claude_code:s2");
  EXPECT_EQ(r.err, "Error: Jev endpoint returned 403 Forbidden: key [REDACTED] is revoked\n");
  EXPECT_EQ(At(Shown(ExpectedID("session:claude_code:s2")), {"error"}).text(),
            "Jev endpoint returned 403 Forbidden: key [REDACTED] is revoked");
  fake_.Answer(302, "", {{"Location", "/v1/other"}});
  r = Evaluate("session:claude_code:s2");
  EXPECT_EQ(r.err, "Error: Jev endpoint returned 302 Found: \n");
  const size_t sent = fake_.Requests().size();
  EXPECT_EQ(fake_.Requests().back().target, "/v1/systemone");

  // Plain http off loopback is refused before anything is sent.
  r = Run({"evaluations", "run", "--trace", "session:claude_code:s2", "--project",
           project_.string(), "--jev-endpoint", "http://192.0.2.1/v1/systemone"});
  EXPECT_EQ(r.err,
            "Error: Jev endpoint \"http://192.0.2.1/v1/systemone\" must use https (plain http is "
            "allowed only for loopback hosts)\n");
  EXPECT_EQ(fake_.Requests().size(), sent);
}

TEST_F(MemoryEvalTest, StopsAtTheFirstFailure) {
  int calls = 0;
  fake_.SetHandler([&](const http::Incoming&, http::Answer& out) {
    ++calls;
    out.status = calls == 2 ? 502 : 200;
    out.body = calls == 2 ? "down" : R"({"answers":{"task_success":{"probability":0.5}},"score":0.6})";
  });
  EvalRun r = Evaluate("", {"--limit", "3"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Jev endpoint returned 502 Bad Gateway: down\n");
  EXPECT_EQ(fake_.Requests().size(), 2u);
  EvalRun listed = Run({"evaluations", "list", "--project", project_.string(), "--json"});
  auto v = json::Parse(listed.out);
  ASSERT_TRUE(v) << listed.out;
  ASSERT_EQ(v->items().size(), 2u);
  std::vector<std::string> statuses;
  for (const auto& e : v->items()) statuses.push_back(At(e, {"status"}).text());
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "failed"}));
  // The first trace's candidate stays stored.
  EvalRun candidates = Run({"candidates", "list", "--project", project_.string(), "--json"});
  auto c = json::Parse(candidates.out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->items().size(), 1u);
}

TEST_F(MemoryEvalTest, Promotion) {
  fake_.Answer(200, R"({"answers":{"task_success":{"probability":0.5}},"score":0.6})");
  const std::string id = ExpectedID("session:claude_code:s1");
  for (int run = 0; run < 2; ++run) {
    EvalRun r = Evaluate("session:claude_code:s1", {"--json"});
    ASSERT_TRUE(r.ok) << r.err;
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v);
    ASSERT_EQ(At(*v, {"candidates"}).items().size(), 1u);
    const json::Value& c = At(*v, {"candidates"}).items()[0];
    EXPECT_EQ(At(c, {"source_evaluation_id"}).text(), id);
    const std::string body = At(c, {"body"}).text();
    EXPECT_TRUE(body.starts_with("Wispen trace flagged for review by evaluation scores.")) << body;
    EXPECT_TRUE(body.ends_with("Evaluation signals:\n- task_success: 0.50\n- reusable_correction: "
                               "0.00\n- evidence_supported: 0.00"))
        << body;
  }
  auto listed = json::Parse(Run({"candidates", "list", "--project", project_.string(), "--json"}).out);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->items().size(), 1u);
}

TEST_F(MemoryEvalTest, DryRunsAndFlags) {
  const fs::path real_log = log_;
  log_ = TempDir() / "absent" / "logs" / "runtime.jsonl";
  EvalRun r = Evaluate("", {"--dry-run"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Selected 0 trace(s); estimated Jev calls: 0; estimated cost: $0.00000\n");
  log_ = real_log;

  r = Evaluate("", {"--dry-run", "--evaluator", " SubQ ", "--cost-per-trace", "0"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.out.starts_with("Selected 3 trace(s); estimated SubQ calls: 3; estimated cost: "
                                "$0.00000\n"))
      << r.out;
  EXPECT_NE(r.out.find("session:claude_code:s1\tFix flaky CI\t" + project_.string() + "\t$0.00035\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "memory.db"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--evaluator", "foo"}, "Error: unknown evaluator \"foo\" (want one of jev, subq)\n"},
      {{"--since", "2025-01-01", "--evaluator", "foo"}, "Error: since must be RFC3339: "},
      {{"--until", " 2025-01-01T00:00:00Z "}, "Error: until must be RFC3339: "},
      {{"--trace", "session:nope"}, "Error: trace not found: session:nope\n"},
  };
  for (const Case& c : cases) {
    r = Evaluate("", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }

  // The store sits beside the log's "logs" folder, but only that exact name.
  for (const char* folder : {"logs", "Logs"}) {
    log_ = TempDir() / "d" / folder / "runtime.jsonl";
    r = Evaluate("", {"--dry-run", "--json"});
    ASSERT_TRUE(r.ok) << r.err;
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v);
    EXPECT_EQ(At(*v, {"store_path"}).text(),
              (std::string_view(folder) == "logs" ? TempDir() / "d" / "memory.db"
                                : TempDir() / "d" / "Logs" / "memory.db")
                  .string());
    EXPECT_EQ(v->Find("previews"), nullptr);
  }
}

class MemorySkillsCommandTest : public MemoryEvalTest {
 protected:
  // A hand-written lesson, approved; returns its candidate and memory ids.
  std::pair<std::string, std::string> Lesson(const std::string& title, const std::string& trace) {
    EvalRun c = Run({"candidates", "create", "--trace", trace, "--kind", "gotcha", "--title", title,
                     "--body", "lesson " + title, "--project", project_.string()});
    EXPECT_TRUE(c.ok) << c.err;
    std::string candidate = c.out.substr(0, c.out.find('\t'));
    EvalRun a = Run({"candidates", "approve", candidate});
    EXPECT_TRUE(a.ok) << a.err;
    return {candidate, a.out.substr(a.out.rfind(' ') + 1, a.out.size() - a.out.rfind(' ') - 2)};
  }
  EvalRun List() { return Run({"skills", "list", "--project", project_.string()}); }
};

TEST_F(MemorySkillsCommandTest, InstallAndList) {
  EXPECT_EQ(List().out, "No Wispen memory skills installed in " + project_.string() + "\n");
  auto [candidate, memory] = Lesson("Fix flaky CI", "session:claude_code:s1");
  const fs::path file = project_ / ".agents/skills/wispen-fix-flaky-ci/SKILL.md";

  EvalRun preview = Run({"skills", "preview", candidate});
  ASSERT_TRUE(preview.ok) << preview.err;
  EXPECT_FALSE(fs::exists(file));
  EvalRun r = Run({"skills", "install", candidate, "--project", project_.string()});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "Installed " + file.string() + "\n");
  EXPECT_EQ(testutil::ReadFileOrDie(file), preview.out);
  r = Run({"skills", "install", candidate, "--project", project_.string()});
  EXPECT_EQ(r.err, "Error: skill already exists: " + file.string() + " (use --force to overwrite)\n");

  const std::string current = "current\t" + memory + "\t.agents/skills/wispen-fix-flaky-ci/SKILL.md\n";
  EXPECT_EQ(List().out, current);
  const std::string text = testutil::ReadFileOrDie(file);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  testutil::WriteFileOrDie(file, crlf);
  EXPECT_EQ(List().out, current);

  std::string changed = text;
  changed[changed.size() - 2] ^= 1;
  testutil::WriteFileOrDie(file, changed);
  const std::string again = "wispen memory skills install " + candidate + " --project " +
                            project_.string() + " --log-path " + log_.string() + " --force";
  EXPECT_EQ(List().out, "stale\t" + memory + "\t.agents/skills/wispen-fix-flaky-ci/SKILL.md\n" +
                            "  reinstall: " + again + "\n");
  EvalRun system = Run({"skills", "list", "--project", project_.string(), "--system"});
  EXPECT_NE(system.out.find(" --project " + project_.string() + " --system --log-path "),
            std::string::npos)
      << system.out;

  fs::rename(file.parent_path(), project_ / ".agents/skills/old-name");
  EXPECT_EQ(List().out, "stale\t" + memory + "\t.agents/skills/old-name/SKILL.md\n" +
                            "  skills install writes this memory to .agents/skills/wispen-fix-flaky-ci, "
                            "not .agents/skills/old-name: remove .agents/skills/old-name, then run: " +
                            again + "\n");

  EvalRun json_list = Run({"skills", "list", "--project", project_.string(), "--json"});
  auto v = json::Parse(json_list.out);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items().size(), 1u);
  EXPECT_EQ(At(v->items()[0], {"expected_slug"}).text(), "wispen-fix-flaky-ci");
}

TEST_F(MemorySkillsCommandTest, SupersededAndMissing) {
  auto [a, memory_a] = Lesson("First lesson", "session:claude_code:s1");
  auto [b, memory_b] = Lesson("Second lesson", "session:claude_code:s2");
  ASSERT_TRUE(Run({"skills", "install", a, "--project", project_.string()}).ok);
  EvalRun s = Run({"candidates", "supersede", a, "--replacement", memory_b});
  ASSERT_TRUE(s.ok) << s.err;
  const std::string again = "wispen memory skills install " + b + " --project " +
                            project_.string() + " --log-path " + log_.string() + " --force";
  EXPECT_EQ(List().out, "superseded\t" + memory_a + "\t.agents/skills/wispen-first-lesson/SKILL.md\n" +
                            "  superseded by " + memory_b + "; run: " + again +
                            ", then remove .agents/skills/wispen-first-lesson\n");
  EvalRun refused = Run({"skills", "install", a, "--project", project_.string()});
  EXPECT_EQ(refused.err, "Error: candidate " + a + " is not approved\n");

  // A skill whose memory this store does not have.
  testutil::WriteFileOrDie(project_ / ".agents/skills/teammate/SKILL.md",
                           "---\nmetadata:\n  wispen_memory_id: mem_elsewhere\n---\n");
  EvalRun l = List();
  EXPECT_NE(l.out.find("missing\tmem_elsewhere\t.agents/skills/teammate/SKILL.md\n  not in this "
                       "machine's memory store\n"),
            std::string::npos)
      << l.out;
}

TEST_F(MemorySkillsCommandTest, RefusesSymbolicLinks) {
  auto [candidate, memory] = Lesson("Fix flaky CI", "session:claude_code:s1");
  const fs::path outside = TempDir() / "outside";
  fs::create_directories(outside);
  testutil::WriteFileOrDie(outside / "victim", "mine\n");
  fs::create_directories(project_ / ".agents/skills/wispen-fix-flaky-ci");
  fs::create_symlink(outside / "victim", project_ / ".agents/skills/wispen-fix-flaky-ci/SKILL.md");
  EvalRun r = Run({"skills", "install", candidate, "--project", project_.string(), "--force"});
  EXPECT_EQ(r.err, "Error: refusing to write a skill through a symbolic link: " +
                       (project_ / ".agents/skills/wispen-fix-flaky-ci/SKILL.md").string() + "\n");
  fs::remove_all(project_ / ".agents");
  fs::create_directory_symlink(outside, project_ / ".agents");
  r = Run({"skills", "install", candidate, "--project", project_.string()});
  EXPECT_EQ(r.err, "Error: refusing to write a skill through a symbolic link: " +
                       (project_ / ".agents").string() + "\n");
  EXPECT_EQ(testutil::ReadFileOrDie(outside / "victim"), "mine\n");
  EXPECT_FALSE(fs::exists(outside / "skills"));
}

}  // namespace
}  // namespace wispen::cmd
