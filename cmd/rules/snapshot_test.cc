#include <gtest/gtest.h>

#include <fstream>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/config/config.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

std::string RuleText(const std::string& id, const std::string& match) {
  return "id: " + id +
         "\nversion: 1\ntitle: T\nseverity: high\nstatus: experimental\nposture: detect\nmatch: '" +
         match +
         "'\nemit: {reason: r}\ntests:\n"
         "  - name: one\n    verdict: match\n    events:\n"
         "    - {event: {action: command.executed}, command: {command: rm -rf /}}\n"
         "    - {event: {action: command.executed}, command: {command: ls}, sequence: 2}\n"
         "    - {event: {action: command.executed}, command: {command: ls}, sequence: 3}\n"
         "    - {event: {action: command.executed}, command: {command: ls}, sequence: 4}\n";
}

class RulesSnapshotCommandTest : public testutil::TempHomeTest {
 protected:
  struct Run {
    std::string out, err;
    Status status;
  };
  Run Rules(const std::vector<std::string>& args) {
    cli::Command root("wispen");
    root.silence_errors = true;
    root.silence_usage = true;
    auto& group = root.AddCommand(std::make_unique<cli::Command>("rules"));
    AddRulesStoreCommands(group);
    cli::StringWriter out, err;
    root.SetOut(&out);
    root.SetErr(&err);
    std::vector<std::string> full{"rules"};
    full.insert(full.end(), args.begin(), args.end());
    Status st = root.Execute(full);
    return {out.str(), err.str(), st};
  }
  void Put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST_F(RulesSnapshotCommandTest, SnapshotThenDiff) {
  fs::path work = TempDir() / "w";
  Put(work / "rules" / "a.rule.yaml", RuleText("aa", "e.command.command.contains(\"rm\")"));
  Put(work / "after" / "a.rule.yaml", RuleText("aa", "true"));
  fs::current_path(work);

  auto snap = Rules({"snapshot"});  // ./rules by default
  ASSERT_TRUE(snap.status) << snap.status.error().Message();
  EXPECT_TRUE(
      snap.out.starts_with("{\n \"format\": 2,\n \"matchers\": [\n  \"aa\"\n ],\n \"events\": [\n"))
      << snap.out;
  Put(work / "before.json", snap.out);

  auto diff = Rules({"diff", "rules", "after"});
  ASSERT_TRUE(diff.status) << diff.status.error().Message();
  EXPECT_EQ(diff.out,
            "aa: +3 -0\n  + command.executed ls (3 events)\n\n1 rule(s) or step(s) changed over 4 "
            "event(s)\n");

  auto from_file = Rules({"diff", "--summary", "before.json", "after", "--exit-code"});
  ASSERT_FALSE(from_file.status);
  EXPECT_EQ(from_file.status.error().Message(), "1 rule(s) or step(s) changed");
  EXPECT_EQ(from_file.out, "aa: +3 -0\n\n1 rule(s) or step(s) changed over 4 event(s)\n");

  auto same = Rules({"diff", "--exit-code", "--json", "before.json", "rules"});
  ASSERT_TRUE(same.status) << same.status.error().Message();
  EXPECT_EQ(same.out,
            "{\n \"Compared\": 4,\n \"OnlyBefore\": 0,\n \"OnlyAfter\": 0,\n \"Sequences\": 0,\n"
            " \"SequencesOnlyBefore\": 0,\n \"SequencesOnlyAfter\": 0,\n \"Changes\": null\n}\n");
}

// Over a log, a snapshot of one pack against another lists exactly the
// verdicts that changed: the unchanged rule and the events both sides agree
// on stay out.
TEST_F(RulesSnapshotCommandTest, DiffOverALogListsOnlyTheChangedVerdicts) {
  fs::path work = TempDir() / "w";
  Put(work / "old" / "a.rule.yaml", RuleText("aa", "e.command.command == \"whoami\""));
  Put(work / "old" / "b.rule.yaml", RuleText("bb", "e.command.command.startsWith(\"curl\")"));
  Put(work / "new" / "a.rule.yaml", RuleText("aa", "e.command.command == \"whoami\""));
  Put(work / "new" / "b.rule.yaml",
      RuleText("bb", "e.command.command.startsWith(\"wget\") || e.command.command == \"rm -rf /\""));
  auto cmd = [](const std::string& line) {
    return "{\"event\":{\"action\":\"command.executed\"},\"command\":{\"command\":\"" + line +
           "\"}}\n";
  };
  Put(work / "log.jsonl", cmd("whoami") + cmd("curl x") + cmd("wget y") + cmd("ls"));
  fs::current_path(work);

  auto snap = Rules({"snapshot", "old", "--log-path", "log.jsonl"});
  ASSERT_TRUE(snap.status) << snap.status.error().Message();
  Put(work / "old.json", snap.out);
  for (const auto& before : {std::string("old"), std::string("old.json")}) {
    SCOPED_TRACE(before);
    auto diff = Rules({"diff", before, "new", "--log-path", "log.jsonl"});
    ASSERT_TRUE(diff.status) << diff.status.error().Message();
    EXPECT_EQ(diff.out,
              "bb: +2 -1\n  + command.executed rm -rf /\n  + command.executed wget y\n"
              "  - command.executed curl x\n\n1 rule(s) or step(s) changed over 8 event(s)\n");
    auto fails = Rules({"diff", "--exit-code", before, "new", "--log-path", "log.jsonl"});
    ASSERT_FALSE(fails.status);
    EXPECT_EQ(fails.status.error().Message(), "1 rule(s) or step(s) changed");
    EXPECT_EQ(fails.out, diff.out);
  }
  auto same = Rules({"diff", "--exit-code", "old.json", "old", "--log-path", "log.jsonl"});
  ASSERT_TRUE(same.status) << same.status.error().Message();
}

TEST_F(RulesSnapshotCommandTest, SidesAndErrors) {
  fs::path work = TempDir() / "w";
  Put(work / "p" / "a.rule.yaml", RuleText("aa", "true"));
  Put(work / "SNAP.JSON", "{\"format\": 2}");
  Put(work / "bad.json", "[1, 2");
  fs::current_path(work);
  auto upper = Rules({"diff", "SNAP.JSON", "p"});
  ASSERT_FALSE(upper.status);  // loaded as a rule file, which it is not
  EXPECT_TRUE(upper.status.error().Message().starts_with("SNAP.JSON: "))
      << upper.status.error().Message();
  auto bad = Rules({"diff", "bad.json", "p"});
  ASSERT_FALSE(bad.status);
  EXPECT_TRUE(bad.status.error().Message().starts_with(
      "bad.json: not a snapshot written by `wispen rules snapshot`: "));
  EXPECT_FALSE(Rules({"diff", "p"}).status);
  EXPECT_FALSE(Rules({"diff", "p", "p", "p"}).status);
  auto missing_log = Rules({"diff", "p", "p", "--log-path", " nowhere/x.jsonl "});
  EXPECT_TRUE(missing_log.status);  // a missing log reads as empty
  auto empty = Rules({"snapshot", "empty-dir"});
  ASSERT_FALSE(empty.status);
  fs::create_directories(work / "empty-dir");
  empty = Rules({"snapshot", "empty-dir"});
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.status.error().Message(), "no rule files (*.rule.yaml) found in empty-dir");
  EXPECT_TRUE(empty.out.empty());
}

TEST_F(RulesSnapshotCommandTest, LogEventsAreAskedAbout) {
  fs::path work = TempDir() / "w";
  Put(work / "p" / "a.rule.yaml", RuleText("aa", "e.command.command == \"whoami\""));
  Put(work / "log.jsonl",
      "{\"event\":{\"action\":\"command.executed\"},\"command\":{\"command\":\"whoami\"}}\n");
  fs::current_path(work);
  auto snap = Rules({"snapshot", "p", "--log-path", "log.jsonl"});
  ASSERT_TRUE(snap.status) << snap.status.error().Message();
  EXPECT_NE(snap.out.find("\"label\": \"command.executed whoami\",\n   \"matches\": [\n    \"aa\""),
            std::string::npos)
      << snap.out;
}

}  // namespace
}  // namespace wispen::cmd

namespace wispen::cmd {
namespace {

TEST_F(RulesSnapshotCommandTest, CandidatesNeedACatalog) {
  fs::path work = TempDir() / "w";
  Put(work / "p" / "a.rule.yaml", RuleText("aa", "true"));
  auto got = Rules(
      {"candidates", "--rules", work.string() + "/p", "--log-path", "/nonexistent/dir/x.jsonl"});
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().Message(), "the active rules ship no catalog");
  EXPECT_TRUE(got.out.empty());
  EXPECT_FALSE(Rules({"candidates", "extra"}).status);
}

// A pack whose catalog knows SSH private keys.
void PutKeysPack(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "keys.catalog.yaml", std::ios::binary)
      << "catalog: keys\nversion: 1\nspec: threat-rules/v2.0\ndescription: d\n"
         "predicates: {path: key_path}\n"
         "kinds: [{id: ssh, title: SSH keys}]\n"
         "stores:\n"
         "  - id: ssh-private-key\n    title: SSH private key\n    kind: ssh\n    tier: likely\n"
         "    match: ['id_{rsa,ed25519}']\n    examples: [/home/u/.ssh/id_rsa]\n"
         "    counterexamples: [/home/u/.ssh/id_rsa.pub]\n";
  std::ofstream(dir / "a.rule.yaml", std::ios::binary)
      << "id: aa\nspec: threat-rules/v2.0\nversion: 1\ntitle: T\nseverity: high\n"
         "status: experimental\nposture: detect\nmatch: 'key_path(e.file.path)'\n"
         "emit: {reason: r}\ntests: [{name: t, verdict: no_match, events: [{}]}]\n";
}

TEST_F(RulesSnapshotCommandTest, CandidatesLeaveOutWhatACatalogKnows) {
  fs::path work = TempDir() / "w";
  PutKeysPack(work / "p");
  auto read = [](const std::string& path) {
    return "{\"event\":{\"action\":\"file.read\"},\"file\":{\"path\":\"" + path + "\"}}\n";
  };
  fs::path log = work / "log.jsonl";
  Put(log, read("/home/u/.ssh/id_rsa") + read("/srv/prod.tfvars") + read("/x/secrets_test.go"));
  auto got = Rules({"candidates", "--rules", (work / "p").string(), "--log-path", log.string()});
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.out, fmt::format("{:>4}  {:<32} {}\n", 1, "prod.tfvars", "/srv/prod.tfvars") +
                         "\n1 candidate(s) for keys among 3 file(s) read in " + log.string() +
                         "\n");
}

// Without --log-path (or with a blank one) candidates reads the log a scan
// of the same mode reads: the configured log, else the mode's default.
TEST_F(RulesSnapshotCommandTest, CandidatesReadTheLogAScanReads) {
  fs::path work = TempDir() / "w";
  PutKeysPack(work / "p");
  const std::string line =
      "{\"event\":{\"action\":\"file.read\"},\"file\":{\"path\":\"/srv/prod.tfvars\"}}\n";
  fs::path user_log = syncLogPath("", true);
  EXPECT_EQ(user_log, runtimelog::config::UserBaseDir() / "logs" / "runtime.jsonl");
  Put(user_log, line);
  auto summary = [](int n, const fs::path& log) {
    return fmt::format("{} candidate(s) for keys among {} file(s) read in {}\n", n, n,
                       log.string());
  };
  for (std::string flag : {"", "   "}) {
    SCOPED_TRACE("--log-path '" + flag + "'");
    auto got = Rules({"candidates", "--rules", (work / "p").string(), "--log-path", flag});
    ASSERT_TRUE(got.status) << got.status.error().Message();
    EXPECT_TRUE(got.out.ends_with(summary(1, user_log))) << got.out;
  }
  // The system mode's log: missing, so it reads as empty.
  auto sys_got = Rules({"candidates", "--system", "--rules", (work / "p").string()});
  ASSERT_TRUE(sys_got.status) << sys_got.status.error().Message();
  EXPECT_EQ(sys_got.out, summary(0, syncLogPath("", false)));
  EXPECT_EQ(syncLogPath("", false), runtimelog::config::SystemLogPath().string());

  // A configured log path wins over the default.
  fs::path configured = work / "configured.jsonl";
  Put(configured, line + line);
  testutil::Override guard{runtimelog::config::Load, [&](bool user) -> Result<runtimelog::config::Config> {
                             return runtimelog::config::Default(user, configured.string());
                           }};
  auto got = Rules({"candidates", "--rules", (work / "p").string()});
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_TRUE(got.out.ends_with(summary(1, configured))) << got.out;
}

}  // namespace
}  // namespace wispen::cmd
