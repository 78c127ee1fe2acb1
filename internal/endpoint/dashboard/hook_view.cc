// The inventory's hook list.
#include "internal/endpoint/dashboard/inventory_views.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::dashboard {

constexpr auto JsonFields(json::Tag<HookStatus>) {
  return std::tuple{json::Field{"target", &HookStatus::target},
                    json::Field{"status", &HookStatus::status},
                    json::Field{"installed", &HookStatus::installed},
                    json::Field{"path", &HookStatus::path, json::kOmitEmpty},
                    json::Field{"binary_path", &HookStatus::binary_path, json::kOmitEmpty},
                    json::Field{"message", &HookStatus::message, json::kOmitEmpty}};
}

namespace {

struct hookTarget {
  std::string_view target;
  std::string_view display;
};

// Claude Code and Codex first: their hooks come with a plain endpoint
// install, so they are the rows most machines have.
constexpr hookTarget kHookTargets[] = {
    {"claude", "Claude Code"},
    {"codex", "Codex CLI"},
    {"antigravity", "Antigravity"},
    {"cline", "Cline"},
    {"cursor", "Cursor"},
    {"devin-cli", "Devin CLI"},
    {"devin-desktop", "Devin Desktop via Cascade/Windsurf"},
    {"factory", "Factory"},
    {"grok", "Grok"},
    {"hermes", "Hermes Agent"},
    {"opencode", "opencode"},
    {"openhands", "OpenHands"},
    {"kiro", "Kiro"},
    {"goose", "goose"},
    {"dsh", "DeepSeek Harness"},
    {"kimi", "Kimi Code"},
    {"cortex", "Cortex"},
    {"auggie", "Auggie CLI"},
    {"crush", "Crush"},
    {"junie", "Junie CLI"},
    {"vibe", "Mistral Vibe"},
    {"muse", "Muse Code"},
    {"qwen", "Qwen"},
    {"vscode", "VS Code"},
    {"amp", "Amp"},
};

}  // namespace

const std::vector<std::string_view>& HookViewTargets() {
  static const std::vector<std::string_view> targets = [] {
    std::vector<std::string_view> out;
    for (const auto& t : kHookTargets) out.push_back(t.target);
    return out;
  }();
  return targets;
}

HookSourceStatus DefaultHookStatusSource(std::string_view target, std::string_view, const std::string&,
                                         bool) {
  std::string name(target);
  for (const auto& t : kHookTargets) {
    if (t.target == target) name = std::string(t.display);
  }
  HookSourceStatus s;
  s.message = name + " endpoint hook status is not available in this build";
  return s;
}

std::vector<HookStatus> hookStatuses(const std::string& log_path, bool user_mode) {
  std::vector<HookStatus> out;
  out.reserve(std::size(kHookTargets));
  for (const auto& t : kHookTargets) {
    HookSourceStatus s = hookStatusSource(t.target, "user", log_path, user_mode);
    HookStatus h;
    h.target = std::string(t.target);
    h.installed = s.installed;
    h.path = s.path;
    h.binary_path = s.binary_path;
    h.message = s.message;
    h.status = s.installed ? "configured" : "not_installed";
    if (t.target == "antigravity" && s.needs_reinstall) {
      h.status = "needs_reinstall";
    } else if (t.target == "goose" && s.installed) {
      if (s.disabled) {
        h.status = "disabled";
      } else if (!s.shadowed_by.empty() && s.message.find("shadowed") != std::string::npos) {
        h.status = "shadowed";
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string EncodeHookStatuses(const std::vector<HookStatus>& statuses) {
  return json::Marshal(statuses);
}

// The replaceable entry points declared in inventory_views.h, defined once here
// rather than in every file that includes it.
std::function<HookSourceStatus(std::string_view, std::string_view, const std::string&, bool)>
    hookStatusSource = DefaultHookStatusSource;
std::function<Result<std::unique_ptr<LearningStore>>(const fs::path&)> OpenLearningStore =
    DefaultOpenLearningStore;
std::function<std::vector<InventoryConfig>()> ScanInventoryConfigs = [] {
  return std::vector<InventoryConfig>{};
};

}  // namespace wispen::endpoint::dashboard
