// The runtimes' default data folders and databases.
#include <fnmatch.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "runtimes/opencode/store/opencodesession.h"
#include "runtimes/opencode/store/opencodesession_detail.h"
#include "runtimes/opencode/store/store.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::opencodesession {

namespace {

namespace fs = std::filesystem;

// The data folder named `name` under XDG_DATA_HOME, else under the home's
// .local/share; empty without either.
std::string DataDirNamed(std::string_view name) {
  const std::string xdg = sys::GetenvOr("XDG_DATA_HOME");
  if (!xdg.empty()) return (fs::path(xdg) / name).string();
  const std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) return "";
  return (fs::path(home) / ".local" / "share" / name).string();
}

using detail::Join;

// An absolute value cleaned, a relative one joined to the data folder.
std::string EnvDBPath(const std::string& data_dir, const std::string& value) {
  if (value.starts_with('/')) return detail::cleanPath(value);
  return Join(data_dir, value);
}

bool RegularFile(const std::string& path) {
  auto info = sessionfs::Stat(path);
  return info && info->IsRegular();
}

}  // namespace

std::string DefaultKiloDataDir() { return DataDirNamed("kilo"); }

std::string DefaultDataDirFor(const std::string& harness) {
  return IsKilo(harness) ? DefaultKiloDataDir() : DataDirNamed("opencode");
}

namespace detail {

bool kiloChannelDBDisabled() {
  std::string v(sys::TrimSpace(sys::GetenvOr("KILO_DISABLE_CHANNEL_DB")));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

std::string singleChannelDB(const std::string& dir, const char* pattern) {
  auto entries = sessionfs::ReadDir(dir);
  if (!entries) return "";
  std::string found;
  int matches = 0;
  for (const sessionfs::DirEntry& e : *entries) {
    if (e.IsDir()) continue;
    if (::fnmatch(pattern, e.name.c_str(), 0) != 0) continue;
    found = e.name;
    ++matches;
  }
  // Two or more: the choice is ambiguous and never guessed.
  if (matches != 1) return "";
  return Join(dir, found);
}

std::string defaultDBPathFor(const std::string& data_dir, const std::string& harness) {
  if (!IsKilo(harness)) {
    const std::string env = sys::GetenvOr("OPENCODE_DB");
    if (env.empty() || env == ":memory:") return Join(data_dir, "opencode.db");
    return EnvDBPath(data_dir, env);
  }
  const std::string env = sys::GetenvOr("KILO_DB");
  if (!env.empty() && env != ":memory:") return EnvDBPath(data_dir, env);
  const std::string main_db = Join(data_dir, "kilo.db");
  if (kiloChannelDBDisabled()) return main_db;
  if (RegularFile(main_db)) return main_db;
  if (std::string one = singleChannelDB(data_dir, "kilo-*.db"); !one.empty()) return one;
  if (std::string one = singleChannelDB(data_dir, "opencode-*.db"); !one.empty()) return one;
  return main_db;
}

}  // namespace detail

}  // namespace wispen::opencodesession
