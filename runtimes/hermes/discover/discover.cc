// Hermes Agent: its profile's config.yaml and whether Wispen's hooks are in it.
#include "runtimes/hermes/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/harness/detect/hook_file.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/hermes/store/homes.h"

namespace wispen::runtimes::hermes::discover {

namespace hookcmd = morvellanobserve::hookcmd;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::ReadConfigFile;
using endpoint::harness::ReadOrStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

StatusMessage HermesRule(std::string_view bytes) {
  const StatusMessage invalid{std::string(kMisconfigured), "Hermes config.yaml is invalid"};
  bool own = false;
  if (!sys::TrimSpace(bytes).empty()) {
    auto doc = yaml::ParseYaml(bytes);
    if (!doc) {
      if (doc.error().Message() != "yaml: document is empty") return invalid;
    } else if (doc->kind == yaml::YamlNode::Kind::kMap) {
      const yaml::YamlNode* hooks = doc->Find("hooks");
      if (hooks != nullptr && hooks->kind != yaml::YamlNode::Kind::kNull) {
        if (hooks->kind != yaml::YamlNode::Kind::kMap) return invalid;
        for (const auto& [event, list] : hooks->members) {
          if (list.kind == yaml::YamlNode::Kind::kNull) continue;
          if (list.kind != yaml::YamlNode::Kind::kSequence) return invalid;
          for (const yaml::YamlNode& entry : list.items) {
            if (entry.kind != yaml::YamlNode::Kind::kMap) return invalid;
            const yaml::YamlNode* cmd = entry.Find("command");
            if (cmd == nullptr) continue;
            if (cmd->kind != yaml::YamlNode::Kind::kScalar) return invalid;
            if (hookcmd::IsEndpointHook(cmd->text, "hermes")) own = true;
          }
        }
      }
    } else if (doc->kind != yaml::YamlNode::Kind::kNull) {
      return invalid;
    }
  }
  if (own) return {std::string(kEnabled), "Hermes Agent endpoint hooks are configured"};
  return {std::string(kDisabled), "Hermes config exists but endpoint hooks were not found"};
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kHermes);
  hermessession::ResolvedHome resolved = hermessession::resolveHome(homeDir());
  if (resolved.error || resolved.profile_home.empty()) {
    std::string why = resolved.error ? resolved.error->Message() : "home directory is empty";
    Set(h, kMissing, "Hermes home directory could not be resolved: " + why);
    return h;
  }
  h.ConfigPath = Join(resolved.profile_home, "config.yaml");
  if (!h.Detected) h.Detected = dirExists(resolved.profile_home);
  ReadOrStatus read = ReadConfigFile(h, "Hermes config.yaml was not found");
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  Set(h, HermesRule(read.bytes));
  return h;
}

}  // namespace wispen::runtimes::hermes::discover
