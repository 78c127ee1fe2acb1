#include "lib/sys/account.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::sys {
namespace {

// Set by FilesOnlyAccountLookup: CurrentAccount reads /etc/passwd itself and
// asks getent for an account the file does not list.
bool files_only_account_lookup = false;

// The blanks the files lookup skips before a line and a number (isspace in
// the C locale).
constexpr bool IsPasswdBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where getent lives; a fixed path, never one found on PATH.
constexpr const char* kGetentPaths[] = {"/usr/bin/getent", "/bin/getent"};

std::optional<AccountEntry> AccountFromGetent(unsigned uid) {
  for (const char* path : kGetentPaths) {
    if (::access(path, X_OK) != 0) continue;
    RunOptions options;
    options.argv = {path, "passwd", std::to_string(uid)};
    options.env = std::vector<std::string>{};
    options.deadline = std::chrono::milliseconds(2000);
    options.grace = std::chrono::milliseconds(0);
    options.max_output = 64 * 1024;
    options.own_group = true;
    RunResult run = RunProgram(options);
    if (!run.Succeeded()) return std::nullopt;
    std::string_view out = run.output;
    return ParseGetentPasswd(out.substr(0, out.find('\n')), uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<AccountEntry> ParseGetentPasswd(std::string_view line, unsigned uid) {
  std::string_view field[7];
  size_t n = 0;
  while (n < 7) {
    const size_t colon = line.find(':');
    field[n++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (n < 6 || field[0].empty() || field[2] != std::to_string(uid)) return std::nullopt;
  return AccountEntry{std::string(field[0]), std::string(field[5])};
}

namespace {

// A user or group id field as the files lookup's strtoul reads it: blanks,
// an optional '+', decimal digits, and nothing after them.
std::optional<unsigned long> PasswdNumber(std::string_view field) {
  while (!field.empty() && IsPasswdBlank(field.front())) field.remove_prefix(1);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  unsigned long value = 0;
  const char* end = field.data() + field.size();
  auto [at, ec] = std::from_chars(field.data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<AccountEntry> FindPasswdEntry(std::string_view text, unsigned uid) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    while (!line.empty() && IsPasswdBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') {
      continue;
    }
    // name:password:uid:gid:gecos:home:shell, later fields "" when missing.
    std::string_view field[6];
    for (std::string_view& f : field) {
      const size_t colon = line.find(':');
      f = line.substr(0, colon);
      line.remove_prefix(colon == std::string_view::npos ? line.size() : colon + 1);
    }
    const auto line_uid = PasswdNumber(field[2]);
    if (!line_uid || !PasswdNumber(field[3])) continue;
    if (static_cast<uid_t>(*line_uid) != static_cast<uid_t>(uid)) continue;
    return AccountEntry{std::string(field[0]), std::string(field[5])};
  }
  return std::nullopt;
}

void FilesOnlyAccountLookup() { files_only_account_lookup = true; }

namespace {

// The C library's entry for `uid`, in its own function: its 4 KiB buffer
// would otherwise sit in the frame of the static hook's lookup too, which
// calls nothing of the C library's and would touch a fresh stack page below
// it for each call it makes.
[[gnu::noinline]] void AccountFromLibc(uid_t uid, AccountEntry& e) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::array<char, 4096> buf;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (found->pw_name != nullptr) e.name = found->pw_name;
    if (found->pw_dir != nullptr) e.home = found->pw_dir;
  }
}

}  // namespace

const AccountEntry& CurrentAccount() {
  static const AccountEntry* entry = [] {
    auto* e = new AccountEntry();
    const uid_t uid = ::geteuid();
    if (files_only_account_lookup) {
      // Read here rather than through the C library: its lookup would first
      // read and parse /etc/nsswitch.conf and set its modules up, which
      // costs a hook's start more than the file itself.
      std::optional<AccountEntry> found;
      if (auto text = ReadFile("/etc/passwd")) found = FindPasswdEntry(*text, static_cast<unsigned>(uid));
      if (!found) found = AccountFromGetent(static_cast<unsigned>(uid));
      if (found) *e = std::move(*found);
      return e;
    }
    AccountFromLibc(uid, *e);
    return e;
  }();
  return *entry;
}

}  // namespace wispen::sys
