// Devin CLI: its hooks (the project's when present) and its session database.
#include "runtimes/devin/discover/discover.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/harness/detect/hook_file.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::devin::discover {

namespace harness = endpoint::harness;
namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
namespace detail = endpoint::harness::detail;

namespace {

// The Devin rule over a hooks document.
harness::StatusMessage DevinRule(std::string_view bytes,
                                 const std::vector<std::string_view>& platforms) {
  auto doc = json::Parse(bytes);
  if (!doc || !doc->is_object())
    return {std::string(harness::kMisconfigured), "Devin hooks JSON is invalid"};
  const json::Value* map = doc->Find("hooks");
  if (map == nullptr) map = &*doc;
  bool own = false;
  if (map->is_object()) {
    for (const json::Member& event : map->members()) {
      if (!event.value.is_array()) continue;
      for (const json::Value& group : event.value.items()) {
        const json::Value* hooks = group.Find("hooks");
        if (hooks == nullptr || !hooks->is_array()) continue;
        for (const json::Value& entry : hooks->items()) {
          const json::Value* cmd = entry.Find("command");
          if (cmd == nullptr || !cmd->is_string()) continue;
          for (std::string_view p : platforms) {
            if (hookcmd::IsEndpointHook(cmd->text(), p)) own = true;
          }
        }
      }
    }
  }
  if (own) return {std::string(harness::kEnabled), "Devin endpoint hooks are configured"};
  return {std::string(harness::kDisabled), "Devin hooks exist but endpoint hooks were not found"};
}

}  // namespace

std::string DevinDefaultDBPath() {
  std::string home = harness::homeDir();
  if (home.empty()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return (tmp / "devin" / "cli" / "sessions.db").string();
  }
  return detail::Join(home, ".local/share/devin/cli/sessions.db");
}

harness::Harness Detect() {
  harness::Harness h = harness::StartProbed(catalog::Runtime::kDevinCli);
  harness::LocateProjectOrUser(h, ".devin/hooks.v1.json", ".config/devin/config.json");
  const std::string db = DevinDefaultDBPath();
  const bool has_db = harness::fileExists(db);
  if (has_db) h.Detected = true;
  if (harness::ReadOrStatus read =
          harness::ReadConfigFile(h, "Devin CLI endpoint hooks were not found");
      read.status) {
    harness::Set(h, *read.status);
  } else {
    harness::Set(h, DevinRule(read.bytes, {"devin", "devin-cli"}));
  }
  if (has_db) {
    h.Message += " Session history found at " + db + "; read it with wispen endpoint devin sync.";
  }
  return h;
}

}  // namespace wispen::runtimes::devin::discover
