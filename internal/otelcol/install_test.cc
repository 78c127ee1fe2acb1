// The install as a user runs it, with the OTLP forward: the built wispen CLI
// installs the built collector beside it (supervised where no service manager
// runs), a Claude Code hook and an OTLP record are then recorded locally, and
// the record, but not the hook event, reaches the forward peer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/otelcol/otlp.h"
#include "internal/otelcol/receivers.h"
#include "lib/json/value.h"
#include "lib/sys/process.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::otelcol {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

const std::string kWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

class OtelcolInstall : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_ONBOARDING", "0");
    SetEnv("WISPEN_BACKFILL", "0");
  }

  void TearDown() override {
    // A collector an assertion left running is stopped here.
    (void)Wispen({"endpoint", "uninstall"});
    if (int pid = CollectorPid(); pid > 1) ::kill(pid, SIGKILL);
    TempHomeTest::TearDown();
  }

  sys::RunResult Wispen(std::vector<std::string> args, std::optional<std::string> input = {},
                        std::string program = kWispen) {
    sys::RunOptions o;
    o.argv = {std::move(program)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stderr_to = sys::RunOptions::Stderr::kMerge;
    o.deadline = std::chrono::seconds(120);
    if (input) o.input = *input;
    return sys::RunProgram(o);
  }

  int CollectorPid() {
    std::ifstream in(UserBaseDir() / "collector.pid");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = json::Parse(text);
    if (!v || !v->is_object() || v->Find("pid") == nullptr) return 0;
    return static_cast<int>(v->Find("pid")->AsInt64().value_or(0));
  }

  std::vector<mo::Event> Logged() {
    std::vector<mo::Event> out;
    std::ifstream in(UserBaseDir() / "logs" / "runtime.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (auto e = mo::UnmarshalEvent(line)) out.push_back(std::move(*e));
    }
    return out;
  }

  // The command the install wrote for Claude Code's PostToolUse hook.
  std::string PostToolHook() {
    auto settings = json::Parse(testutil::ReadFileOrDie(Home() / ".claude" / "settings.json"));
    if (!settings) return "";
    const json::Value* hooks = settings->Find("hooks");
    const json::Value* post = hooks ? hooks->Find("PostToolUse") : nullptr;
    if (post == nullptr || post->items().empty()) return "";
    const json::Value* inner = post->items()[0].Find("hooks");
    if (inner == nullptr || inner->items().empty()) return "";
    const json::Value* command = inner->items()[0].Find("command");
    return command ? command->text() : "";
  }
};

template <class F>
bool WaitFor(F&& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

TEST_F(OtelcolInstall, ForwardInstallRecordsLocallyAndForwardsTheRuntimeTelemetry) {
  for (bool grpc : {true, false}) {
    SCOPED_TRACE(grpc ? "grpc" : "http/protobuf");
    // The forward peer.
    std::mutex mu;
    std::vector<Record> forwarded;
    std::vector<std::string> keys;
    std::unique_ptr<GRPCReceiver> grpc_peer;
    httplib::Server http_peer;
    std::thread serving;
    std::string endpoint;
    auto keep = [&](std::string_view body, std::string key) {
      auto got = DecodeProtobuf(Signal::kLogs, body);
      std::lock_guard lock(mu);
      keys.push_back(std::move(key));
      if (got) forwarded.insert(forwarded.end(), got->begin(), got->end());
    };
    if (grpc) {
      auto g = GRPCReceiver::Start(0, 4 << 20, [&](Signal s, std::string_view body, std::string_view) {
        if (s == Signal::kLogs) keep(body, "");
        return ExportAnswer{};
      });
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      grpc_peer = std::move(*g);
      endpoint = fmt::format("127.0.0.1:{}", grpc_peer->Port());
    } else {
      http_peer.Post("/otlp/v1/logs", [&](const httplib::Request& req, httplib::Response&) {
        keep(req.body, req.get_header_value("X-Api-Key"));
      });
      http_peer.Post(R"(/otlp/v1/(metrics|traces))",
                     [](const httplib::Request&, httplib::Response&) {});
      int port = http_peer.bind_to_any_port("127.0.0.1");
      ASSERT_GT(port, 0);
      serving = std::thread([&] { http_peer.listen_after_bind(); });
      endpoint = fmt::format("http://127.0.0.1:{}/otlp", port);
    }
    auto stop_peer = [&] {
      if (grpc_peer) grpc_peer->Shutdown();
      if (serving.joinable()) {
        http_peer.stop();
        serving.join();
      }
    };

    const int grpc_port = testutil::FreeLoopbackPort();
    const int http_port = testutil::FreeLoopbackPort();
    const int health_port = testutil::FreeLoopbackPort();
    std::vector<std::string> install = {
        "endpoint", "install", "--harness", "claude", "--no-backfill",
        "--otlp-grpc-port", std::to_string(grpc_port),
        "--otlp-http-port", std::to_string(http_port),
        "--health-port", std::to_string(health_port),
        "--otlp-forward-endpoint", endpoint,
        "--otlp-forward-header", "X-Api-Key=forward-secret-value"};
    if (grpc) {
      install.push_back("--otlp-forward-insecure");
    } else {
      install.insert(install.end(), {"--otlp-forward-protocol", "http/protobuf"});
    }
    sys::RunResult run = Wispen(install);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    ASSERT_GT(CollectorPid(), 1) << run.output;
    sys::RunResult status = Wispen({"status"});
    EXPECT_NE(status.output.find("running=true"), std::string::npos) << status.output;

    // A Claude Code hook, run as Claude Code runs it.
    const std::string hook = PostToolHook();
    ASSERT_FALSE(hook.empty());
    const std::string payload = fmt::format(
        R"({{"session_id":"hook-session","hook_event_name":"PostToolUse","tool_name":"Bash",
        "tool_input":{{"command":"ls"}},"tool_response":{{"stdout":"a\nb"}},"cwd":"{}"}})",
        Home().string());
    sys::RunResult hooked = Wispen({"-c", hook}, payload, "/bin/sh");
    EXPECT_TRUE(hooked.Succeeded()) << hooked.output;

    // One OTLP record as Claude Code sends it.
    httplib::Client client("127.0.0.1", http_port);
    client.set_read_timeout(10, 0);
    auto posted = client.Post(
        "/v1/logs",
        R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":
        {"stringValue":"claude-code"}}]},"scopeLogs":[{"logRecords":[{"timeUnixNano":
        "1767225600000000000","eventName":"claude_code.api_request","attributes":[{"key":
        "session.id","value":{"stringValue":"otlp-session"}},{"key":"input_tokens","value":
        {"intValue":40}},{"key":"cost_usd","value":{"doubleValue":0.02}}]}]}]}]})",
        "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << posted->body;

    auto sessions = [&] {
      std::map<std::string, std::string> by_session;  // session -> collection method
      for (const auto& e : Logged()) {
        if (e.session) by_session[e.session->id] = e.harness.collection_method;
        // The peer lookup names the account that sent the OTLP record.
        if (e.session && e.session->id == "otlp-session") {
          EXPECT_EQ(e.user.uid, std::to_string(::geteuid()));
        }
      }
      return by_session;
    };
    EXPECT_TRUE(WaitFor([&] { return sessions().size() >= 2; }));
    auto logged = sessions();
    EXPECT_EQ(logged["hook-session"], "hook");
    EXPECT_EQ(logged["otlp-session"], "otlp");
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !forwarded.empty();
    }));

    // The collector's own output never shows the header value.
    if (fs::exists(UserBaseDir() / "collector.out")) {
      EXPECT_EQ(testutil::ReadFileOrDie(UserBaseDir() / "collector.out").find("forward-secret-value"),
                std::string::npos);
    }
    sys::RunResult removed = Wispen({"endpoint", "uninstall"});
    EXPECT_TRUE(removed.Succeeded()) << removed.output;
    stop_peer();
    std::lock_guard lock(mu);
    ASSERT_EQ(forwarded.size(), 1u);
    const json::Value* session = forwarded[0].Find("session.id");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->text(), "otlp-session");
    if (!grpc) {
      for (const auto& k : keys) EXPECT_EQ(k, "forward-secret-value");
    }
  }
}

}  // namespace
}  // namespace wispen::otelcol
