// Kilo Code: its plug-in folder, told apart from the text editor of the same
// name, and whether Wispen's plug-in loads.
#include "runtimes/kilo/discover/discover.h"

#include <cctype>
#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/kilo/install/kilo.h"
#include "runtimes/opencode/store/opencodesession.h"

namespace wispen::runtimes::kilo::discover {

namespace fs = std::filesystem;
namespace hooks = endpoint::hooks;
namespace detail = endpoint::harness::detail;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::IsRegularFile;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMissing;
using endpoint::harness::Locate;
using endpoint::harness::PathForms;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::TextHolds;
using endpoint::harness::UserLevel;

namespace {

// The Kilo rule: the marker rule on a plug-in that must be a regular file,
// with KILO_PURE=1 switching every external plug-in off.
StatusMessage KiloRule(const std::string& path) {
  if (!IsRegularFile(path)) {
    return {std::string(kMissing), "Wispen Kilo Code plugin was not found"};
  }
  auto bytes = detail::ReadStatusFile(path);
  const std::string text = bytes ? *bytes : std::string();
  if (!TextHolds(text, hooks::kKiloMarker)) {
    return {std::string(kDisabled),
            "Kilo plugin file exists but Wispen endpoint plugin was not found"};
  }
  if (sys::GetenvOr("KILO_PURE") == "1") {
    return {std::string(kDisabled),
            "KILO_PURE=1 disables all external plugins, so Kilo will not load the Wispen plugin"};
  }
  return {std::string(kEnabled), "Wispen Kilo Code plugin is configured"};
}

// The Kilo configuration folder holds something besides the managed
// plug-in folder, or that folder something besides the managed file.
bool kiloConfigHasOwnFiles(const std::string& plugin_path) {
  const fs::path plugin(plugin_path);
  const fs::path plugin_dir = plugin.parent_path();
  auto others = [](const fs::path& dir, const fs::path& own) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != own) return true;
    }
    return false;
  };
  return others(plugin_dir.parent_path(), plugin_dir.filename()) ||
         others(plugin_dir, plugin.filename());
}

bool kiloDataDirExists() {
  const std::string dir = opencodesession::DefaultKiloDataDir();
  return !dir.empty() && dirExists(dir);
}

}  // namespace

bool kiloExecutableIsKiloCodes(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  if (base == "kilocode") return true;
  for (const std::string& p : PathForms(path)) {
    if (TextHolds(p, "/@kilocode/")) return true;
  }
  return false;
}

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kKiloCode);
  if (!Locate(h, "Kilo plugin directory", hooks::KiloPluginPath(UserLevel()))) return h;
  // A kilo on the search path may be the text editor of that name: only
  // something of Kilo Code's own identifies it.
  const bool identified = (h.Detected && kiloExecutableIsKiloCodes(h.ExecutablePath)) ||
                          kiloDataDirExists() || kiloConfigHasOwnFiles(h.ConfigPath);
  if (identified) {
    h.Detected = true;
  } else if (h.Detected) {
    h.Detected = false;
    Set(h, kMissing,
        "a `kilo` executable was found at " + h.ExecutablePath +
            ", but nothing identifies it as Kilo Code (no " +
            opencodesession::DefaultKiloDataDir() + "); it may be the kilo text editor");
    return h;
  }
  Set(h, KiloRule(h.ConfigPath));
  return h;
}

}  // namespace wispen::runtimes::kilo::discover
