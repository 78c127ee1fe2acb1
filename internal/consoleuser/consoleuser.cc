#include "internal/consoleuser/consoleuser.h"

#include <pwd.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>

#include "lib/sys/standin/consolesession.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"

namespace wispen::consoleuser {

namespace {

std::optional<int64_t> ActiveUID(std::string_view text) {
  std::optional<int64_t> uid;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (line.starts_with("ACTIVE_UID=")) {
      std::string_view digits = sys::TrimSpace(line.substr(11));
      int64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        uid = value;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return uid;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Windows() { return sys::standin::Platform() == sys::standin::kWindows; }

using Sessions = sys::standin::ConsoleSessions;

// The account of a token: "DOMAIN\\name" (the bare name without a domain)
// and its profile folder; an empty name or folder is nobody.
Result<ConsoleUser> DescribeToken(Sessions& w, Sessions::Token token) {
  auto sid = w.GetTokenUser(token);
  if (!sid) return errors::Wrap(sid.error(), "read the account from the access token");
  auto account = w.LookupAccountSid(*sid);
  if (!account) return errors::Wrap(account.error(), "resolve a name for the account");
  const auto& [domain, name] = *account;
  auto profile = w.GetUserProfileDirectory(token);
  if (!profile) return errors::Wrap(profile.error(), "read the profile directory for {}", name);
  if (name.empty() || profile->empty()) return ConsoleUser{};
  return ConsoleUser{domain.empty() ? name : domain + "\\" + name, *profile, true};
}

// Run as LocalSystem (a service), the user of the active console session;
// run as anyone else, that account itself.
Result<ConsoleUser> windowsActiveConsoleUser() {
  Sessions& w = sys::standin::CurrentConsoleSessions();
  auto own = w.OpenProcessToken();
  if (!own) return errors::Wrap(own.error(), "open this process's access token");
  auto user = w.GetTokenUser(*own);
  w.CloseHandle(*own);
  if (!user) return errors::Wrap(user.error(), "read the account this process runs as");
  auto system = w.CreateWellKnownLocalSystemSid();
  if (!system) return errors::Wrap(system.error(), "resolve the LocalSystem security identifier");
  if (w.EqualSid(*user, *system)) {
    uint32_t session = w.WTSGetActiveConsoleSessionId();
    if (session == sys::standin::kNoConsoleSession) return ConsoleUser{};
    auto token = w.WTSQueryUserToken(session);
    if (!token) return ConsoleUser{};
    auto described = DescribeToken(w, *token);
    w.CloseHandle(*token);
    return described;
  }
  auto token = w.OpenProcessToken();
  if (!token) return errors::Wrap(token.error(), "open this process's access token");
  auto described = DescribeToken(w, *token);
  w.CloseHandle(*token);
  return described;
}

}  // namespace

Result<ConsoleUser> defaultActiveConsoleUser() {
  if (Windows()) return windowsActiveConsoleUser();
  ConsoleUser user;
  auto seat = sys::ReadFile(consoleSeatPath());
  if (!seat) {
    if (errors::Is(seat.error(), sys::ErrNotExist)) return user;
    return seat.error();
  }
  std::optional<int64_t> uid = ActiveUID(*seat);
  // Root at the console is nobody to act for: its profile is the
  // administrator's, which the system-mode install already covers.
  if (!uid || *uid <= 0) return user;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return errors::Errorf("no account for console uid {}", *uid);
  }
  std::string home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  if (home.empty() || !IsDirectory(home)) return user;
  user.Username = pw.pw_name;
  user.HomeDir = std::move(home);
  user.Found = true;
  return user;
}

Result<std::vector<consoleUserInfo>> defaultActiveConsoleUsers() {
  auto user = activeConsoleUser();
  if (!user) return user.error();
  std::vector<consoleUserInfo> out;
  if (user->Found) out.push_back({user->Username, user->HomeDir});
  return out;
}

Result<ConsoleUser> resolveConsoleUser(std::string_view name) {
  ConsoleUser none;
  std::string trimmed(sys::TrimSpace(name));
  if (trimmed.empty() || trimmed == "root") return none;
  auto account = lookupAccount(trimmed);
  if (!account || account->uid == 0) return none;
  const std::string& home = account->home;
  if (home.empty() || home == "/" || home == "/nonexistent") return none;
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) return none;
  return ConsoleUser{account->username, home, true};
}

std::vector<std::pair<std::string, std::optional<std::string>>> profileEnvironment(
    const std::string& home) {
  if (Windows()) {
    return {{"HOME", home},
            {"USERPROFILE", home},
            {"APPDATA", home + "\\AppData\\Roaming"},
            {"LOCALAPPDATA", home + "\\AppData\\Local"}};
  }
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt}};
}

ScopedProfile::ScopedProfile(const std::string& home) {
  for (auto& [name, value] : profileEnvironment(home)) {
    saved_.emplace_back(name, sys::Getenv(name.c_str()));
    if (value) {
      sys::Setenv(name.c_str(), *value);
    } else {
      sys::Unsetenv(name.c_str());
    }
  }
}

ScopedProfile::~ScopedProfile() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      sys::Setenv(name.c_str(), *value);
    } else {
      sys::Unsetenv(name.c_str());
    }
  }
}

std::function<Result<ConsoleUser>()> activeConsoleUser = defaultActiveConsoleUser;
std::function<std::string()> consoleSeatPath = [] {
  return std::string("/run/systemd/seats/seat0");
};
std::function<Result<std::vector<consoleUserInfo>>()> activeConsoleUsers =
    defaultActiveConsoleUsers;
std::function<Result<ConsoleUser>(std::string_view)> resolveConfigAccount = resolveConsoleUser;
std::function<Result<osuser::Account>(std::string_view)> lookupAccount = [](std::string_view name) {
  return osuser::Lookup(name);
};

}  // namespace wispen::consoleuser
