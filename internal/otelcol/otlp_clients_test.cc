// The OpenTelemetry JavaScript exporters (gRPC, HTTP/protobuf, HTTP/JSON)
// sending runtime-shaped logs and metrics to the collector.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <tuple>

#include "internal/otelcol/otelcol.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::otelcol {
namespace {

namespace mo = morvellanobserve;

class OtelcolJSClients : public testutil::TempHomeTest {};

#if defined(WISPEN_NODE) && defined(WISPEN_OTLP_CLIENTS)
int RunNode(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(WISPEN_NODE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(WISPEN_NODE, argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(OtelcolJSClients, EveryExporterAndRuntimeShapeLandsOnce) {
  std::filesystem::path log = TempDir() / "runtime.jsonl";
  Settings s;
  s.grpc_port = 0;
  s.http_port = 0;
  s.http_loopback_auth = true;
  s.log_path = log.string();
  s.batch_timeout = std::chrono::milliseconds(20);
  s.logs.defined = s.metrics.defined = s.traces.defined = true;
  s.logs.batch = s.metrics.batch = true;
  auto c = Collector::Start(s, "test");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const std::string script = std::string(WISPEN_OTLP_CLIENTS) + "/send.mjs";
  ASSERT_TRUE(std::filesystem::exists(std::string(WISPEN_OTLP_CLIENTS) +
                                      "/node_modules/@opentelemetry/sdk-logs"))
      << "the OTLP test clients are not installed in " << WISPEN_OTLP_CLIENTS
      << ": the build runs npm install there (it needs the package registry)";
  for (const char* protocol : {"grpc", "proto", "http"}) {
    for (const char* shape : {"claude", "codex", "gemini"}) {
      std::string session = fmt::format("{}-{}", shape, protocol);
      int rc = RunNode({script, "--protocol", protocol, "--grpc",
                        std::to_string((*c)->GRPCPort()), "--http",
                        std::to_string((*c)->HTTPPort()), "--shape", shape, "--session", session});
      ASSERT_EQ(rc, 0) << protocol << " " << shape;
    }
  }
  ASSERT_TRUE((*c)->Shutdown());

  // Each run sends one log record and two token points (input, output).
  std::map<std::tuple<std::string, std::string, std::string>, int> seen;
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.find("sk-ant-api03-"), std::string::npos) << "the secret is redacted";
    auto e = mo::UnmarshalEvent(line);
    ASSERT_TRUE(e.has_value()) << line;
    EXPECT_EQ(e->harness.collection_method, "otlp");
    ASSERT_TRUE(e->session.has_value()) << line;
    ASSERT_TRUE(e->gen_ai.has_value() && e->gen_ai->usage.has_value()) << line;
    std::string type;
    if (auto it = e->raw.find("type"); it != e->raw.end()) type = it->second.text();
    ++seen[{e->session->id, e->message, type}];
  }
  EXPECT_EQ(lines, 27);
  for (const auto& [key, n] : seen) {
    EXPECT_EQ(n, 1) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
  }
  EXPECT_EQ(seen.size(), 27u);
  EXPECT_EQ(seen.count({"claude-grpc", "claude_code.api_request", ""}), 1u);
  EXPECT_EQ(seen.count({"codex-http", "codex.turn.token_usage", "output"}), 1u);
  EXPECT_EQ(seen.count({"gemini-proto", "gemini_cli.api_response", ""}), 1u);
}
#else
TEST_F(OtelcolJSClients, EveryExporterAndRuntimeShapeLandsOnce) {
  GTEST_SKIP() << "node and npm are not installed: the OpenTelemetry JavaScript exporters "
                  "cannot be run (install nodejs and npm)";
}
#endif

}  // namespace
}  // namespace wispen::otelcol
