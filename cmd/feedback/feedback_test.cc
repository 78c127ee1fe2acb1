#include "cmd/feedback/feedback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/account/feedback.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const char* const kFeedbackCIVars[] = {
    "CI",          "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE",
    "JENKINS_URL", "TEAMCITY_VERSION"};

class FeedbackCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : kFeedbackCIVars) SetEnv(v, std::nullopt);
    for (const char* v : {"WISPEN_TELEMETRY", "DO_NOT_TRACK", "WISPEN_API_URL", "WISPEN_API_KEY",
                          "WISPEN_SESSION_ID", "WISPEN_HARNESS"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("WISPEN_AUTH_URL", cloud_.BaseURL());
    SetEnv("WISPEN_SHARE_SECRET_SCAN", "0");
    draft_ = TempDir() / "d.json";
    WriteDraft(R"({"kind":"general","feedback":"it broke in )" + Home().string() + R"(/x, not )" +
               Home().string() + R"(-old"})");
  }

  void WriteDraft(const std::string& text) { testutil::WriteFileOrDie(draft_, text); }
  void SignIn(std::vector<std::string> scopes = {"traces:write", "feedback:write"}) {
    testutil::WriteFileOrDie(Home() / ".wispen" / "auth" / "session.json",
                             account::cloudfake::SessionJSON(cloud_.BaseURL(), scopes));
  }

  Status Feedback(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewFeedbackCommand());
    root->silence_errors = true;
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "feedback");
    testutil::Override env{currentFeedbackEnvironment, [] {
                             feedback::Environment e;
                             e.Version = "1.2.3";
                             e.OS = "linux";
                             return e;
                           }};
    testutil::Override terminal{feedbackStdinTerminal, [this] { return terminal_; }};
    testutil::Override input{feedbackInput, [this]() -> std::istream& { return input_; }};
    return root->Execute(args);
  }

  std::string Msg(const Status& st) const { return st ? "" : st.error().Message(); }
  std::vector<std::string> Send(std::vector<std::string> extra) {
    std::vector<std::string> args = {"send", "--file", draft_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  fs::path KeyPath() const { return Home() / ".wispen" / "feedback" / "report-id.key"; }

  account::cloudfake::FakeCloud cloud_;
  fs::path draft_;
  bool terminal_ = false;
  std::istringstream input_;
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(FeedbackCommandTest, Schema) {
  ASSERT_TRUE(Feedback({"schema"}));
  const std::string& text = out_.str();
  EXPECT_TRUE(text.starts_with(
      "A draft is one JSON object: {\"kind\": \"<kind>\", \"<field>\": \"<answer>\", ...}.\n\n"
      "kind \"bug\"\n"
      "  summary   Summary (required, at most 200 characters, one line)\n"
      "            One line naming the defect.\n"
      "  trying    What I was trying to do (required, at most 4000 characters)\n"))
      << text;
  EXPECT_TRUE(text.ends_with(
      "  area      Area (optional, at most 200 characters, one line)\n"
      "            Optional. The part of Wispen it is about, such as share, dashboard, install or "
      "a runtime.\n"))
      << text;
  ASSERT_TRUE(Feedback({"schema", "--json", "--kind", "general"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_EQ(doc->Find("schema")->text(), "wispen.feedback.v1");
  ASSERT_EQ(doc->Find("kinds")->items().size(), 1u);
  const json::Value& area = doc->Find("kinds")->items()[0].Find("fields")->items()[1];
  EXPECT_EQ(area.Find("max_chars")->text(), "200");
  EXPECT_TRUE(area.Find("single_line")->AsBool());
  EXPECT_TRUE(out_.str().starts_with("{\n  \"schema\": \"wispen.feedback.v1\",\n  \"kinds\": ["));
  EXPECT_EQ(Msg(Feedback({"schema", "--kind", "x"})), "kind must be bug or general");
}

TEST_F(FeedbackCommandTest, DraftsAreReadAndNamed) {
  const std::string name = draft_.string();
  WriteDraft(R"({"kind":"bug","summary":"s"})");
  EXPECT_EQ(Msg(Feedback(Send({"--print"}))),
            "draft " + name +
                ": a bug report needs \"trying\": The task and the Wispen command or feature in "
                "use.");
  input_.str(R"({"kind":"general"})");
  EXPECT_EQ(Msg(Feedback({"send", "--file", "-", "--print"})),
            "draft from standard input: a general report needs \"feedback\": The feedback, in "
            "the person's words where they gave them.");
  // 262,144 bytes pass the size check; one more does not.
  std::string big = R"({"kind":"general","feedback":"f"})";
  big += std::string(262144 - big.size(), ' ');
  WriteDraft(big);
  EXPECT_TRUE(Feedback(Send({"--print"})));
  WriteDraft(big + " ");
  EXPECT_EQ(Msg(Feedback(Send({"--print"}))), "draft " + name + " is larger than 256 KiB");
  EXPECT_EQ(Msg(Feedback({"send", "--file", TempDir().string(), "--print"})),
            "read draft: " + TempDir().string() + " is not a regular file");
  EXPECT_TRUE(Msg(Feedback({"send", "--file", (TempDir() / "none").string(), "--print"}))
                  .starts_with("read draft: "));
  EXPECT_EQ(Msg(Feedback(Send({"--print", "--yes"}))),
            "--print sends nothing; drop --print to send with --yes");
  EXPECT_EQ(Msg(Feedback(Send({"--share-session", "x"}))),
            "--share-session and --share-harness go with --attach-share");
}

TEST_F(FeedbackCommandTest, PrintShowsTheScrubbedReportAndItsKeyedID) {
  ASSERT_TRUE(Feedback(Send({"--print", "--json"})));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_EQ(doc->Find("destination")->text(), cloud_.BaseURL() + "/v1/feedback");
  EXPECT_EQ(doc->Find("sender")->text(), "anonymous");
  EXPECT_EQ(doc->Find("anonymous_reason")->text(), "not signed in to Wispen");
  const json::Value* payload = doc->Find("payload");
  EXPECT_EQ(payload->Find("answers")->Find("feedback")->text(),
            "it broke in ~/x, not " + Home().string() + "-old");
  EXPECT_EQ(payload->Find("environment")->Find("signed_in")->text(), "no");
  EXPECT_NE(doc->Find("review")->text().find("  it broke in ~/x"), std::string::npos);

  // The key: 64 lower-case hex digits and a line feed, 0600 in a 0700 folder.
  const std::string key_text = testutil::ReadFileOrDie(KeyPath());
  EXPECT_TRUE(std::regex_match(key_text, std::regex("[0-9a-f]{64}\n"))) << key_text;
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(KeyPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The id is the HMAC over the length-prefixed items of the printed payload.
  std::string key;
  for (size_t i = 0; i < 64; i += 2) {
    key.push_back(static_cast<char>(std::stoi(key_text.substr(i, 2), nullptr, 16)));
  }
  std::string stream;
  auto item = [&](const std::string& s) { stream += std::to_string(s.size()) + ":" + s; };
  item("wispen.feedback.v1");
  item(payload->Find("kind")->text());
  for (const json::Member& m : payload->Find("answers")->members()) {
    item("answer");
    item(m.key);
    item(m.value.text());
  }
  for (const json::Member& m : payload->Find("environment")->members()) {
    item("environment");
    item(m.key);
    item(m.value.text());
  }
  item("shared_trace");
  item("");
  auto d = crypto::HmacSha256(key, stream);
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  const std::string hex = crypto::Hex(d.data(), 16);
  const std::string id = payload->Find("report_id")->text();
  EXPECT_EQ(id, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                    hex.substr(16, 4) + "-" + hex.substr(20, 12));
  // Stable while the key stays.
  ASSERT_TRUE(Feedback(Send({"--print", "--json"})));
  EXPECT_EQ(json::Parse(out_.str())->Find("payload")->Find("report_id")->text(), id);

  // A damaged key is kept and only downgrades the id.
  for (const std::string& bad : {std::string(62, 'a') + "\n", std::string("not hex\n")}) {
    testutil::WriteFileOrDie(KeyPath(), bad);
    ASSERT_TRUE(Feedback(Send({"--print"})));
    EXPECT_EQ(err_.str(), "warning: the report id key " + KeyPath().string() +
                              " is not valid; remove it to make a new one; this report gets a "
                              "one-time id\n");
    EXPECT_EQ(testutil::ReadFileOrDie(KeyPath()), bad);
    EXPECT_TRUE(out_.str().ends_with("\nWould be sent to " + cloud_.BaseURL() +
                                     "/v1/feedback as an anonymous report (not signed in to "
                                     "Wispen).\nNothing was sent.\n"))
        << out_.str();
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(FeedbackCommandTest, Sending) {
  // Telemetry off: refused before the draft is read; --print still works.
  for (auto [name, value] : {std::pair{"WISPEN_TELEMETRY", "0"}, std::pair{"DO_NOT_TRACK", "1"}}) {
    testutil::ScopedEnv off(name, value);
    EXPECT_EQ(Msg(Feedback({"send", "--file", "/nonexistent", "--yes"})),
              "feedback is not sent while telemetry is turned off (WISPEN_TELEMETRY or "
              "DO_NOT_TRACK); open an issue at " +
                  std::string(account::IssueTrackerURL()) + " instead");
    ASSERT_TRUE(Feedback(Send({"--print"})));
    EXPECT_TRUE(
        out_.str().ends_with("Telemetry is turned off, so this report will not be sent; "
                             "open an issue at " +
                             std::string(account::IssueTrackerURL()) + " instead.\n"));
  }
  const std::string refusal =
      "nothing was sent: show the report with --print, and once the person approves it, send it "
      "with --yes";
  EXPECT_EQ(Msg(Feedback(Send({}))), refusal);
  input_.str(R"({"kind":"general","feedback":"x"})");
  terminal_ = true;
  EXPECT_EQ(Msg(Feedback({"send", "--file", "-"})), refusal);
  // At a terminal the person is asked; only y or yes sends.
  for (const char* answer : {"n\n", "\n", "", "no\n"}) {
    input_.clear();
    input_.str(answer);
    EXPECT_EQ(Msg(Feedback(Send({}))), "not sent");
  }
  EXPECT_TRUE(cloud_.Requests().empty());
  cloud_.Script("/v1/feedback", {200, R"({"id":"r1"})"});
  input_.clear();
  input_.str("YES\n");
  ASSERT_TRUE(Feedback(Send({})));
  EXPECT_EQ(out_.str(), "Sent report r1 anonymously. Thank you.\n");
  EXPECT_NE(err_.str().find("Send this report to " + cloud_.BaseURL() +
                            "/v1/feedback as an anonymous report (not signed in to Wispen)? "
                            "[y/N] "),
            std::string::npos)
      << err_.str();
  terminal_ = false;
  ASSERT_TRUE(Feedback(Send({"--yes"})));
  auto sent = cloud_.RequestsTo("/v1/feedback");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header("Authorization"), "");
  EXPECT_EQ(sent[0].body, sent[1].body);

  SignIn();
  cloud_.Script("/v1/feedback", {200, R"({"id":"r1","attributed":true})"});
  ASSERT_TRUE(Feedback(Send({"--yes"})));
  EXPECT_EQ(out_.str(), "Sent report r1, signed as a@b.test. Thank you.\n");
  EXPECT_EQ(cloud_.RequestsTo("/v1/feedback").back().Header("Authorization"), "Bearer tok-SECRET");
  cloud_.Script("/v1/feedback", {200, R"({"id":"r1","attributed":true,"duplicate":true})"});
  ASSERT_TRUE(Feedback(Send({"--yes", "--json"})));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_TRUE(doc->Find("duplicate")->AsBool());
  EXPECT_EQ(doc->Find("shared_url"), nullptr);
  ASSERT_TRUE(Feedback(Send({"--yes"})));
  EXPECT_EQ(out_.str(), "Wispen already has this report (r1); it was not stored twice.\n");
  cloud_.Script("/v1/feedback", {429, "{}", {{"Retry-After", "90"}}});
  EXPECT_EQ(Msg(Feedback(Send({"--yes"}))),
            "Wispen is taking no more reports from here for now; try again in 1m30s");
}

TEST_F(FeedbackCommandTest, AttachShare) {
  const fs::path w = TempDir() / "w";
  fs::create_directories(w);
  const std::string log = fmt::format(
      R"({{"timestamp":"2025-01-02T03:00:00Z","event":{{"action":"prompt.submitted"}},)"
      R"("harness":{{"name":"qwen"}},"session":{{"id":"s-123456","working_directory":"{}"}},)"
      R"("prompt":{{"text":"fix the bug"}}}})",
      w.string());
  testutil::WriteFileOrDie(UserBaseDir() / "logs" / "runtime.jsonl", log + "\n");
  const std::vector<std::string> attach = {"--attach-share", "--share-session", "s-123456",
                                           "--yes"};
  // Anonymous: refused before anything is shared.
  for (bool signed_in : {false, true}) {
    if (signed_in) SignIn();
    std::vector<std::string> args = Send(attach);
    if (signed_in) args.push_back("--anonymous");
    const std::string msg = Msg(Feedback(args));
    EXPECT_TRUE(msg.starts_with("--attach-share needs a Wispen sign-in that can send feedback"))
        << msg;
    EXPECT_TRUE(msg.ends_with("; send the report without --attach-share")) << msg;
  }
  EXPECT_TRUE(cloud_.Requests().empty());

  // Print names the session and shares nothing.
  ASSERT_TRUE(Feedback(Send({"--attach-share", "--share-session", "s-123456", "--print"})));
  EXPECT_NE(out_.str().find("\nWould first share qwen_code session s-123456 (1 events) from "
                            "Wispen's runtime log to " +
                            cloud_.BaseURL() + " and link it to the report."),
            std::string::npos)
      << out_.str();
  EXPECT_TRUE(cloud_.Requests().empty());

  const std::string trace = "/v1/traces/qwen_code:s-123456";
  cloud_.ScriptOnce(trace, {404, R"({"detail":"no such trace"})"});
  cloud_.Script(trace, {200, R"({"id":"t1","external_id":"qwen_code:s-123456",)"
                             R"("url":"https://wispen.test/t/t1","visibility":"direct"})"});
  cloud_.Script(trace + "/events/batch", {200, R"({"upserted":1,"event_count":1})"});
  cloud_.Script("/v1/feedback", {200, R"({"id":"r1","attributed":true})"});
  ASSERT_TRUE(Feedback(Send(attach))) << err_.str();
  EXPECT_EQ(out_.str(),
            "Shared the session: https://wispen.test/t/t1\n"
            "Sent report r1, signed as a@b.test. Thank you.\n");
  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].path, trace + "/events/batch");
  EXPECT_EQ(requests[3].path, "/v1/feedback");
  auto body = json::Parse(requests[3].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(json::Encode(*body->Find("shared_trace")), R"({"external_id":"qwen_code:s-123456"})");
  auto put = json::Parse(requests[1].body);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->Find("visibility")->text(), "direct");
}

}  // namespace
}  // namespace wispen::cmd
