// The local MCP server's JSON-RPC framing and dispatch (internal/mcpserver):
// the input is what a client writes on standard input, served line by line
// as `wispen mcp serve` serves it, over a small runtime log in a private
// HOME. The risk-index tools reach no network (their client fails) and scan
// no inventory. After any input: every answer is one line holding one
// JSON-RPC 2.0 object with an id and either a result or an error, and there
// are no more answers than lines.
// Seeds: fuzz/corpus/mcp (sessions of the server's tests).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/session_lines.h"
#include "internal/mcpserver/server.h"
#include "lib/context/context.h"
#include "lib/json/value.h"

namespace {

namespace fs = std::filesystem;
namespace mcp = wispen::mcpserver;

const fs::path& McpBase() {
  static const fs::path base = [] {
    fs::path b = wispen::fuzz::RunFolder("mcp");
    fs::create_directories(b / "home");
    ::setenv("HOME", (b / "home").c_str(), 1);
    std::ofstream(b / "runtime.jsonl", std::ios::binary)
        << wispen::fuzz::kFullSessionLine << "\n"
        << wispen::fuzz::kShortSessionLine << "\n";
    return b;
  }();
  return base;
}

const mcp::Server& McpServer() {
  static const mcp::Server server = [] {
    mcp::Server s = mcp::New((McpBase() / "runtime.jsonl").string(), "0.0.0-fuzz");
    s.intelHooks->newIntel = []() -> wispen::Result<wispen::intelapi::Client> {
      return wispen::errors::New("no risk index while fuzzing");
    };
    s.intelHooks->inventory = [](bool) { return wispen::endpoint::inventory::Result{}; };
    return s;
  }();
  return server;
}

}  // namespace

WISPEN_FUZZ_TARGET(mcp) {
  if (size > 65536) return 0;
  const mcp::Server& server = McpServer();
  const fs::path in = McpBase() / "input";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  WISPEN_FUZZ_REQUIRE(fd >= 0);
  std::vector<std::string> answers;
  auto status = mcp::ServeStdio(server, wispen::context::Context::Background(), fd,
                                [&](std::string_view line) -> wispen::Status {
                                  answers.emplace_back(line);
                                  return {};
                                });
  ::close(fd);
  WISPEN_FUZZ_REQUIRE(static_cast<bool>(status));
  size_t lines = 0;
  std::string_view text = wispen::fuzz::Text(data, size);
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  WISPEN_FUZZ_REQUIRE(answers.size() <= lines);
  for (const std::string& a : answers) {
    WISPEN_FUZZ_REQUIRE(!a.empty() && a.back() == '\n');
    WISPEN_FUZZ_REQUIRE(a.find('\n') == a.size() - 1);
    auto v = wispen::json::Parse(std::string_view(a).substr(0, a.size() - 1));
    WISPEN_FUZZ_REQUIRE(v.has_value() && v->is_object());
    const wispen::json::Value* version = v->Find("jsonrpc");
    WISPEN_FUZZ_REQUIRE(version != nullptr && version->is_string() && version->text() == "2.0");
    WISPEN_FUZZ_REQUIRE(v->Find("id") != nullptr);
    WISPEN_FUZZ_REQUIRE((v->Find("result") != nullptr) != (v->Find("error") != nullptr));
  }
  return 0;
}
