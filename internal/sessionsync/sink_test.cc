#include "internal/sessionsync/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace wispen::sessionsync {
namespace {

using morvellanobserve::Event;
namespace writer = runtimelog::writer;

Event PromptEvent(std::string text) {
  Event e;
  e.event.id = "e1";
  e.event.action = "prompt.submitted";
  e.prompt = morvellanobserve::PromptInfo{"", std::move(text)};
  return e;
}

class SinkTest : public testutil::TempHomeTest {};

TEST_F(SinkTest, ModesTable) {
  int appended = 0;
  testutil::Override append{AppendEvent, [&](const Event&, const AppendOptions&) -> Status {
                              ++appended;
                              return {};
                            }};
  testutil::Override clean{SanitizeForPrint, [](Event& e) -> Status {
                             e.prompt->text = "token=[REDACTED]";
                             return {};
                           }};
  cli::StringWriter out;
  struct Case {
    std::string name;
    Sink sink;
    std::string printed;
    int appended;
    bool guarded;
  };
  const std::string line = morvellanobserve::MarshalEvent([] {
                             Event e = PromptEvent("token=[REDACTED]");
                             return e;
                           }()) +
                           "\n";
  std::vector<Case> cases = {
      {"print and write prints only", Sink{true, &out, true, {}, nullptr}, line, 0, false},
      {"print without writer drops", Sink{true, nullptr, false, {}, nullptr}, "", 0, false},
      {"neither accepts and drops", Sink{false, nullptr, false, {}, nullptr}, "", 0, false},
      {"write appends", Sink{false, &out, true, {}, nullptr}, "", 1, true},
  };
  for (auto& c : cases) {
    out.clear();
    appended = 0;
    c.sink.GuardRetention();
    EXPECT_EQ(c.sink.log.guard != nullptr, c.guarded) << c.name;
    ASSERT_TRUE(c.sink.Emit(PromptEvent("token=sk-live-1234567890abcdef"))) << c.name;
    EXPECT_EQ(out.str(), c.printed) << c.name;
    EXPECT_EQ(appended, c.appended) << c.name;
    auto counts = c.sink.Retention();
    EXPECT_EQ(counts.retained, 0);
    EXPECT_FALSE(counts.error);
  }
}

// A tool call whose prompt, command and result each carry a credential.
struct SecretCall {
  std::string bearer = "Zq9xW2vB7nM4kL1pR8tYc3Dh6Jf0Gs5Ka2Ne7Pu9";
  std::string key_id = "AKIAQ3T7W9X2Z4B6N8M1";
  std::string key_secret = "r8Vt2Kq9Lm4Xp7Wz1Nc5Hb3Jd6Fg0Sy8Ue2Ta4Qx";
  std::string prompt = "call the API with Authorization: Bearer " + bearer;
  std::string command =
      "curl -H 'Authorization: Bearer " + bearer + "' https://api.example.test/v1/items";
  std::string result = "aws_access_key_id = " + key_id + "\naws_secret_access_key = " + key_secret;

  Event event() const {
    Event e;
    e.timestamp = "2026-03-01T08:05:09.120000000Z";
    e.vendor = "wispen";
    e.product = "endpoint-agent";
    e.schema_version = "1.0";
    e.event.kind = "agent_runtime";
    e.event.action = "tool.invoked";
    e.event.category = "tool";
    e.severity = "info";
    e.endpoint.os = "linux";
    e.user.name = "dev";
    e.harness.name = "codex";
    e.harness.collection_method = "hook";
    e.session = morvellanobserve::SessionInfo{"s1", "/work/repo"};
    e.prompt = morvellanobserve::PromptInfo{"p1", prompt};
    e.command = morvellanobserve::CommandInfo{};
    e.command->command = command;
    e.gen_ai = morvellanobserve::GenAIInfo{};
    e.gen_ai->tool = morvellanobserve::GenAIToolInfo{};
    e.gen_ai->tool->name = "Bash";
    e.gen_ai->tool->call = morvellanobserve::GenAIToolCallInfo{};
    e.gen_ai->tool->call->id = "call-1";
    e.gen_ai->tool->call->result = json::Value::String(result);
    return e;
  }

  void ExpectScrubbed(const std::string& text) const {
    for (const std::string& secret : {bearer, key_id, key_secret})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
};

TEST_F(SinkTest, AppendsThroughTheWriterWithSecretsRedacted) {
  SecretCall call;
  ASSERT_EQ(call.bearer.size(), 40u);
  ASSERT_EQ(call.key_secret.size(), 40u);
  const auto log = TempDir() / "logs" / "runtime.jsonl";
  Sink sink{false, nullptr, true, {}, nullptr};
  sink.log.path = log.string();
  sink.log.user_mode = true;
  sink.GuardRetention();
  ASSERT_TRUE(sink.Emit(call.event()));

  auto bytes = sys::ReadFile(log);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  call.ExpectScrubbed(*bytes);
  ASSERT_FALSE(bytes->empty());
  auto line = json::Parse(std::string_view(*bytes).substr(0, bytes->find('\n')));
  ASSERT_TRUE(line) << *bytes;
  auto text_at = [&](std::initializer_list<std::string_view> keys) -> std::string {
    const json::Value* v = &*line;
    for (std::string_view k : keys) {
      v = v->Find(k);
      if (v == nullptr) return "<absent>";
    }
    return v->is_string() ? v->text() : "<not text>";
  };
  const std::string prompt = morvellanobserve::redactString(call.prompt);
  const std::string command = morvellanobserve::redactString(call.command);
  const std::string result = morvellanobserve::redactString(call.result);
  EXPECT_NE(prompt.find("[REDACTED]"), std::string::npos);
  EXPECT_NE(command.find("[REDACTED]"), std::string::npos);
  EXPECT_NE(result.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(text_at({"prompt", "text"}), prompt);
  EXPECT_EQ(text_at({"command", "command"}), command);
  EXPECT_EQ(text_at({"gen_ai", "tool", "call", "result"}), result);
  EXPECT_EQ(sink.Retention().retained, 1);
}

TEST_F(SinkTest, PrintsSanitisedEvents) {
  SecretCall call;
  cli::StringWriter out;
  Sink print{true, &out, false, {}, nullptr};
  ASSERT_TRUE(print.Emit(call.event()));
  ASSERT_TRUE(out.str().ends_with("\n"));
  call.ExpectScrubbed(out.str());
  auto line = json::Parse(std::string_view(out.str()).substr(0, out.str().size() - 1));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Find("prompt")->Find("text")->text(),
            morvellanobserve::redactString(call.prompt));
}

// Appends `n` lines to `log` and records them in the guard as the writer does.
void AppendLines(writer::RetentionGuard& guard, const std::filesystem::path& log, int n) {
  for (int i = 0; i < n; ++i) {
    std::string line = "{\"n\":" + std::to_string(i) + "}\n";
    sys::Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    guard.Record(log, 0, line, writer::StatFd(fd.get()));
  }
}

TEST_F(SinkTest, RetentionCountsRotatedOut) {
  const auto log = TempDir() / "runtime.jsonl";
  std::filesystem::create_directories(TempDir());
  Sink sink{false, nullptr, true, {}, nullptr};
  sink.GuardRetention();
  AppendLines(*sink.log.guard, log, 3);
  // Another writer's rotations push those lines past the local view.
  std::filesystem::rename(log, TempDir() / "runtime.jsonl.6");
  AppendLines(*sink.log.guard, log, 7);

  Retention r;
  auto err = r.Finish(std::nullopt, sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "3 of the 10 events this sweep wrote were rotated out of the local view of the "
            "runtime log by another writer before it finished");
  EXPECT_EQ(r.events_retained, 7);
  EXPECT_EQ(r.events_rotated_out, 3);
  EXPECT_FALSE(r.retention_limited);

  Retention limited;
  EXPECT_TRUE(
      limited.Finish(errors::Wrap(Error(writer::ErrLocalViewFull), "Fake session x"), sink));
  EXPECT_TRUE(limited.retention_limited);
  Retention budget;
  (void)budget.Finish(Error(writer::ErrBudgetExceeded), sink);
  EXPECT_FALSE(budget.retention_limited);
}

TEST(StoppedTest, Table) {
  EXPECT_TRUE(Stopped(errors::Wrap(Error(writer::ErrBudgetExceeded), "Claude session a")));
  EXPECT_TRUE(Stopped(errors::Join({Error("x"), Error(writer::ErrLocalViewFull)})));
  EXPECT_FALSE(Stopped(sys::ErrnoError(EIO, "read", "/x")));
  EXPECT_FALSE(Stopped(std::optional<Error>{}));
}

// A trace collector's summary written as such a collector writes its own:
// the trace counters, then the retention's.
struct OwnTraceSummary : TraceCounts {};
constexpr auto JsonFields(json::Tag<OwnTraceSummary>) {
  return std::tuple_cat(TraceCountFields(), RetentionFields());
}

TEST(TraceSummaryTest, WritesTheTraceCountersThenTheRetention) {
  TraceSummary shared;
  OwnTraceSummary own;
  for (TraceCounts* s : {static_cast<TraceCounts*>(&shared), static_cast<TraceCounts*>(&own)}) {
    s->traces = 3;
    s->traces_changed = 2;
    s->events_emitted = 9;
    s->errors = 1;
    s->events_retained = 4;
    s->retention_limited = true;
  }
  const std::string got = json::Marshal(shared);
  EXPECT_EQ(got, json::Marshal(own));
  EXPECT_TRUE(got.starts_with(R"({"traces":3,"traces_changed":2,"events_emitted":9,"errors":1,)"))
      << got;
  EXPECT_NE(got.find(R"("events_retained":4)"), std::string::npos) << got;
}

}  // namespace
}  // namespace wispen::sessionsync
