#include "cmd/share/share.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/account/account.h"
#include "cmd/feedback/feedback.h"
#include "cmd/handoff/handoff.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/handoff/sources.h"
#include "internal/morvellan/morvellan.h"
#include "lib/compress/gzip.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/activesession/activesession.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// 2026-01-01T00:00:00Z.
const auto kShareTestNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// A session store of one claude_code session whose file is `path`.
class ShareFakeSource : public handoff::EventSource {
 public:
  ShareFakeSource(std::string path, std::string dir)
      : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string Harness() const override { return "claude_code"; }
  Listing List() const override {
    handoff::Session s;
    s.Harness = "claude_code";
    s.ID = "c-abcdef";
    s.Directory = dir_;
    s.SourcePath = path_;
    s.UpdatedAt = handoff::TimeAt(kShareTestNow - std::chrono::hours(1));
    return {{s}, std::nullopt};
  }
  Result<handoff::EventList> Events(const handoff::Session& s) const override {
    auto e = morvellanobserve::UnmarshalEvent(fmt::format(
        R"({{"timestamp":"2025-12-31T23:00:00Z","event":{{"action":"prompt.submitted"}},)"
        R"("harness":{{"name":"claude_code"}},"session":{{"id":"{}","working_directory":"{}"}},)"
        R"("prompt":{{"text":"from the store"}}}})",
        s.ID, dir_));
    if (!e) return e.error();
    return handoff::EventList{*e};
  }

 private:
  std::string path_, dir_;
};

class ShareCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    SetEnv("WISPEN_SHARE_SECRET_SCAN", "0");
    SetEnv("WISPEN_SESSION_ID", std::nullopt);
    SetEnv("WISPEN_HARNESS", std::nullopt);
    SetEnv("WISPEN_API_KEY", std::nullopt);
    SetEnv("WISPEN_AUTH_URL", std::nullopt);
    SetEnv("WISPEN_API_URL", std::nullopt);
    w_ = (TempDir() / "w").string();
    fs::create_directories(w_);
    log_ = UserBaseDir() / "logs" / "runtime.jsonl";
    WriteLog(4);
  }

  std::string Line(std::string_view id, int minute, std::string_view action,
                   std::string_view members) {
    return fmt::format(R"({{"timestamp":"2025-01-02T03:{:02d}:00Z","event":{{"action":"{}"}},)"
                       R"("harness":{{"name":"qwen"}},"session":{{"id":"{}","working_directory":)"
                       R"("{}"}}{}}})",
                       minute % 60, action, id, w_, members) +
           "\n";
  }

  // s-123456 with a prompt and `n - 1` commands, one a minute.
  void WriteLog(int n) {
    std::string log =
        Line("s-123456", 0, "prompt.submitted", R"(,"prompt":{"text":"fix the bug"})");
    for (int i = 1; i < n; ++i) {
      log += Line("s-123456", i, "command.executed",
                  fmt::format(R"(,"command":{{"command":"make t{}","exit_code":0}})", i));
    }
    testutil::WriteFileOrDie(log_, log);
  }

  void SignIn(std::vector<std::string> scopes = {"traces:write"}, std::string_view extra = "") {
    testutil::WriteFileOrDie(Home() / ".wispen" / "auth" / "session.json",
                             account::cloudfake::SessionJSON(cloud_.BaseURL(), scopes, extra));
  }

  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewShareCommand());
    root->silence_errors = true;
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "share");
    testutil::Override now{sys::Now, [] { return kShareTestNow; }};
    testutil::Override share_now{shareNow, [] { return kShareTestNow; }};
    testutil::Override remote{gitRemoteForDir, [this](const std::string& dir) {
                                return git_remote_ ? defaultGitRemoteForDir(dir) : std::string();
                              }};
    return root->Execute(args);
  }

  // Answers the trace write and every batch like the cloud does.
  void ScriptCloud(int status_get, std::string get_body) {
    cloud_.Script(kTracePath, {status_get, std::move(get_body)});
    cloud_.Script(kTracePath + "/events/batch", {200, R"({"upserted":1,"event_count":9})"});
  }

  std::vector<account::cloudfake::Recorded> Sent(std::string_view method) const {
    std::vector<account::cloudfake::Recorded> out;
    for (auto& r : cloud_.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  static std::string BatchBody(const account::cloudfake::Recorded& r) {
    if (r.body.starts_with("\x1f\x8b")) return *compress::Gunzip(r.body, 64 << 20);
    return r.body;
  }

  json::Value PrintedPayload(std::vector<std::string> args) {
    args.push_back("--print");
    Status st = Run(args);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    auto v = json::Parse(out_.str());
    EXPECT_TRUE(v) << out_.str();
    return v ? *v : json::Value();
  }

  const std::string kTracePath = "/v1/traces/qwen_code:s-123456";
  account::cloudfake::FakeCloud cloud_;
  std::string w_;
  fs::path log_;
  bool git_remote_ = false;
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(ShareCommandTest, RefusalsBeforeAnyRequest) {
  const std::string not_signed_in =
      "not signed in to Wispen: run `wispen login`, or pass an API key with --key or "
      "WISPEN_API_KEY";
  struct Case {
    std::vector<std::string> args;
    std::string session;  // "S", "expired", "noscope" or ""
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;  // prefix of the message
  };
  const std::vector<Case> cases = {
      {{"--visibility", "Public"},
       "",
       {},
       "--visibility must be public, direct or private, not \"Public\""},
      {{"--list", "--session", "s-123456"},
       "",
       {},
       "--list shows candidates; combine it with --cwd or --harness, not --session, "
       "--source-path or --current"},
      {{"--list", "--print"}, "", {}, "--list and --print cannot be combined"},
      {{"--list", "--follow"}, "", {}, "--list and --follow cannot be combined"},
      {{"--follow", "--print"}, "", {}, "--follow uploads; it cannot be combined with --print"},
      {{"--limit", "-1"}, "", {}, "--limit cannot be negative"},
      {{"--store-dir", "claude", "--session", "s-123456"},
       "",
       {},
       "--store-dir \"claude\": want <runtime>=<path>"},
      {{"--session", "s-123"}, "", {}, "session not found"},
      {{"--print"},
       "",
       {{"WISPEN_SESSION_ID", "s-123456"}},
       "WISPEN_SESSION_ID=s-123456 is set but WISPEN_HARNESS is not; set both, or name the session "
       "with --session"},
      {{"--session", "s-123456"}, "", {}, not_signed_in},
      {{"--session", "s-123456", "--key", "sk-nope"},
       "S",
       {},
       "--key is not a Wispen API key (they start with wsp_cli_)"},
      {{"--session", "s-123456"},
       "expired",
       {},
       "Wispen sign-in expired: run `wispen login` again"},
      {{"--session", "s-123456"},
       "noscope",
       {},
       "this Wispen sign-in cannot share traces: run `wispen login` again"},
      {{"--session", "s-123456", "--auth-url", "https://other.test"},
       "S",
       {},
       "signed in to http://127.0.0.1:"},
      {{"--session", "s-123456", "--visibility", "public"},
       "S",
       {},
       "a public trace is listed for anyone to find; pass --yes to share publicly without a "
       "terminal to confirm"},
      {{"refresh", "qwen_code:sha256-ab"},
       "S",
       {},
       "qwen_code:sha256-ab names a session by a digest of its id; pass the session id instead"},
      {{"refresh", "qwen_code:s-123456", "--harness", "claude"},
       "S",
       {},
       "qwen_code:s-123456 is a qwen_code trace, not claude_code"},
      {{"refresh", "s-123456", "--cwd", "/"}, "S", {}, "pass a session or --cwd, not both"},
  };
  testutil::Override terminal{shareStdinTerminal, [] { return false; }};
  for (const auto& c : cases) {
    fs::remove(Home() / ".wispen" / "auth" / "session.json");
    if (c.session == "S") SignIn();
    if (c.session == "noscope") SignIn({"profile:read"});
    if (c.session == "expired") {
      testutil::WriteFileOrDie(
          Home() / ".wispen" / "auth" / "session.json",
          R"({"schema_version":1,"base_url":")" + cloud_.BaseURL() +
              R"(","access_token":"tok-SECRET","expires_at":"2020-01-01T00:00:00Z",)"
              R"("user":{"id":"u1","email":"a@b.test"},"scopes":["traces:write"]})");
    }
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    for (bool json_out : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json_out) args.push_back("--json");
      Status st = Run(args);
      ASSERT_FALSE(st) << c.want;
      EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
      if (json_out) {
        auto v = json::Parse(out_.str());
        ASSERT_TRUE(v) << out_.str();
        EXPECT_TRUE(out_.str().starts_with("{\"error\":")) << out_.str();
        EXPECT_TRUE(out_.str().ends_with(",\"ok\":false}\n")) << out_.str();
        EXPECT_EQ(v->Find("error")->text(), st.error().Message());
      }
    }
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(ShareCommandTest, PrintNeedsNoSignInAndSendsNothing) {
  ASSERT_TRUE(Run({"--session", "s-123456", "--print"}));
  EXPECT_TRUE(
      out_.str().starts_with("{\n  \"external_id\": \"qwen_code:s-123456\",\n  \"trace\": {\n"
                             "    \"schema_version\": \"wispen.trace.v1\","))
      << out_.str().substr(0, 200);
  auto v = json::Parse(out_.str());
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[2].key, "events");
  EXPECT_EQ(v->Find("events")->items().size(), 4u);
  EXPECT_EQ(v->Find("trace")->Find("title")->text(), "fix the bug");
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_FALSE(fs::exists(UserBaseDir() / "share-keys.json"));
}

TEST_F(ShareCommandTest, DirectShareAgainstTheCloud) {
  auto git = [](std::vector<std::string> argv) {
    sys::RunOptions opts;
    opts.argv = std::move(argv);
    opts.search_path = true;
    return sys::RunProgram(opts).ExitCode();
  };
  ASSERT_EQ(git({"git", "init", "-q", w_}), 0);
  ASSERT_EQ(
      git({"git", "-C", w_, "remote", "add", "origin", "https://u:p@example.test/org/repo.git"}),
      0);
  git_remote_ = true;
  SignIn();
  ScriptCloud(404, R"({"detail":"no such trace"})");
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
  cloud_.Script(kTracePath, {200, R"({"id":"t1","external_id":"qwen_code:s-123456",)"
                                  R"("url":"https://wispen.test/t/t1","visibility":"direct",)"
                                  R"("event_count":0,"created":true})"});
  Status st = Run({"--session", "s-123456"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "https://wispen.test/t/t1\n");
  EXPECT_EQ(err_.str(),
            "Sharing qwen_code session s-123456 (4 events) from Wispen's runtime log.\n"
            "direct, 9 events (4 sent). External id: qwen_code:s-123456\n");
  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, kTracePath + "/events/batch");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-SECRET");
    EXPECT_EQ(r.Header("User-Agent"), "wispen-cli");
  }
  EXPECT_EQ(requests[1].Header("Content-Encoding"), "");
  auto put = json::Parse(requests[1].body);
  ASSERT_TRUE(put) << requests[1].body;
  EXPECT_EQ(put->Find("visibility"), nullptr);
  const json::Value* summary = put->Find("summary");
  ASSERT_TRUE(summary->Find("repository")) << requests[1].body;
  EXPECT_EQ(summary->Find("repository")->Find("remote_url")->text(),
            "https://example.test/org/repo.git");
  EXPECT_EQ(summary->Find("project")->Find("name")->text(), "repo");
  EXPECT_EQ(requests[2].Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(BatchBody(requests[2]).starts_with("{\"events\":["));

  std::string log = testutil::ReadFileOrDie(log_);
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  auto record = morvellanobserve::UnmarshalEvent(last);
  ASSERT_TRUE(record) << last;
  EXPECT_EQ(record->event.action, "session.shared");
  EXPECT_EQ(record->event.category, "session");
  EXPECT_EQ(record->event.fidelity, "inferred");
  EXPECT_EQ(record->raw.at("external_id").text(), "qwen_code:s-123456");
  EXPECT_EQ(record->raw.at("shared_url").text(), "https://wispen.test/t/t1");
  EXPECT_EQ(record->raw.at("visibility").text(), "direct");
  EXPECT_EQ(record->raw.at("shared_at").text(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(record->raw.at("shared_through").text(), "2026-01-01T00:00:00.000000000Z");

  // A failed batch after the trace write names the link and the retry.
  cloud_.ScriptOnce(kTracePath + "/events/batch", {500, R"({"detail":"boom"})"});
  st = Run({"--session", "s-123456"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the trace was created at https://wispen.test/t/t1, but uploading its events failed "
            "(run the same command again to retry): upload events: boom");
}

TEST_F(ShareCommandTest, PublicShareAsksAtATerminal) {
  for (const char* v : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE",
                        "JENKINS_URL", "TEAMCITY_VERSION"}) {
    SetEnv(v, std::nullopt);
  }
  SignIn();
  cloud_.Script(kTracePath, {200, R"({"id":"t1","url":"https://wispen.test/t/t1",)"
                                  R"("visibility":"public","event_count":4})"});
  cloud_.Script(kTracePath + "/events/batch", {200, R"({"upserted":4,"event_count":4})"});
  testutil::Override terminal{shareStdinTerminal, [] { return true; }};
  std::istringstream answer;
  testutil::Override input{shareAnswerInput, [&]() -> std::istream& { return answer; }};
  struct Case {
    std::string answer;
    bool shares;
  };
  for (const Case& c :
       {Case{"\n", false}, Case{"no\n", false}, Case{" Y \n", true}, Case{"yes", true}}) {
    answer.clear();
    answer.str(c.answer);
    const size_t before = Sent("PUT").size();
    Status st = Run({"--session", "s-123456", "--visibility", "public"});
    EXPECT_TRUE(
        err_.str().starts_with("Share qwen_code session s-123456 (4 events) publicly? Anyone "
                               "can find and read it in Discover. [y/N] "))
        << err_.str();
    if (!c.shares) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "not shared");
      EXPECT_EQ(Sent("PUT").size(), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto put = json::Parse(Sent("PUT").back().body);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->Find("visibility")->text(), "public");
  }
}

TEST_F(ShareCommandTest, SecretFindingUploadsNothing) {
  const fs::path scanner = TempDir() / "scanner";
  testutil::WriteFileOrDie(scanner, R"(#!/bin/sh
[ "$#" = 5 ] && [ "$1" = filesystem ] && [ "$3" = --json ] && [ "$4" = --no-verification ] && [ "$5" = --no-update ] || exit 9
f=$(grep -l 'make t2' "$2"/*)
echo "{\"SourceMetadata\":{\"Data\":{\"Filesystem\":{\"file\":\"$f\"}}},\"DetectorName\":\"AWS\"}"
echo "{\"SourceMetadata\":{\"Data\":{\"Filesystem\":{\"file\":\"$f\"}}},\"DetectorName\":\"AWS\"}"
)");
  ASSERT_EQ(::chmod(scanner.c_str(), 0755), 0);
  SetEnv("WISPEN_SHARE_SECRET_SCAN", scanner.string());
  SignIn();
  ScriptCloud(404, R"({"detail":"no such trace"})");
  Status st = Run({"--session", "s-123456"});
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  EXPECT_TRUE(
      msg.starts_with("not sharing qwen_code:s-123456: TruffleHog found 1 likely secret "
                      "that Wispen's redaction left in:\n  AWS in event 3 (command.executed "))
      << msg;
  EXPECT_TRUE(Sent("PUT").empty());
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_TRUE(fs::is_empty(UserBaseDir() / "share-scan"));
}

// A scanner that notes each start and its folder's texts, flags "make t2"
// and exits with $FAKE_SCAN_EXIT.
class SharePrescanTest : public ShareCommandTest {
 protected:
  void SetUp() override {
    ShareCommandTest::SetUp();
    starts_ = TempDir() / "starts.log";
    scanner_ = TempDir() / "prescan-scanner";
    testutil::WriteFileOrDie(scanner_, R"(#!/bin/sh
[ "$#" = 5 ] && [ "$1" = filesystem ] && [ "$3" = --json ] && [ "$4" = --no-verification ] && [ "$5" = --no-update ] || exit 9
cat "$2"/* >> ")" + starts_.string() + R"("
echo "--- end of run" >> ")" + starts_.string() +
                                           R"("
for f in "$2"/*; do
  if grep -q 'make t2' "$f"; then
    echo "{\"SourceMetadata\":{\"Data\":{\"Filesystem\":{\"file\":\"$f\"}}},\"DetectorName\":\"AWS\"}"
  fi
done
exit ${FAKE_SCAN_EXIT:-0}
)");
    ASSERT_EQ(::chmod(scanner_.c_str(), 0755), 0);
    std::string log = testutil::ReadFileOrDie(log_);
    log += Line("s-777777", 30, "prompt.submitted", R"(,"prompt":{"text":"tidy the docs"})");
    testutil::WriteFileOrDie(log_, log);
  }

  std::string Starts() const {
    return fs::exists(starts_) ? testutil::ReadFileOrDie(starts_) : std::string();
  }
  static size_t Runs(const std::string& starts) {
    size_t n = 0;
    for (size_t at = 0; (at = starts.find("--- end of run", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // The log's two sessions, one that no source holds and one without events.
  std::vector<shareSubject> Subjects(const cli::Command& c) {
    std::vector<shareSubject> out;
    for (const char* id : {"s-123456", "s-777777"}) {
      auto s = resolveShareLog(c, "qwen", id);
      EXPECT_TRUE(s) << id;
      if (s) out.push_back(*s);
    }
    shareSubject missing;
    missing.session.Harness = "qwen_code";
    missing.session.ID = "s-nowhere";
    out.insert(out.begin() + 1, missing);
    shareSubject empty = out.back();
    empty.logEvents.clear();
    out.push_back(empty);
    return out;
  }

  fs::path starts_;
  fs::path scanner_;
};

TEST_F(SharePrescanTest, OneScanServesEachSessionsCheck) {
  testutil::Override now{sys::Now, [] { return kShareTestNow; }};
  testutil::Override share_now{shareNow, [] { return kShareTestNow; }};
  SetEnv("WISPEN_SHARE_SECRET_SCAN", scanner_.string());
  auto cmd = NewShareCommand();
  const auto subjects = Subjects(*cmd);
  ASSERT_EQ(subjects.size(), 4u);
  EXPECT_FALSE(prepareShare(*cmd, subjects[1]));  // skipped: no plan
  share::shareScanCache cache;
  Status st = prescanShareSubjects(*cmd, subjects, &cache);
  ASSERT_TRUE(st) << st.error().Message();
  const std::string starts = Starts();
  EXPECT_EQ(Runs(starts), 1u);
  EXPECT_NE(starts.find("fix the bug"), std::string::npos) << starts;
  EXPECT_NE(starts.find("tidy the docs"), std::string::npos) << starts;

  // Each session's own check is answered from the cache.
  for (size_t i : {0u, 2u}) {
    auto plan = prepareShare(*cmd, subjects[i]);
    ASSERT_TRUE(plan);
    auto p = payload(*cmd, *plan);
    ASSERT_TRUE(p);
    Status check = share::checkShareSecrets(p->external_id, p->events, p->trace, &cache);
    if (i == 0) {
      ASSERT_FALSE(check);
      EXPECT_TRUE(errors::Is(check.error(), share::ErrShareSecrets));
      EXPECT_TRUE(check.error().Message().starts_with(
          "not sharing qwen_code:s-123456: TruffleHog found 1 likely secret that Wispen's "
          "redaction left in:\n  AWS in event 3 (command.executed "))
          << check.error().Message();
    } else {
      EXPECT_TRUE(check) << check.error().Message();
    }
  }
  EXPECT_EQ(Runs(Starts()), 1u);
}

TEST_F(SharePrescanTest, ScanningOffAndFailures) {
  testutil::Override now{sys::Now, [] { return kShareTestNow; }};
  testutil::Override share_now{shareNow, [] { return kShareTestNow; }};
  struct Case {
    std::string setting;  // "SCANNER" names the fake scanner
    std::optional<std::string> exit_status;
    std::string want;  // "" passes
    size_t want_runs;
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt, "", 0},
      {"off", "3", "", 0},
      {"SCANNER", "3",
       "scan the linked sessions for secrets before sharing (nothing was uploaded; set "
       "WISPEN_SHARE_SECRET_SCAN=0 to share without the scan): trufflehog exited with status 3",
       1},
      {"/nonexistent/scanner", std::nullopt,
       "WISPEN_SHARE_SECRET_SCAN names \"/nonexistent/scanner\", which is not an executable: "
       "/nonexistent/scanner: no such executable file",
       0},
  };
  auto cmd = NewShareCommand();
  const auto subjects = Subjects(*cmd);
  for (const auto& c : cases) {
    fs::remove(starts_);
    SetEnv("WISPEN_SHARE_SECRET_SCAN", c.setting == "SCANNER" ? scanner_.string() : c.setting);
    SetEnv("FAKE_SCAN_EXIT", c.exit_status);
    share::shareScanCache cache;
    Status st = prescanShareSubjects(*cmd, subjects, &cache);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.setting << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.setting;
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_EQ(Runs(Starts()), c.want_runs) << c.setting;
  }
}

TEST_F(ShareCommandTest, RefreshSendsFromTheCloudsLastEvent) {
  WriteLog(6);
  SignIn();
  auto printed = PrintedPayload({"refresh", "qwen_code:s-123456"});
  const auto& events = printed.Find("events")->items();
  ASSERT_EQ(events.size(), 6u);
  const std::string third = events[2].Find("id")->text();

  cloud_.Script(kTracePath, {404, R"({"detail":"no"})"});
  Status st = Run({"refresh", "qwen_code:s-123456"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "qwen_code:s-123456 is not shared yet: run `wispen share --session s-123456` first");

  cloud_.ScriptOnce(kTracePath,
                    {200, R"({"id":"t1","url":"https://wispen.test/t/t1",)"
                          R"("visibility":"private","event_count":3,"last_event_id":")" +
                              third + R"(","created_at":"2025-06-01T10:00:00.5+02:00"})"});
  cloud_.Script(kTracePath, {200, R"({"id":"t1","url":"https://wispen.test/t/t1",)"
                                  R"("visibility":"private","event_count":3})"});
  cloud_.Script(kTracePath + "/events/batch", {200, R"({"upserted":4,"event_count":6})"});
  st = Run({"refresh", "qwen_code:s-123456"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err_.str(), "private, 6 events (4 sent). External id: qwen_code:s-123456\n");
  auto posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  auto body = json::Parse(BatchBody(posts[0]));
  ASSERT_TRUE(body);
  const auto& sent = body->Find("events")->items();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Find("id")->text(), third);
  auto put = json::Parse(Sent("PUT").back().body);
  EXPECT_EQ(put->Find("visibility"), nullptr);
  EXPECT_EQ(put->Find("title"), nullptr);
  std::string log = testutil::ReadFileOrDie(log_);
  auto record = morvellanobserve::UnmarshalEvent(log.substr(log.rfind('\n', log.size() - 2) + 1));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->raw.at("shared_at").text(), "2025-06-01T08:00:00Z");
  EXPECT_EQ(record->message, "session refreshed to wispen.dev (private, 6 events)");
}

TEST_F(ShareCommandTest, MetadataOnlyForwardingKeysAndAlignment) {
  // Standard forwarding writes no share-keys file.
  PrintedPayload({"--session", "s-123456"});
  EXPECT_FALSE(fs::exists(UserBaseDir() / "share-keys.json"));

  const std::string key(64, 'c');
  testutil::WriteFileOrDie(morvellan::VectorConfigPath(true), "");
  testutil::WriteFileOrDie(morvellan::EnrollmentPath(true),
                           R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})");
  testutil::WriteFileOrDie(morvellan::MetadataHashKeyPath(true), key + "\n");
  auto keyed = PrintedPayload({"--session", "s-123456"});
  const auto& events = keyed.Find("events")->items();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_TRUE(share::shareKeyedIDShape(e.Find("id")->text())) << e.Find("id")->text();
  }
  EXPECT_EQ(out_.str().find("fix the bug"), std::string::npos);
  const fs::path keys = UserBaseDir() / "share-keys.json";
  struct stat st;
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testutil::ReadFileOrDie(keys).find(key), std::string::npos);

  SignIn();
  auto refresh_with_last = [&](const std::string& last) {
    cloud_.Script(kTracePath, {200, R"({"id":"t1","url":"https://wispen.test/t/t1",)"
                                    R"("visibility":"direct","event_count":2,"last_event_id":")" +
                                        last + R"("})"});
    return Run({"refresh", "qwen_code:s-123456"});
  };
  const std::string site = "wispen.dev";
  Status foreign = refresh_with_last("00000000-0000-8000-a000-000000000000");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Message().starts_with(
      "qwen_code:s-123456 on " + site + " names its events under a key Wispen does not hold here"))
      << foreign.error().Message();
  Status other = refresh_with_last("plain-looking-id");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with(
      "qwen_code:s-123456 on " + site + " was built from a different copy of this session"))
      << other.error().Message();

  // A trace named by plain ids cannot be continued under keyed forwarding.
  fs::remove(morvellan::EnrollmentPath(true));
  fs::remove(keys);
  auto plain = PrintedPayload({"--session", "s-123456"});
  const std::string plain_id = plain.Find("events")->items()[1].Find("id")->text();
  testutil::WriteFileOrDie(morvellan::EnrollmentPath(true),
                           R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})");
  Status refused = refresh_with_last(plain_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      "qwen_code:s-123456 on " + site +
      " names its events by their plain ids, and this "
      "endpoint's Metadata-only forwarding now writes keyed hashes"))
      << refused.error().Message();
  EXPECT_TRUE(Sent("PUT").empty());
  EXPECT_TRUE(Sent("POST").empty());
}

TEST_F(ShareCommandTest, SubjectChoice) {
  // A log session of another runtime is not found.
  Status st = Run({"--session", "s-123456", "--harness", "claude", "--print"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().find("not in the runtime log") != std::string::npos)
      << st.error().Message();

  // --source-path through a symbolic link.
  const fs::path file = TempDir() / "store" / "c-abcdef.jsonl";
  testutil::WriteFileOrDie(file, "{}\n");
  const fs::path link = TempDir() / "link.jsonl";
  fs::create_symlink(file, link);
  {
    testutil::Override sources{
        handoffSources, [&](const handoff::StoreDirs&) {
          return handoff::SourceList{std::make_shared<ShareFakeSource>(file.string(), w_)};
        }};
    auto p = PrintedPayload({"--source-path", link.string()});
    EXPECT_EQ(p.Find("external_id")->text(), "claude_code:c-abcdef");
  }

  // The active registry: an entry seen 24 h ago counts, 24 h and 1 s ago not.
  std::string log = testutil::ReadFileOrDie(log_);
  log += Line("s-999999", 30, "prompt.submitted", R"(,"prompt":{"text":"newer"})");
  testutil::WriteFileOrDie(log_, log);
  auto registry = [&](std::chrono::seconds age) {
    morvellanobserve::activesession::Document doc;
    doc.sessions.push_back({"qwen", "s-123456", w_, kShareTestNow - age});
    testutil::WriteFileOrDie(UserBaseDir() / "active-sessions.json",
                             morvellanobserve::activesession::EncodeDocument(doc));
  };
  registry(std::chrono::hours(24));
  EXPECT_EQ(PrintedPayload({"--cwd", w_}).Find("external_id")->text(), "qwen_code:s-123456");
  registry(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(PrintedPayload({"--cwd", w_}).Find("external_id")->text(), "qwen_code:s-999999");

  // The environment names a session of another directory.
  const fs::path elsewhere = TempDir() / "elsewhere";
  fs::create_directories(elsewhere);
  {
    testutil::ScopedEnv id("WISPEN_SESSION_ID", "s-123456");
    testutil::ScopedEnv h("WISPEN_HARNESS", "qwen");
    const fs::path saved = fs::current_path();
    fs::current_path(elsewhere);
    st = Run({"--print"});
    fs::current_path(saved);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "WISPEN_SESSION_ID=s-123456 names qwen_code session s-123456, which ran in " + w_ +
                  ", not in " + elsewhere.string() +
                  " or a directory above it; a runtime started from that session's shell inherits "
                  "its variables: pass --harness <runtime> for the runtime you are in, or "
                  "--session <id>");
  }

  // An empty directory on a machine with no sessions.
  fs::remove(log_);
  st = Run({"--cwd", elsewhere.string(), "--print"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "no agent session found in " + elsewhere.string() +
                "; Wispen has no sessions recorded yet (is `wispen endpoint install` set up for "
                "this runtime?)");
}

// `share --follow` against the fake cloud; the waits between passes are
// replaced by a script of what happens meanwhile.
class ShareFollowTest : public ShareCommandTest {
 protected:
  void SetUp() override {
    ShareCommandTest::SetUp();
    SignIn();
    cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
    cloud_.Script(kTracePath, {200, TraceAnswer(9, "")});
    cloud_.Script(kTracePath + "/events/batch", {200, R"({"upserted":1,"event_count":9})"});
  }

  static std::string TraceAnswer(int count, std::string_view last_id) {
    return fmt::format(
        R"({{"id":"t1","external_id":"qwen_code:s-123456","url":"https://wispen.test/t/t1",)"
        R"("visibility":"direct","event_count":{},"last_event_id":"{}"}})",
        count, last_id);
  }

  void Append(const std::string& line) {
    testutil::WriteFileOrDie(log_, testutil::ReadFileOrDie(log_) + line);
  }

  // The id of the last event the last batch carried.
  std::string LastSentEventID() const {
    auto batches = cloud_.RequestsTo(kTracePath + "/events/batch");
    if (batches.empty()) return "";
    auto v = json::Parse(BatchBody(batches.back()));
    if (!v) return "";
    return v->Find("events")->items().back().Find("id")->text();
  }

  // The next pass finds the trace holding what was sent so far.
  void CloudHoldsWhatWasSent(int count, int next_count) {
    cloud_.ScriptOnce(kTracePath, {200, TraceAnswer(count, LastSentEventID())});
    cloud_.ScriptOnce(kTracePath + "/events/batch",
                      {200, fmt::format(R"({{"upserted":2,"event_count":{}}})", next_count)});
  }

  // Runs the follow with `script` called at each wait (1-based); it returns
  // whether to go on without waiting, else the wait ends through SIGINT.
  Status Follow(std::vector<std::string> extra, std::function<bool(int)> script) {
    waits_ = 0;
    testutil::Override wait{shareFollowWait,
                            [&](const context::Context& ctx, std::chrono::nanoseconds d,
                                const std::vector<std::string>&) -> Status {
                              EXPECT_EQ(d, std::chrono::seconds(1));
                              if (script(++waits_)) return {};
                              ::raise(SIGINT);
                              ctx.WaitFor(std::chrono::seconds(30));
                              return ctx.Err();
                            }};
    std::vector<std::string> args = {"--session", "s-123456", "--follow", "--interval", "200ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  const std::string kStart =
      "Following qwen_code session s-123456, uploading new events every 1s. Ctrl+C stops.\n";
  int waits_ = 0;
};

TEST_F(ShareFollowTest, EndedSessionUploadsOnceWithoutWaiting) {
  Append(Line("s-123456", 9, "session.ended", ""));
  ASSERT_TRUE(Follow({}, [](int) { return false; }));
  EXPECT_EQ(waits_, 0);
  EXPECT_EQ(out_.str(), "https://wispen.test/t/t1\n");
  EXPECT_EQ(err_.str(), kStart +
                            "direct, 9 events. External id: qwen_code:s-123456\n"
                            "The session ended; https://wispen.test/t/t1 holds 9 events.\n");
  EXPECT_EQ(Sent("PUT").size(), 1u);
  EXPECT_EQ(Sent("POST").size(), 1u);

  // --json: one line per update, the last final and ended; no start line.
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
  ASSERT_TRUE(Follow({"--json"}, [](int) { return false; }));
  EXPECT_EQ(err_.str(), "");
  const std::string data =
      R"("trace_id":"t1","external_id":"qwen_code:s-123456","shared_url":"https://wispen.test/t/t1",)"
      R"("visibility":"direct","harness":"qwen_code","event_count":9,"uploaded":5,)"
      R"("selected_by":"session")";
  EXPECT_EQ(out_.str(), "{\"data\":{" + data + ",\"ended\":true},\"ok\":true}\n{\"data\":{" + data +
                            ",\"final\":true,\"ended\":true},\"ok\":true}\n");
}

TEST_F(ShareFollowTest, LiveSessionSendsWhatIsNewUntilInterrupted) {
  ASSERT_TRUE(Follow({}, [&](int n) {
    if (n == 1) {
      Append(Line("s-123456", 20, "command.executed", R"(,"command":{"command":"make t9"})"));
      CloudHoldsWhatWasSent(9, 10);
      return true;
    }
    if (n == 2) return true;  // nothing new: no upload, no output
    return false;
  }));
  EXPECT_EQ(waits_, 3);
  EXPECT_EQ(err_.str(), kStart +
                            "direct, 9 events. External id: qwen_code:s-123456\n"
                            "Uploaded 2 event(s); 10 in total.\n"
                            "Stopped following; https://wispen.test/t/t1 holds 10 events.\n");
  EXPECT_EQ(Sent("PUT").size(), 2u);
  // The later write keeps the trace's title and visibility.
  auto put = json::Parse(Sent("PUT").back().body);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->Find("visibility"), nullptr);
  EXPECT_EQ(put->Find("title"), nullptr);
  // The interrupt handler is gone once the command returns.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(ShareFollowTest, NothingToShareBeforeTheInterrupt) {
  testutil::WriteFileOrDie(log_, Line("s-123456", 0, "session.share_requested", ""));
  Status st = Follow({}, [](int) { return false; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stopped before the session had anything to share");
  EXPECT_EQ(err_.str(), kStart);
  EXPECT_TRUE(Sent("PUT").empty());
}

TEST_F(ShareFollowTest, ReadFailuresAndLaterSecretFindings) {
  const std::string saved = testutil::ReadFileOrDie(log_);
  // Four failed reads in a row (one warning for one text), then the session
  // can be read again and ends.
  Status st = Follow({}, [&](int n) {
    if (n == 1) fs::remove(log_);
    if (n == 5) {
      testutil::WriteFileOrDie(log_, saved + Line("s-123456", 30, "session.ended", ""));
      CloudHoldsWhatWasSent(9, 10);
    }
    return n <= 5;
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(waits_, 5);
  const std::string warn = "warning: could not read the session, retrying in 1s: ";
  const std::string err = err_.str();
  EXPECT_EQ(err.find(warn), err.rfind(warn)) << err;
  EXPECT_NE(err.find(warn), std::string::npos) << err;
  EXPECT_TRUE(
      err.ends_with("Uploaded 2 event(s); 10 in total.\n"
                    "The session ended; https://wispen.test/t/t1 holds 10 events.\n"))
      << err;

  // A fifth failure in a row stops following.
  testutil::WriteFileOrDie(log_, saved);
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
  st = Follow({}, [&](int n) {
    if (n == 1) fs::remove(log_);
    return n <= 6;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(waits_, 5);
  EXPECT_TRUE(st.error().Message().starts_with(
      "stopped following: the session could not be read 5 times in a row "
      "(https://wispen.test/t/t1 holds 9 events): "))
      << st.error().Message();

  // A secret in a later pass ends the follow with the scan's refusal.
  const fs::path scanner = TempDir() / "follow-scanner";
  testutil::WriteFileOrDie(scanner, R"(#!/bin/sh
for f in "$2"/*; do
  if grep -q 'make t9' "$f"; then
    echo "{\"SourceMetadata\":{\"Data\":{\"Filesystem\":{\"file\":\"$f\"}}},\"DetectorName\":\"AWS\"}"
  fi
done
)");
  ASSERT_EQ(::chmod(scanner.c_str(), 0755), 0);
  SetEnv("WISPEN_SHARE_SECRET_SCAN", scanner.string());
  testutil::WriteFileOrDie(log_, saved);
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
  const size_t puts = Sent("PUT").size();
  st = Follow({}, [&](int n) {
    Append(Line("s-123456", 40 + n, "command.executed", R"(,"command":{"command":"make t9"})"));
    CloudHoldsWhatWasSent(9, 10);
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(waits_, 1);
  EXPECT_TRUE(st.error().Message().starts_with("not sharing qwen_code:s-123456: TruffleHog found"))
      << st.error().Message();
  EXPECT_EQ(Sent("PUT").size(), puts + 1);
}


// shareUpload called the way the follow loop, the feedback share and git
// pre-push sharing call it.
class ShareUploadTest : public ShareCommandTest {
 protected:
  void SetUp() override {
    ShareCommandTest::SetUp();
    SignIn();
    cmd_ = NewShareCommand();
    cmd_->SetOut(&out_);
    cmd_->SetErr(&err_);
  }

  std::string Answer(int count, std::string_view last_id, int max_number = 0) const {
    return fmt::format(
        R"({{"id":"t1","external_id":"qwen_code:s-123456","url":"https://wispen.test/t/t1",)"
        R"("visibility":"direct","event_count":{},"last_event_id":"{}","max_number":{}}})",
        count, last_id, max_number);
  }

  // The trace event ids the log's session gives now, in payload order.
  std::vector<std::string> PayloadIDs() {
    std::vector<std::string> ids;
    auto printed = PrintedPayload({"--session", "s-123456"});
    for (const auto& e : printed.Find("events")->items()) ids.push_back(e.Find("id")->text());
    return ids;
  }

  sharePlan Prepare() {
    testutil::Override share_now{shareNow, [] { return kShareTestNow; }};
    auto subject = resolveShareSubject(*cmd_, "", "s-123456");
    EXPECT_TRUE(subject) << subject.error().Message();
    auto plan = prepareShare(*cmd_, *subject);
    EXPECT_TRUE(plan) << plan.error().Message();
    return *plan;
  }

  Status Upload(shareUploadRequest& req) {
    testutil::Override share_now{shareNow, [] { return kShareTestNow; }};
    auto client = newShareClient(*cmd_);
    EXPECT_TRUE(client) << client.error().Message();
    return shareUpload(*cmd_, context::Context::Background(), *client, req);
  }

  std::vector<std::string> PostedIDs() const {
    std::vector<std::string> ids;
    for (const auto& r : cloud_.RequestsTo(kTracePath + "/events/batch")) {
      auto v = json::Parse(BatchBody(r));
      for (const auto& e : v->Find("events")->items()) ids.push_back(e.Find("id")->text());
    }
    return ids;
  }

  // Commands "b1" and "b2" whose times do not parse ("not a time", and a
  // thirteenth month).
  std::pair<std::string, std::string> UntimedCommands() {
    std::string bad1 = Line("s-123456", 30, "command.executed", R"(,"command":{"command":"b1"})");
    std::string bad2 = Line("s-123456", 31, "command.executed", R"(,"command":{"command":"b2"})");
    bad1.replace(bad1.find("2025-01-02T03:30:00Z"), 20, "not a time");
    bad2.replace(bad2.find("2025-01-02T03:31:00Z"), 20, "2025-13-45T99:00:00Z");
    return {bad1, bad2};
  }

  std::unique_ptr<cli::Command> cmd_;
};

TEST_F(ShareUploadTest, FollowSendsWhatTheCloudLacks) {
  testutil::WriteFileOrDie(
      log_, testutil::ReadFileOrDie(log_) + Line("s-123456", 9, "session.ended", ""));
  const std::vector<std::string> ids = PayloadIDs();
  ASSERT_EQ(ids.size(), 5u);

  // A new trace: the asked visibility, every event.
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
  cloud_.ScriptOnce(kTracePath, {200, Answer(5, "")});
  cloud_.ScriptOnce(kTracePath + "/events/batch", {200, R"({"upserted":5,"event_count":5})"});
  ASSERT_TRUE(Run({"--session", "s-123456", "--follow", "--visibility", "private"}));
  auto put = json::Parse(Sent("PUT").back().body);
  ASSERT_TRUE(put);
  ASSERT_NE(put->Find("visibility"), nullptr);
  EXPECT_EQ(put->Find("visibility")->text(), "private");
  EXPECT_EQ(PostedIDs(), ids);

  // An existing trace holding two events by count: neither visibility nor
  // title is written, the events from the second on are sent, and the last
  // batch reply gives the count.
  cloud_.ScriptOnce(kTracePath, {200, Answer(4, "", 2)});
  cloud_.ScriptOnce(kTracePath, {200, Answer(4, "")});
  cloud_.ScriptOnce(kTracePath + "/events/batch", {200, R"({"upserted":4,"event_count":7})"});
  const size_t before = cloud_.RequestsTo(kTracePath + "/events/batch").size();
  ASSERT_TRUE(Run({"--session", "s-123456", "--follow", "--json"}));
  put = json::Parse(Sent("PUT").back().body);
  EXPECT_EQ(put->Find("visibility"), nullptr);
  EXPECT_EQ(put->Find("title"), nullptr);
  auto batches = cloud_.RequestsTo(kTracePath + "/events/batch");
  ASSERT_EQ(batches.size(), before + 1);
  std::vector<std::string> sent;
  auto last_batch = json::Parse(BatchBody(batches.back()));
  ASSERT_TRUE(last_batch);
  for (const auto& e : last_batch->Find("events")->items()) {
    sent.push_back(e.Find("id")->text());
  }
  EXPECT_EQ(sent, std::vector<std::string>(ids.begin() + 1, ids.end()));
  EXPECT_NE(out_.str().find(R"("event_count":7,"uploaded":4)"), std::string::npos) << out_.str();
  const std::string log = testutil::ReadFileOrDie(log_);
  auto record = morvellanobserve::UnmarshalEvent(log.substr(log.rfind('\n', log.size() - 2) + 1));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->event.action, "session.shared");
  EXPECT_TRUE(record->message.starts_with("session refreshed to ")) << record->message;
}

TEST_F(ShareUploadTest, BatchAndRecordFailures) {
  // A failing batch: the trace URL in the error and an empty result.
  cloud_.Script(kTracePath, {200, Answer(0, "")});
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no"})"});
  cloud_.ScriptOnce(kTracePath + "/events/batch", {500, R"({"detail":"batch store down"})"});
  shareUploadRequest req;
  req.subject = Prepare().subject;
  req.record = true;
  Status st = Upload(req);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("upload events to https://wispen.test/t/t1: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("batch store down"), std::string::npos);
  EXPECT_FALSE(isShareRecordError(st.error()));
  EXPECT_EQ(req.result.ExternalID, "");
  EXPECT_EQ(req.result.Uploaded, 0);
  EXPECT_EQ(req.used.session.ID, "s-123456");

  // The share event cannot be written: the share still counts, with its
  // result.
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no"})"});
  cloud_.Script(kTracePath + "/events/batch", {200, R"({"upserted":4,"event_count":4})"});
  shareUploadRequest rec;
  rec.plan = Prepare();
  rec.subject = rec.plan->subject;
  rec.readAt = kShareTestNow - std::chrono::minutes(1);
  rec.record = true;
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  ASSERT_TRUE(cmd_->Flags().Lookup("log-path")->Set((TempDir() / "file" / "log.jsonl").string()));
  st = Upload(rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isShareRecordError(st.error()));
  EXPECT_TRUE(
      st.error().Message().starts_with("shared, but the runtime log was not updated: "))
      << st.error().Message();
  EXPECT_EQ(shareRecordCause(st.error()).Message(),
            st.error().Message().substr(
                std::string_view("shared, but the runtime log was not updated: ").size()));
  EXPECT_EQ(rec.result.TraceID, "t1");
  EXPECT_EQ(rec.result.ExternalID, "qwen_code:s-123456");
  EXPECT_EQ(rec.result.SharedURL, "https://wispen.test/t/t1");
  EXPECT_EQ(rec.result.Uploaded, 4);
  EXPECT_EQ(rec.result.EventCount, 4);
  EXPECT_EQ(rec.result.SharedThrough, kShareTestNow - std::chrono::minutes(1));
}

TEST_F(ShareUploadTest, PreparedShareOvertakenByTheCloud) {
  const sharePlan prepared = Prepare();
  const std::vector<std::string> old_ids = PayloadIDs();
  ASSERT_EQ(old_ids.size(), 4u);
  // The session went on after the plan was made; the cloud has all of it.
  WriteLog(6);
  const std::vector<std::string> new_ids = PayloadIDs();
  ASSERT_EQ(new_ids.size(), 6u);
  morvellanobserve::ShareTraceStateV1 state;
  state.event_count = 6;

  struct Case {
    std::string name;
    bool with_state;
    std::string last_id;
    bool remove_log;
    bool want;
  };
  const Case cases[] = {
      {"no state", false, "", false, false},
      {"no last event", true, "", false, false},
      {"cloud holds newer events", true, new_ids[5], false, true},
      {"prepared share includes the last", true, old_ids[2], false, false},
      {"session cannot be read again", true, new_ids[5], true, false},
  };
  const std::string saved = testutil::ReadFileOrDie(log_);
  for (const auto& c : cases) {
    testutil::WriteFileOrDie(log_, saved);
    if (c.remove_log) fs::remove(log_);
    state.last_event_id = c.last_id;
    sharePlan plan = prepared;
    auto covered =
        sharePreparedCovered(*cmd_, "qwen_code:s-123456", c.with_state ? &state : nullptr, plan);
    ASSERT_TRUE(covered) << c.name << ": " << covered.error().Message();
    EXPECT_EQ(*covered, c.want) << c.name;
  }
  testutil::WriteFileOrDie(log_, saved);

  // A covered upload writes the trace again and sends nothing.
  cloud_.ScriptOnce(kTracePath, {200, Answer(6, new_ids[5])});
  cloud_.Script(kTracePath, {200, Answer(6, "")});
  shareUploadRequest req;
  req.plan = prepared;
  req.subject = prepared.subject;
  req.readAt = kShareTestNow;
  ASSERT_TRUE(Upload(req));
  EXPECT_EQ(Sent("PUT").size(), 1u);
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_EQ(req.result.Uploaded, 0);
  EXPECT_EQ(req.result.EventCount, 6);

  // One that includes the cloud's last event sends what follows it.
  cloud_.ScriptOnce(kTracePath, {200, Answer(3, old_ids[2])});
  cloud_.Script(kTracePath + "/events/batch", {200, R"({"upserted":2,"event_count":4})"});
  shareUploadRequest older;
  older.plan = prepared;
  older.subject = prepared.subject;
  ASSERT_TRUE(Upload(older));
  EXPECT_EQ(PostedIDs(), std::vector<std::string>(old_ids.begin() + 2, old_ids.end()));
  EXPECT_EQ(older.result.EventCount, 4);
}

TEST_F(ShareUploadTest, UnparsableTimestampsKeepTheirLogOrder) {
  // The payload's own sort puts events whose time does not parse first, in
  // log order; the share bundle then places untimed events after the timed
  // ones without changing their order.
  std::string log = testutil::ReadFileOrDie(log_);
  const auto [bad1, bad2] = UntimedCommands();
  testutil::WriteFileOrDie(log_, bad2 + log + bad1);
  auto printed = PrintedPayload({"--session", "s-123456"});
  const auto& events = printed.Find("events")->items();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_NE(json::Encode(events[0]).find("fix the bug"), std::string::npos) << json::Encode(printed);
  EXPECT_NE(json::Encode(events[4]).find("b2"), std::string::npos) << json::Encode(printed);
  EXPECT_NE(json::Encode(events[5]).find("b1"), std::string::npos) << json::Encode(printed);
}

TEST_F(ShareUploadTest, RequestBodiesAreThoseOfThePayloadsRecords) {
  // A second prompt and events whose times do not parse: the payload's sort
  // puts them first, so the bundle finds them out of order and starts over.
  std::string log = testutil::ReadFileOrDie(log_);
  const auto [bad1, bad2] = UntimedCommands();
  log += Line("s-123456", 20, "prompt.submitted", R"(,"prompt":{"text":"now \"the\" <docs>"})");
  log += Line("s-123456", 21, "command.executed",
              R"(,"command":{"command":"cat )" + w_ + R"(/README","exit_code":1,"output":"é"})");
  testutil::WriteFileOrDie(log_, bad2 + log + bad1);
  const auto ctx = context::Context::Background();
  testutil::Override share_now{shareNow, [] { return kShareTestNow; }};
  auto client = newShareClient(*cmd_);
  ASSERT_TRUE(client) << client.error().Message();
  const std::string batch_path = kTracePath + "/events/batch";
  cloud_.Script(kTracePath, {200, Answer(0, "")});
  cloud_.Script(batch_path, {200, R"({"upserted":1,"event_count":9})"});
  auto bodies = [&](size_t from) {
    std::vector<std::string> out;
    const auto requests = cloud_.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].method == "GET") continue;
      out.push_back(requests[i].method + " " + requests[i].path + "\n" + BatchBody(requests[i]));
    }
    return out;
  };

  // What the records of the payload send: the trace, then every event.
  const sharePlan plan = Prepare();
  auto records = payload(*cmd_, plan);
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->events.size(), 8u);
  size_t mark = cloud_.Requests().size();
  ASSERT_TRUE(client->PutTrace(ctx, records->external_id, records->trace));
  ASSERT_FALSE(client->PostEvents(ctx, records->external_id, records->events).error);
  const std::vector<std::string> want_new = bodies(mark);
  ASSERT_EQ(want_new.size(), 2u);
  EXPECT_NE(want_new[0].find(R"("title":"fix the bug")"), std::string::npos) << want_new[0];

  // The upload of a new trace sends the same bytes, also when a follow pass
  // has just built the payload, and when the upload is handed that payload.
  // shareUpload of the plan's subject, the cloud first answering `read`.
  auto upload_sends = [&](account::cloudfake::Answer read, const std::vector<std::string>& want,
                          int64_t uploaded) {
    cloud_.ScriptOnce(kTracePath, std::move(read));
    const size_t from = cloud_.Requests().size();
    shareUploadRequest req;
    req.subject = plan.subject;
    ASSERT_TRUE(Upload(req));
    EXPECT_EQ(bodies(from), want);
    EXPECT_EQ(req.result.Uploaded, uploaded);
    EXPECT_EQ(req.used.logEvents.size(), plan.events.size());
  };
  {
    shareSubject lent = plan.subject;
    std::optional<shareBuiltPayload> built;
    const shareFollowStateResult pass = shareFollowPass(*cmd_, lent, &built);
    ASSERT_FALSE(pass.error) << pass.error->Message();
    ASSERT_TRUE(built);
    // The events went with the payload.
    EXPECT_TRUE(lent.logEvents.empty());
    EXPECT_EQ(built->plan.events.size(), plan.events.size());
    cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
    const size_t from = cloud_.Requests().size();
    shareUploadRequest req;
    req.subject = lent;
    req.built = std::move(built);
    {
      // The upload starts a minute after the pass read the session: what is
      // shared reaches as far as that read.
      testutil::Override later{shareNow, [] { return kShareTestNow + std::chrono::minutes(1); }};
      auto client = newShareClient(*cmd_);
      ASSERT_TRUE(client) << client.error().Message();
      ASSERT_TRUE(shareUpload(*cmd_, context::Context::Background(), *client, req));
    }
    EXPECT_EQ(bodies(from), want_new);
    EXPECT_EQ(req.used.logEvents.size(), plan.events.size());
    EXPECT_EQ(req.result.SharedThrough, kShareTestNow);
    // A pass over the same inputs again builds nothing and lends nothing.
    std::optional<shareBuiltPayload> again;
    const shareFollowStateResult same = shareFollowPass(*cmd_, req.used, &again);
    EXPECT_EQ(same.key, pass.key);
    EXPECT_FALSE(again);
    EXPECT_EQ(req.used.logEvents.size(), plan.events.size());
  }
  const shareFollowStateResult followed = shareFollowState(*cmd_, plan.subject);
  ASSERT_FALSE(followed.error) << followed.error->Message();
  upload_sends({404, R"({"detail":"no such trace"})"}, want_new, 8);

  // So does `share`.
  cloud_.ScriptOnce(kTracePath, {404, R"({"detail":"no such trace"})"});
  mark = cloud_.Requests().size();
  ASSERT_TRUE(Run({"--session", "s-123456"}));
  EXPECT_EQ(bodies(mark), want_new);

  // A trace the cloud holds up to the fourth event: the trace without its
  // visibility and title, then the events from the fourth on.
  const std::string fourth = records->events[3].id;
  morvellanobserve::ShareTraceV1 trace = records->trace;
  trace.visibility.clear();
  trace.title.clear();
  mark = cloud_.Requests().size();
  ASSERT_TRUE(client->PutTrace(ctx, records->external_id, trace));
  ASSERT_FALSE(client
                   ->PostEvents(ctx, records->external_id,
                                morvellanobserve::ShareEventsAfter(records->events, fourth, 0))
                   .error);
  const std::vector<std::string> want_after = bodies(mark);
  upload_sends({200, Answer(4, fourth)}, want_after, 5);

  // And `share refresh`.
  cloud_.ScriptOnce(kTracePath, {200, Answer(4, fourth)});
  mark = cloud_.Requests().size();
  ASSERT_TRUE(Run({"refresh", "s-123456"}));
  EXPECT_EQ(bodies(mark), want_after);
}

TEST_F(ShareUploadTest, EventsDigestLeavesOutTheSystemsOwnRecords) {
  // A share's own record leaves the digest of what the payload's events are
  // built from as it was; a prompt changes it.
  const sharePlan before = Prepare();
  ASSERT_FALSE(before.subject.session.Directory.empty());
  testutil::WriteFileOrDie(
      log_, testutil::ReadFileOrDie(log_) + Line("s-123456", 9, "session.shared", ""));
  const sharePlan recorded = Prepare();
  ASSERT_EQ(recorded.events.size(), before.events.size() + 1);
  EXPECT_EQ(sharePlanEventsDigest(recorded), sharePlanEventsDigest(before));
  testutil::WriteFileOrDie(log_, testutil::ReadFileOrDie(log_) +
                                     Line("s-123456", 10, "prompt.submitted",
                                          R"(,"prompt":{"text":"and the tests"})"));
  const sharePlan prompted = Prepare();
  EXPECT_NE(sharePlanEventsDigest(prompted), sharePlanEventsDigest(recorded));
  // Without the session's directory, the first event of any kind sets the
  // one paths are made relative to: every event counts.
  sharePlan before_no_dir = before;
  sharePlan recorded_no_dir = recorded;
  before_no_dir.subject.session.Directory.clear();
  recorded_no_dir.subject.session.Directory.clear();
  EXPECT_NE(sharePlanEventsDigest(recorded_no_dir), sharePlanEventsDigest(before_no_dir));
}

TEST_F(ShareCommandTest, EnvironmentNamesAnOlderSessionOfAnotherRuntime) {
  morvellanobserve::activesession::Document doc;
  doc.sessions.push_back({"claude", "c-1", w_, kShareTestNow - std::chrono::hours(1)});
  testutil::WriteFileOrDie(UserBaseDir() / "active-sessions.json",
                           morvellanobserve::activesession::EncodeDocument(doc));
  testutil::ScopedEnv id("WISPEN_SESSION_ID", "s-123456");
  testutil::ScopedEnv h("WISPEN_HARNESS", "qwen");
  const fs::path saved = fs::current_path();
  fs::current_path(w_);
  Status st = Run({"--print"});
  fs::current_path(saved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "WISPEN_SESSION_ID=s-123456 names qwen_code session s-123456, but claude_code "
            "session c-1 worked in " +
                w_ +
                " more recently (2025-12-31T23:00:00Z); a runtime started from a qwen_code shell "
                "inherits its variables: pass --harness <runtime> for the runtime you are in, or "
                "--session <id>");
}

TEST(ShareHooksTest, CancelledWaitReturnsAtOnce) {
  auto ctx = context::Context::WithCancel(context::Context::Background());
  ctx.Cancel();
  const auto start = std::chrono::steady_clock::now();
  Status st = defaultShareFollowWait(ctx, std::chrono::hours(1), {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), context::ErrCanceled));
  EXPECT_TRUE(defaultShareFollowWait(context::Context::Background(), std::chrono::milliseconds(1), {}));
}


TEST(ShareHooksTest, StandardInputFromAFileIsNoTerminal) {
  testutil::TempDirectory dir;
  const fs::path file = dir.path() / "input";
  testutil::WriteFileOrDie(file, "y\n");
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 0), 0);
  ::close(fd);
  const bool share_terminal = shareStdinTerminal();
  const bool feedback_terminal = feedbackStdinTerminal();
  cli::Command login("login", "test");
  const int login_in = defaultLoginInput(login);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_FALSE(share_terminal);
  EXPECT_FALSE(feedback_terminal);
  EXPECT_EQ(login_in, -1);
}

}  // namespace
}  // namespace wispen::cmd
