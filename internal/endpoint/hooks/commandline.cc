// Hook command lines in their three quoting forms, and the search for an own
// hook line in any JSON or YAML document.
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "lib/json/value.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace {

namespace hookcmd = morvellanobserve::hookcmd;

std::string QuotePosix(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string QuoteCmd(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string QuotePowerShell(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

template <class Q>
std::string Prefix(bool call_operator, Q quote, std::string_view platform,
                   std::string_view program, std::string_view log_path,
                   std::string_view config_path) {
  std::vector<std::string> fields;
  if (call_operator) fields.emplace_back("&");
  fields.push_back(quote(program));
  fields.emplace_back("--platform");
  fields.emplace_back(platform);
  if (!log_path.empty()) {
    fields.emplace_back("--log");
    fields.push_back(quote(log_path));
  }
  if (!config_path.empty()) {
    fields.emplace_back("--config");
    fields.push_back(quote(config_path));
  }
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  return out;
}

bool HasEndpointCommand(const json::Value& v, std::string_view platform) {
  if (v.is_object()) {
    for (const json::Member& m : v.members()) {
      if (m.key == "command" && m.value.is_string() &&
          hookcmd::IsEndpointHook(m.value.text(), platform)) {
        return true;
      }
      if (HasEndpointCommand(m.value, platform)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const json::Value& item : v.items()) {
      if (HasEndpointCommand(item, platform)) return true;
    }
  }
  return false;
}

// The YAML walk: a mapping whose keys are not all text is not searched.
bool HasEndpointCommandYaml(const yaml::YamlNode& n, std::string_view platform) {
  using Kind = yaml::YamlNode::Kind;
  if (n.kind == Kind::kMap) {
    for (const auto& [k, v] : n.members) {
      auto key = yaml::YamlToJson(k);
      if (!key || !key->is_string()) return false;
    }
    for (const auto& [k, v] : n.members) {
      if (k.text == "command" && v.kind == Kind::kScalar) {
        auto value = yaml::YamlToJson(v);
        if (value && value->is_string() && hookcmd::IsEndpointHook(value->text(), platform)) {
          return true;
        }
      }
      if (HasEndpointCommandYaml(v, platform)) return true;
    }
    return false;
  }
  if (n.kind == Kind::kSequence) {
    for (const yaml::YamlNode& item : n.items) {
      if (HasEndpointCommandYaml(item, platform)) return true;
    }
  }
  return false;
}

}  // namespace

std::string detail::posixQuote(std::string_view s) { return QuotePosix(s); }

std::string endpointCommandPrefix(std::string_view platform, std::string_view program,
                                  std::string_view log_path, std::string_view config_path) {
  return Prefix(false, QuotePosix, platform, program, log_path, config_path);
}

std::string windowsCmdCommandPrefix(std::string_view platform, std::string_view program,
                                    std::string_view log_path, std::string_view config_path) {
  return Prefix(false, QuoteCmd, platform, program, log_path, config_path);
}

std::string powershellCommandPrefix(std::string_view platform, std::string_view program,
                                    std::string_view log_path, std::string_view config_path) {
  return Prefix(true, QuotePowerShell, platform, program, log_path, config_path);
}

CommandForm DefaultShellCommandForm(CommandForm windows_form) {
#if defined(_WIN32)
  return windows_form;
#else
  (void)windows_form;
  return CommandForm::kPosix;
#endif
}

std::string commandPrefix(CommandForm form, std::string_view platform, std::string_view program,
                          std::string_view log_path, std::string_view config_path) {
  switch (form) {
    case CommandForm::kWindowsCmd:
      return windowsCmdCommandPrefix(platform, program, log_path, config_path);
    case CommandForm::kPowerShell:
      return powershellCommandPrefix(platform, program, log_path, config_path);
    case CommandForm::kPosix:
      break;
  }
  return endpointCommandPrefix(platform, program, log_path, config_path);
}

Result<bool> ConfigHasEndpointHook(std::string_view document, std::string_view platform) {
  if (auto v = json::Parse(document); v) return HasEndpointCommand(*v, platform);
  auto node = yaml::ParseYaml(document);
  if (!node) return node.error();
  return HasEndpointCommandYaml(*node, platform);
}

}  // namespace wispen::endpoint::hooks
