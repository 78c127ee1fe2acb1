#include "internal/hookhandler/policy/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::policy {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class PolicyTest : public testutil::TempHomeTest {
 protected:
  // A provider script with the given body; it also saves its input.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = TempDir() / name;
    testutil::WriteFileOrDie(path, "#!/bin/sh\ncat > \"$0.in\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  contract::Request Req() {
    contract::Request r;
    r.phase = "pre-tool";
    r.platform = "claude";
    r.event = *json::Parse(R"({"event":{"action":"command.executed"}})");
    return r;
  }
};

TEST_F(PolicyTest, ProviderAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool answered;
    const char* decision;
    const char* reason;
  };
  const Case cases[] = {
      {"deny", R"(printf '{"decision":"deny","reason":"no rm","rule_id":"r7"}')", true, "deny",
       "no rm"},
      {"allow", R"(printf '{"decision":"allow"}')", true, "allow", ""},
      {"other", R"(printf '{"decision":"maybe"}')", true, "allow", ""},
      {"silent", "true", false, "allow", ""},
      {"text", "echo hello", false, "allow", ""},
      {"fails", R"(printf '{"decision":"deny"}'; exit 3)", false, "allow", ""},
      {"slow", "sleep 10; printf '{\"decision\":\"deny\"}'", false, "allow", ""},
  };
  for (const Case& c : cases) {
    const std::string script = Script(c.name, c.body);
    SetEnv("WISPEN_POLICY_PROVIDER", "  " + script + "  ");
    ASSERT_TRUE(Enabled());
    Answer a = EvaluateAnswered(Req());
    EXPECT_EQ(a.answered, c.answered) << c.name;
    EXPECT_EQ(a.response.decision, c.decision) << c.name;
    EXPECT_EQ(a.response.reason, c.reason) << c.name;
    // The request reached the provider whole.
    auto in = json::Parse(testutil::ReadFileOrDie(script + ".in"));
    ASSERT_TRUE(in.has_value()) << c.name;
    EXPECT_EQ(in->Find("version")->text(), "1");
    EXPECT_EQ(in->Find("phase")->text(), "pre-tool");
  }
  SetEnv("WISPEN_POLICY_PROVIDER", TempDir().string() + "/missing");
  EXPECT_FALSE(EvaluateAnswered(Req()).answered);
  SetEnv("WISPEN_POLICY_PROVIDER", " ");
  EXPECT_FALSE(Enabled());
  bool ran = false;
  testutil::Override guard{RunProvider,
                           [&](const std::string&, std::string_view, milliseconds)
                               -> Result<std::string> {
                             ran = true;
                             return std::string(R"({"decision":"deny"})");
                           }};
  EXPECT_FALSE(EvaluateAnswered(Req()).answered);
  EXPECT_FALSE(ran);
}

TEST_F(PolicyTest, ManyCandidatesShareTwentySeconds) {
  // Each question takes 9.5 s on the replaced clock: the third of three
  // starts with 1 s left and stays unasked.
  auto now = std::chrono::steady_clock::time_point{};
  testutil::Override clock{Now, [&] { return now; }};
  struct Case {
    const char* name;
    bool answers;
    bool denied;
    std::string reason;
  };
  const Case cases[] = {
      {"two of three answered", true, true, std::string(kSplitPatchReason)},
      {"none answered", false, false, ""},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::vector<milliseconds> limits;
    Asker ask = [&](const contract::Request&, milliseconds limit) {
      std::lock_guard lock(mu);
      limits.push_back(limit);
      now += milliseconds(9500);
      Answer a;
      a.response.decision = "allow";
      a.answered = c.answers;
      return a;
    };
    std::vector<contract::Request> three(3, Req());
    Evaluation e = EvaluateCandidates(three, ask, 1);
    EXPECT_EQ(e.deny.has_value(), c.denied) << c.name;
    if (e.deny) {
      EXPECT_EQ(e.deny->reason, c.reason) << c.name;
      EXPECT_FALSE(e.index.has_value());
    }
    ASSERT_EQ(limits.size(), 2u) << c.name;
    EXPECT_EQ(limits[0], kQuestionLimit);
  }
  // The first denied candidate in order decides, whatever the workers.
  now = {};
  std::vector<contract::Request> four(4, Req());
  for (size_t i = 0; i < four.size(); ++i) four[i].platform = std::to_string(i);
  Asker ask = [](const contract::Request& r, milliseconds) {
    Answer a;
    a.answered = true;
    a.response.decision = r.platform == "1" || r.platform == "3" ? "deny" : "allow";
    a.response.reason = r.platform;
    return a;
  };
  for (int workers : {1, 4}) {
    Evaluation e = EvaluateCandidates(four, ask, workers);
    ASSERT_TRUE(e.index.has_value());
    EXPECT_EQ(*e.index, 1u);
    EXPECT_EQ(e.deny->reason, "1");
  }
  EXPECT_GE(Workers(), 1);
  EXPECT_LE(Workers(), kMaxWorkers);
}

TEST(PolicyDenyTest, EachRuntimeGetsTheFormItObeys) {
  struct Case {
    const char* platform;
    const char* phase;
    bool denies;
    const char* reply;  // "" for no reply
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"claude", "pre-tool", true,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no rm"}})",
       0, ""},
      {"claude", "permission-request", true,
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no rm"},"hookEventName":"PermissionRequest"}})",
       0, ""},
      {"qwen", "permission-request", true,
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no rm"},"hookEventName":"PermissionRequest"}})",
       0, ""},
      {"dsh", "pre-tool", true,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no rm"}})",
       0, ""},
      {"muse", "permission-request", true,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","permissionDecision":"deny","permissionDecisionReason":"no rm"}})",
       0, ""},
      {"cursor", "pre-tool", true, R"({"permission":"deny"})", 0, ""},
      {"devin", "pre-tool", true, R"({"decision":"reject"})", 0, ""},
      {"devin-cli", "pre-tool", true, R"({"decision":"reject"})", 0, ""},
      {"grok", "pre-tool", true, R"({"decision":"deny"})", 0, ""},
      {"antigravity", "pre-tool", true, R"({"decision":"deny"})", 0, ""},
      {"openhands", "pre-tool", true, R"({"decision":"deny","reason":"no rm"})", 0, ""},
      {"goose", "pre-tool", true, R"({"decision":"block","reason":"no rm"})", 0, ""},
      {"kiro", "permission-request", true, "", 2, "no rm"},
      {"cortex", "pre-tool", true, "", 2, "no rm"},
      {"kimi", "pre-tool", true, "", 2, "no rm"},
      {"junie", "pre-tool", true, "", 2, "no rm"},
      {"kimi", "permission-request", false, "", 0, ""},
      {"auggie", "permission-request", false, "", 0, ""},
      {"mistral_vibe", "pre-tool", true, R"({"decision":"deny","reason":"no rm"})", 0, ""},
      {"mistral_vibe", "permission-request", false, "", 0, ""},
      {"codex", "pre-tool", false, "", 0, ""},
      {"hermes", "pre-tool", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto d = DenyFor(c.platform, "no rm", c.phase);
    ASSERT_EQ(d.has_value(), c.denies) << c.platform << " " << c.phase;
    if (!d) continue;
    EXPECT_EQ(d->response ? json::Encode(*d->response) : "", c.reply) << c.platform;
    EXPECT_EQ(d->exit_code, c.exit_code) << c.platform;
    EXPECT_EQ(d->stderr_text, c.err) << c.platform;
  }
}

}  // namespace
}  // namespace wispen::hookhandler::policy
