// The hook handler's entry, as a runtime runs it: `wispen-hooks --platform
// P COMMAND` with the payload on standard input. The input's first line is
// "PLATFORM COMMAND" (the platform may be empty), the rest the payload.
// After any payload: the handler returns (status 0 or a usage error), and
// the runtime log it wrote is whole lines, each one JSON object that decodes
// as an event. The log, HOME and spools live in a private folder.
// Seeds: fuzz/corpus/hookhandler (payloads of Claude Code, Codex, Cursor,
// Gemini CLI and plug-in runtimes for their commands).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/hookhandler/dispatch/dispatch.h"
#include "internal/hookhandler/hookhandler.h"
#include "pkg/morvellanobserve/event/event.h"

namespace {

namespace fs = std::filesystem;

// A private base folder for the whole run, with HOME and the log in it.
const fs::path& Base() {
  static const fs::path base = [] {
    std::string tmpl = (fs::temp_directory_path() / "wispen-fuzz-hooks-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::path b = tmpl;
    // Removed when a fuzzing run ends; the replay test removes its TMPDIR.
    static const fs::path for_exit = b;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(for_exit, ec);
    });
    fs::create_directories(b / "home");
    ::setenv("HOME", (b / "home").c_str(), 1);
    ::setenv("WISPEN_ENDPOINT_LOG", (b / "runtime.jsonl").c_str(), 1);
    ::setenv("WISPEN_ENDPOINT_MODE", "user", 1);
    ::setenv("WISPEN_HOOK_DEADLINE_MS", "5000", 1);
    ::unsetenv("WISPEN_ENDPOINT_CONFIG");
    return b;
  }();
  return base;
}

// Runs `body` with standard input reading `payload` and standard output
// going nowhere.
template <class F>
void WithStdio(const std::string& payload, F&& body) {
  const fs::path in = Base() / "payload";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << payload;
  }
  std::fflush(stdout);
  int saved_in = ::dup(0), saved_out = ::dup(1);
  int in_fd = ::open(in.c_str(), O_RDONLY);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(in_fd, 0);
  ::dup2(null_fd, 1);
  ::close(in_fd);
  ::close(null_fd);
  body();
  std::fflush(stdout);
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
}

}  // namespace

WISPEN_FUZZ_TARGET(hookhandler) {
  namespace hh = wispen::hookhandler;
  namespace mo = wispen::morvellanobserve;
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string head(input.substr(0, nl));
  std::string platform = head.substr(0, head.find(' '));
  std::string command = head.find(' ') == std::string::npos ? "" : head.substr(head.find(' ') + 1);
  if (command.empty() || command == "version" || command.find_first_of(" \t") != std::string::npos)
    return 0;
  const fs::path log = Base() / "runtime.jsonl";
  std::error_code ec;
  fs::remove(log, ec);
  std::vector<std::string> args;
  if (!platform.empty()) args = {"--platform", platform};
  args.push_back(command);
  int status = 0;
  WithStdio(std::string(input.substr(nl + 1)), [&] { status = hh::dispatch::Main(args, "fuzz"); });
  hh::ResetProcessStateForTesting();
  WISPEN_FUZZ_REQUIRE(status == 0 || status == 1 || status == 2);
  std::ifstream f(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  WISPEN_FUZZ_REQUIRE(text.empty() || text.back() == '\n');
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    WISPEN_FUZZ_REQUIRE(end != std::string::npos);
    auto e = mo::UnmarshalEvent(std::string_view(text).substr(start, end - start));
    WISPEN_FUZZ_REQUIRE(e.has_value());
    start = end + 1;
  }
  return 0;
}
