// HTTP request handling as the three loopback servers run it: the bytes a
// client sends on one connection, read by the listener's HTTP engine (lib/
// http Listener, in memory, no socket) and answered by the OTLP/HTTP
// receiver, the dashboard or the MCP server behind their guards and routes.
// The input's first line names the server ("otlp", "dashboard" or "mcp");
// the rest is the connection's bytes. Each server's log and HOME live in a
// private folder. After any input: the answers are HTTP/1.1 responses whose
// header lines hold no bare CR or LF; the MCP server's routes run only for a
// request that carries its launch token; the collector's log stays whole
// event lines.
// Seeds: fuzz/corpus/http_request (requests of the servers' tests).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/collector_fixture.h"
#include "fuzz/session_lines.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/mcpserver/server.h"
#include "lib/context/context.h"
#include "lib/http/listener.h"

namespace {

namespace fs = std::filesystem;
namespace http = wispen::http;
namespace mcp = wispen::mcpserver;
namespace fc = wispen::fuzz::collector;

constexpr std::string_view kLaunchToken = "fuzztoken0123456789abcdefghijklmnopqrstuvw";

// The percent escapes of a text decoded ("+" a space), as a query reads.
std::string Unescaped(std::string_view in) {
  std::string out;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

// Whether the MCP server's routes were reached for the current input.
bool mcp_reached = false;

const http::AnswerHandler& McpHandler() {
  static const http::AnswerHandler handler = [] {
    static const mcp::Server server = [] {
      mcp::Server s = mcp::New((fc::Base() / "mcp-runtime.jsonl").string(), "0.0.0-fuzz");
      s.intelHooks->newIntel = []() -> wispen::Result<wispen::intelapi::Client> {
        return wispen::errors::New("no risk index while fuzzing");
      };
      s.intelHooks->inventory = [](bool) { return wispen::endpoint::inventory::Result{}; };
      return s;
    }();
    std::ofstream(fc::Base() / "mcp-runtime.jsonl", std::ios::binary)
        << wispen::fuzz::kFullSessionLine << "\n";
    http::AnswerHandler routes = mcp::HTTPHandler(server, wispen::context::Context::Background());
    http::AnswerHandler probe = [routes](const http::Incoming& r, http::Answer& w) {
      mcp_reached = true;
      routes(r, w);
    };
    return mcp::RequireLoopbackRequest(mcp::RequireLaunchToken(kLaunchToken, probe));
  }();
  return handler;
}

const http::AnswerHandler& DashboardHandler() {
  static const http::AnswerHandler handler = [] {
    namespace ds = wispen::endpoint::dashboard::server;
    const fs::path log = fc::Base() / "dashboard-runtime.jsonl";
    std::ofstream(log, std::ios::binary)
        << wispen::fuzz::kShortSessionLine << "\n";
    ds::Options o;
    o.Addr = "127.0.0.1:8765";
    o.LogPath = log.string();
    o.UserMode = true;
    o.Token = std::string(kLaunchToken);
    o.Jobs = 1;
    auto h = ds::servedHandler(o);
    if (!h) std::abort();
    return *h;
  }();
  return handler;
}

const http::AnswerHandler& OtlpHandler() {
  static const http::AnswerHandler handler = [](const http::Incoming& in, http::Answer& out) {
    fc::Instance().AnswerHTTP(in, out);
  };
  return handler;
}

// The header lines of the first answer end in CR LF and hold no other CR
// or LF.
void CheckAnswers(std::string_view out) {
  if (out.empty()) return;
  WISPEN_FUZZ_REQUIRE(out.starts_with("HTTP/1.1 "));
  const size_t end = out.find("\r\n\r\n");
  WISPEN_FUZZ_REQUIRE(end != std::string_view::npos);
  const std::string_view head = out.substr(0, end + 2);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') WISPEN_FUZZ_REQUIRE(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') WISPEN_FUZZ_REQUIRE(i > 0 && head[i - 1] == '\r');
  }
}

}  // namespace

WISPEN_FUZZ_TARGET(http_request) {
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view server = input.substr(0, nl);
  const std::string_view bytes = input.substr(nl + 1);
  http::ListenerOptions options;
  options.max_body_bytes = 1 << 20;
  if (server == "otlp") {
    options.max_bodies_bytes = 32 << 20;
    CheckAnswers(http::Listener::AnswerConnection(bytes, OtlpHandler(), options));
    fc::CheckAndClearLog();
  } else if (server == "dashboard") {
    CheckAnswers(http::Listener::AnswerConnection(bytes, DashboardHandler(), options));
  } else if (server == "mcp") {
    options.max_body_bytes = mcp::kMaxMessageBytes;
    const http::AnswerHandler& h = McpHandler();
    mcp_reached = false;
    CheckAnswers(http::Listener::AnswerConnection(bytes, h, options));
    if (mcp_reached) {
      WISPEN_FUZZ_REQUIRE(bytes.find(kLaunchToken) != std::string_view::npos ||
                          Unescaped(bytes).find(kLaunchToken) != std::string::npos);
    }
  }
  return 0;
}
