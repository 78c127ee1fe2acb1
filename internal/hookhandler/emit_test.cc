#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::vector<json::Value> Lines(const fs::path& path) {
  std::vector<json::Value> out;
  if (!fs::exists(path)) return out;
  std::string text = ReadFileOrDie(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    auto v = json::Parse(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(v.has_value());
    if (v) out.push_back(*v);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

class EmitTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    hookhandler::Run() = RunState{};
    ResetProcessStateForTesting();
    morvellanobserve::ResetDedupeTailCache();
    log_ = TempDir() / "l" / "rt.jsonl";
  }
  Status Emit(std::string_view platform, std::string_view session, std::string_view action,
              std::string_view message, json::Value fields = json::Value::Object()) {
    hookhandler::Run().platform = std::string(platform);
    auto logger = NewHookLogger("test", platform, session);
    return EndpointEventWithFidelity(logger, action, "tool", "", message, "observed", fields);
  }
  fs::path log_;
};

TEST_F(EmitTest, TheEventLine) {
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  SetEnv("WISPEN_RUN_EPHEMERAL", "true");
  SetEnv("WISPEN_RUN_ID", " r-9 ");
  ASSERT_TRUE(Emit("claude", "s1", "tool.invoked", std::string(10000, 'm'),
                   J(R"({"model":"p/m","note":"key=AKIAIOSFODNN7EXAMPLE","drop":null})")));
  auto lines = Lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  const json::Value& ev = lines[0];
  EXPECT_EQ(detail::TextAt(ev, {"vendor"}), "wispen");
  EXPECT_EQ(detail::TextAt(ev, {"product"}), "endpoint-agent");
  EXPECT_EQ(detail::TextAt(ev, {"schema_version"}), "1.0");
  EXPECT_EQ(detail::TextAt(ev, {"severity"}), "info");
  EXPECT_EQ(json::Encode(*ev.Find("harness")), R"({"collection_method":"hook","name":"claude_code"})");
  EXPECT_EQ(detail::TextAt(ev, {"event", "kind"}), "agent_runtime");
  EXPECT_EQ(detail::TextAt(ev, {"event", "fidelity"}), "observed");
  auto re = regex::Regex::Compile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$)");
  EXPECT_TRUE(re->MatchString(detail::TextAt(ev, {"timestamp"})));
  EXPECT_EQ(json::Encode(*ev.Find("sequence")), "1");
  EXPECT_EQ(detail::TextAt(ev, {"trace", "id"}), "session:claude_code:s1");
  EXPECT_EQ(detail::TextAt(ev, {"endpoint", "os"}), "linux");
  EXPECT_EQ(detail::TextAt(ev, {"user", "uid"}), std::to_string(::geteuid()));
  EXPECT_EQ(detail::TextAt(ev, {"model"}), "m");
  EXPECT_EQ(detail::TextAt(ev, {"gen_ai", "provider", "name"}), "p");
  EXPECT_EQ(json::Encode(*ev.Find("run")), R"({"ephemeral":true,"run_id":"r-9"})");
  EXPECT_EQ(ev.Find("drop"), nullptr);
  EXPECT_EQ(detail::TextAt(ev, {"note"}).find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_LE(detail::TextAt(ev, {"message"}).size(), 4096u);
  EXPECT_GT(detail::TextAt(ev, {"message"}).size(), 4000u);

  SetEnv("WISPEN_RUN_EPHEMERAL", "yes");
  ASSERT_TRUE(Emit("pi", "s1", "session.started", "again"));
  lines = Lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::Encode(*lines[1].Find("run")), R"({"run_id":"r-9"})");
  EXPECT_EQ(detail::TextAt(lines[1], {"harness", "collection_method"}), "plugin");
  EXPECT_EQ(json::Encode(*lines[1].Find("sequence")), "2");
}

TEST_F(EmitTest, WhereTheLogIs) {
  ASSERT_TRUE(Emit("claude", "s1", "session.started", "nothing"));
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(EndpointLogPath(), "");
  SetEnv("WISPEN_ENDPOINT_LOG", "  ");
  SetEnv("WISPEN_LOG_PATH", log_.string());
  EXPECT_EQ(EndpointLogPath(), log_.string());
  ASSERT_TRUE(Emit("claude", "s1", "session.started", "here"));
  EXPECT_EQ(Lines(log_).size(), 1u);
  SetEnv("WISPEN_LOG_PATH", std::nullopt);
  SetEnv("WISPEN_ENDPOINT_MODE", "1");
  EXPECT_EQ(EndpointLogPath(), (UserBaseDir() / "logs" / "runtime.jsonl").string());
}

TEST_F(EmitTest, DuplicatesAndTheLogLock) {
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  json::Value fields = J(R"({"tool":{"name":"Bash"},"gen_ai":{"tool":{"call":{"id":"c1"}}}})");
  ASSERT_TRUE(Emit("claude", "s1", "tool.invoked", "same", fields));
  ASSERT_TRUE(Emit("claude", "s1", "tool.invoked", "same", fields));
  EXPECT_EQ(Lines(log_).size(), 1u);

  // A holder of the lock file keeps the write waiting until it lets go.
  const std::string lock_path = log_.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread writer([&] { EXPECT_TRUE(Emit("claude", "s1", "session.started", "later")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Lines(log_).size(), 1u);
  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  writer.join();
  ::close(fd);
  EXPECT_EQ(Lines(log_).size(), 2u);
}

TEST_F(EmitTest, FailureIsReportedOncePerPath) {
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  testutil::Override seam{writeEndpointJSONFile, [](const std::string&, const json::Value&) {
                            return Status(errors::New("permission denied"));
                          }};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Emit("dsh", "", "tool.invoked", "a"));
  EXPECT_FALSE(Emit("dsh", "", "tool.invoked", "b"));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string report =
      "wispen-hooks: this event was NOT recorded: cannot write the Wispen runtime log " +
      log_.string() + " (permission denied).\n";
  EXPECT_EQ(err,
            "logging: failed to write endpoint event to " + log_.string() +
                ": permission denied\n" + report +
                "wispen-hooks: DeepSeek Harness runs hooks inside the session sandbox, which can "
                "write only the session workspace unless the sandbox mode is danger-full-access; "
                "if this session is sandboxed, that is the cause and live hook capture is off "
                "for it.\n"
                "wispen-hooks: run `wispen endpoint dsh sync` outside the harness to backfill "
                "this session from DeepSeek's own session store, and `wispen endpoint doctor` to "
                "check hook capture.\n"
                "logging: failed to write endpoint event to " +
                log_.string() + ": permission denied\n");
}

TEST_F(EmitTest, ASpoolGitignoreThatReincludesRefusesStaging) {
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  testutil::Override seam{writeEndpointJSONFile, [](const std::string&, const json::Value&) {
                            return Status(errors::New("read-only file system"));
                          }};
  const fs::path ws = TempDir() / "ws";
  WriteFileOrDie(ws / ".wispen" / "spool" / ".gitignore", "*\n!keep\n");
  json::Value fields = J(R"({"session":{"id":"s1","working_directory":")" + ws.string() + "\"}}");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Emit("claude", "s1", "session.started", "x", fields));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("wispen-hooks: this event was NOT recorded: cannot write the Wispen runtime "
                     "log " + log_.string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("then run `wispen endpoint doctor`.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / ".wispen" / "spool" / "claude_code"));

  // A gitignore with comments and "*" is accepted.
  WriteFileOrDie(ws / ".wispen" / "spool" / ".gitignore", "# ours\n  *  \n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Emit("claude", "s1", "session.started", "y", fields));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(ws / ".wispen" / "spool" / "claude_code" / "s1" / "pending.jsonl"));
}

// The built-in write excerpts and sanitises the event itself: when its
// delivery fails, the line it encoded is the one staged, byte for byte the
// line the event encodes to (what a replaced write that fails leads to).
TEST_F(EmitTest, TheStagedLineOfAFailedWriteIsTheEventsLine) {
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  testutil::Override clock{sys::Now, [] {
                             return std::chrono::system_clock::time_point(
                                 std::chrono::seconds(1767323045));
                           }};
  // A folder where the log should be: the folder check passes, the event is
  // encoded, and its delivery fails.
  fs::create_directories(log_);
  const fs::path ws = TempDir() / "ws";
  const fs::path pending = ws / ".wispen" / "spool" / "claude_code" / "s1" / "pending.jsonl";
  json::Value fields = J(R"({"session":{"id":"s1","working_directory":")" + ws.string() +
                         R"("},"tool":{"name":"Bash","command":"export API_KEY=)"
                         R"(sk-abcdefghijklmnopqrstuvwxyz0123 && make"},"repository":"r"})");
  fields.Set("content", J(R"({"text":")" + std::string(6000, 'x') + R"("})"));
  // A text cut at the cap just after a secret: cut and redacted again, it
  // would not be the same text.
  fields.Set("prompt", json::Value::String(std::string(4070, 'p') +
                                           " password=hunter2hunter2 token=ghp_" +
                                           std::string(36, 'a') + std::string(300, 'q')));
  auto staged = [&] {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Emit("claude", "s1", "tool.invoked", "Command make", fields));
    (void)testing::internal::GetCapturedStderr();
    const std::string text = ReadFileOrDie(pending);
    std::error_code ec;
    fs::remove(pending, ec);
    ResetProcessStateForTesting();
    return text;
  };
  const std::string built_in = staged();
  ASSERT_NE(built_in.find("[REDACTED]"), std::string::npos) << built_in;
  testutil::Override seam{writeEndpointJSONFile, [](const std::string&, const json::Value&) {
                            return Status(errors::New("read-only file system"));
                          }};
  EXPECT_EQ(staged(), built_in);
}

TEST_F(EmitTest, ActiveSessionAndAutoShareOncePerSession) {
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  SetEnv("WISPEN_DISABLE_GIT_METADATA", "1");
  WriteFileOrDie(UserBaseDir() / "share.json",
                 R"({"schema_version":"wispen.share_settings.v1","auto":{"enabled":true,"visibility":"private"}})");
  const std::string ws = (TempDir() / "ws").string();
  json::Value fields =
      J(R"({"session":{"id":"s1","working_directory":")" + ws + R"("},"repository":")" + ws + "\"}");
  ASSERT_TRUE(Emit("claude", "s1", "session.started", "one", fields));
  ASSERT_TRUE(Emit("claude", "s1", "prompt.submitted", "two", fields));
  auto lines = Lines(log_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(detail::TextAt(lines[1], {"event", "action"}), "session.share_requested");
  EXPECT_EQ(detail::TextAt(lines[1], {"message"}), "Auto-share requested for this session");
  EXPECT_EQ(detail::TextAt(lines[1], {"event", "fidelity"}), "inferred");
  EXPECT_EQ(detail::TextAt(lines[1], {"share", "visibility"}), "private");
  EXPECT_EQ(detail::TextAt(lines[1], {"repository"}), ws);
  EXPECT_EQ(detail::TextAt(lines[2], {"event", "action"}), "prompt.submitted");
  const std::string registry = ReadFileOrDie(UserBaseDir() / "active-sessions.json");
  auto doc = json::Parse(registry);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(detail::TextAt(*doc, {"schema_version"}), "wispen.active_sessions.v1");
  ASSERT_EQ(doc->Find("sessions")->items().size(), 1u);
  EXPECT_EQ(detail::TextAt(doc->Find("sessions")->items()[0], {"working_directory"}), ws);
  EXPECT_EQ(doc->Find("share_requested")->items().size(), 1u);
}

TEST_F(EmitTest, AutoShareFollowsProjectSettingsAndMarkers) {
  namespace sa = morvellanobserve::shareauto;
  SetEnv("WISPEN_ENDPOINT_LOG", log_.string());
  SetEnv("WISPEN_DISABLE_GIT_METADATA", "1");
  const fs::path project = TempDir() / "p";
  const fs::path clone = TempDir() / "clone";
  fs::create_directories(project / "src");
  fs::create_directories(clone);
  // The files `share auto enable --project` writes, and a cloned repository
  // whose marker asks for auto-share without the user's own setting.
  sa::Settings settings;
  settings.projects.push_back({project.string(), true, "direct"});
  ASSERT_TRUE(sa::Save((UserBaseDir() / "share.json").string(), settings));
  sa::Marker on;
  on.auto_ = {true, "", "public"};
  ASSERT_TRUE(sa::SaveMarker(project.string(), on));
  ASSERT_TRUE(sa::SaveMarker(clone.string(), on));
  auto fields = [](const fs::path& dir) {
    return J(R"({"session":{"id":"s-)" + dir.filename().string() + R"(","working_directory":")" +
             dir.string() + "\"}}");
  };
  ASSERT_TRUE(Emit("claude", "s-src", "session.started", "one", fields(project / "src")));
  ASSERT_TRUE(Emit("claude", "s-clone", "session.started", "two", fields(clone)));
  auto lines = Lines(log_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(detail::TextAt(lines[1], {"event", "action"}), "session.share_requested");
  EXPECT_EQ(detail::TextAt(lines[1], {"share", "visibility"}), "direct");
  EXPECT_EQ(detail::TextAt(lines[2], {"event", "action"}), "session.started");
  EXPECT_EQ(detail::TextAt(lines[2], {"session", "id"}), "s-clone");
}

// The line of an event without an id is the whole event sanitised with the
// id of its unstamped line set, byte for byte, whatever the event section
// is; an id already there stays.
TEST_F(EmitTest, TheStampedLineIsTheSanitisedEventWithItsId) {
  namespace mo = morvellanobserve;
  const std::vector<std::string> events = {
      R"({"event":{"action":"command.executed"},"tool":{"command":"curl -u bob:hunter22 https://x"}})",
      R"({"event":{"action":"a","id":""},"api_key":"sk-abcdefghijklmnopqrstuvwx","n":3})",
      R"({"event":"not an object","message":"password=swordfish"})",
      R"({"message":"no event section"})",
      R"({"event":{"id":"fixed","action":"a"},"token":"t0k3n"})",
      // Members on both sides of the section, whose encoding is replaced in
      // the line; escapes and non-ASCII in and around it.
      R"({"zeta":1,"event":{"action":"a<b>\u2028","kind":"x\"y"},"alpha":"é","endpoint":{"os":"l"}})",
      // More members than the writer sorts on the stack, and repeated names.
      R"({"m":1,"l":2,"k":3,"j":4,"i":5,"h":6,"g":7,"f":8,"e":9,"d":10,"c":11,"b":12,"a":13,
          "event":{"action":"many"},"y":14,"x":15,"w":16,"v":17})",
      R"({"event":{"action":"first"},"n":1,"event":{"action":"second"}})",
      R"({"event":{},"z":{"event":{"action":"nested"}}})",
  };
  for (const std::string& text : events) {
    const json::Value event = J(text);
    json::Value sanitized = mo::SanitizeMap(event, true, 4096);
    std::string expect = json::Encode(sanitized);
    const json::Value* section = sanitized.Find("event");
    const json::Value* id = section != nullptr && section->is_object() ? section->Find("id") : nullptr;
    if (id == nullptr || !id->is_string() || id->text().empty()) {
      json::Value copy = event;
      json::Value* e = copy.Find("event");
      if (e == nullptr || !e->is_object()) {
        copy.Set("event", json::Value::Object());
        e = copy.Find("event");
      }
      e->Set("id", json::Value::String(mo::EventIDForLine(expect)));
      expect = json::Encode(mo::SanitizeMap(copy, true, 4096));
    }
    auto line = EncodeEndpointLine(event, false);
    ASSERT_TRUE(line.has_value()) << text;
    EXPECT_EQ(*line, expect) << text;
  }
}

}  // namespace
}  // namespace wispen::hookhandler
