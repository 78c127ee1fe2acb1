#include "internal/osuser/osuser.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::osuser {
namespace {

namespace fs = std::filesystem;

constexpr auto kGetentTimeout = std::chrono::seconds(5);

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // from_chars accepts '-' but not '+'.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The local account database through getpwnam_r.
bool LookupLocal(const std::string& name, Account& out) {
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    break;
  }
  out.username = pw.pw_name ? pw.pw_name : "";
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

Result<fs::path> FindOnPath(std::string_view program) {
  std::string path_env = sys::GetenvOr("PATH");
  for (std::string_view dir : Split(path_env, ':')) {
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      if (!fs::is_directory(candidate, ec)) return candidate;
    }
  }
  return errors::Errorf("exec: {}: executable file not found in $PATH", textquote::Quote(program));
}

// Runs `program args...` and returns its standard output; a non-zero exit, a
// signal or the time limit is an error.
Result<std::string> RunWithTimeout(const fs::path& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  sys::RunOptions options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.deadline = limit;
  sys::RunResult run = sys::RunProgram(options);
  if (!run.started()) return sys::ErrnoError(run.start_error, "fork/exec", program);
  if (run.timed_out) return errors::New("signal: killed (time limit of 5s reached)");
  if (int sig = run.TermSignal(); sig != 0) return errors::Errorf("signal: {}", ::strsignal(sig));
  if (run.ExitCode() != 0) return errors::Errorf("exit status {}", run.ExitCode());
  return std::move(run.output);
}

}  // namespace

Result<Account> ParseGetentPasswd(std::string_view output, std::string_view name) {
  for (std::string_view line : Split(output, '\n')) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (sys::TrimSpace(line).empty()) continue;
    auto fields = Split(line, ':');
    if (fields.size() < 7) continue;
    Account a;
    if (!ParseInt(fields[2], a.uid) || !ParseInt(fields[3], a.gid)) continue;
    if (fields[0].empty() || fields[5].empty()) continue;
    a.username = std::string(fields[0]);
    a.home = std::string(fields[5]);
    return a;
  }
  return errors::Errorf("no usable account record for {}", textquote::Quote(name));
}

Result<Account> DefaultLookup(std::string_view raw) {
  std::string name(sys::TrimSpace(raw));
  if (name.empty()) return errors::New("no username given");
  Account local;
  if (LookupLocal(name, local)) return local;

  auto getent = FindOnPath("getent");
  if (!getent) return errors::Wrap(getent.error(), "getent is not available");
  auto out = RunWithTimeout(*getent, {"passwd", name}, kGetentTimeout);
  if (!out) {
    return errors::Wrap(out.error(),
                        "{} is not in the local account database and NSS could not resolve it",
                        textquote::Quote(name));
  }
  return ParseGetentPasswd(*out, name);
}

}  // namespace wispen::osuser
