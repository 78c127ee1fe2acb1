#include "lib/sys/account.h"

#include <nss.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "lib/sys/process.h"

namespace wispen::sys {
namespace {

// Set by FilesOnlyAccountLookup: the C library sees /etc/passwd only, so an
// account it does not find there is asked of getent.
bool files_only_account_lookup = false;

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

void FilesOnlyAccountLookup() {
  ::__nss_configure_lookup("passwd", "files");
  ::__nss_configure_lookup("group", "files");
  files_only_account_lookup = true;
}

const AccountEntry& CurrentAccount() {
  static const AccountEntry* entry = [] {
    auto* e = new AccountEntry();
    const uid_t uid = ::geteuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::array<char, 4096> buf;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      if (found->pw_name != nullptr) e->name = found->pw_name;
      if (found->pw_dir != nullptr) e->home = found->pw_dir;
    } else if (files_only_account_lookup) {
      if (auto asked = AccountFromGetent(static_cast<unsigned>(uid))) *e = std::move(*asked);
    }
    return e;
  }();
  return *entry;
}

}  // namespace wispen::sys
