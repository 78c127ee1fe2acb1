// The plug-in command frame and the helpers its families share.
#include "internal/hookhandler/plugin_events.h"

#include <cctype>

#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"

namespace wispen::hookhandler {

namespace {

using detail::kRetainLimit;

bool AbsoluteAnyConvention(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

}  // namespace

std::string cleanPathWith(std::string_view path, char sep) {
  std::string prefix;
  std::string_view rest = path;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  const bool rooted = !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : rest) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part.push_back(c);
    }
  }
  flush();
  std::string out = prefix;
  if (rooted) out.push_back(sep);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += parts[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}


json::Value cloneFields(const json::Value& fields) {
  return fields.is_object() ? fields : json::Value::Object();
}

void mergeFields(json::Value& fields, const json::Value& add) {
  if (!add.is_object()) return;
  for (const json::Member& m : add.members()) fields.Set(m.key, m.value);
}

json::Value retainedDiffFields(const json::Value&, std::string_view diff) {
  if (diff.empty()) return json::Value();
  return morvellanobserve::RetainedDiffFields(diff, kRetainLimit);
}

std::string joinWorkspacePath(std::string_view root, std::string_view path) {
  if (AbsoluteAnyConvention(path) || root.empty()) return std::string(path);
  const bool backslashes =
      root.find('\\') != std::string_view::npos && root.find('/') == std::string_view::npos;
  const char sep = backslashes ? '\\' : '/';
  std::string joined(root);
  if (joined.back() != '/' && joined.back() != '\\') joined.push_back(sep);
  joined += path;
  return cleanPathWith(joined, sep);
}

json::Value usageMap(std::optional<int64_t> input, std::optional<int64_t> output,
                     std::optional<int64_t> cache_read, std::optional<int64_t> cache_creation,
                     std::optional<double> cost_usd) {
  json::Value usage = json::Value::Object();
  if (input && *input > 0) usage.Set("input_tokens", json::Value::Int(*input));
  if (output && *output > 0) usage.Set("output_tokens", json::Value::Int(*output));
  auto nested = [&](const char* key, std::optional<int64_t> n) {
    if (!n || *n <= 0) return;
    json::Value o = json::Value::Object();
    o.Set("input_tokens", json::Value::Int(*n));
    usage.Set(key, std::move(o));
  };
  nested("cache_read", cache_read);
  nested("cache_creation", cache_creation);
  if (cost_usd && *cost_usd > 0) usage.Set("cost_usd", json::Value::Double(*cost_usd));
  if (usage.size() == 0) return json::Value();
  return usage;
}

bool toolNameHasToken(std::string_view name, std::string_view token) {
  std::string current;
  auto matches = [&] { return !current.empty() && current == token; };
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      continue;
    }
    if (matches()) return true;
    current.clear();
  }
  return matches();
}

json::Value textResponse(const std::string& text) {
  if (text.empty()) return json::Value();
  json::Value part = json::Value::Object();
  part.Set("type", json::Value::String("text"));
  part.Set("text", json::Value::String(text));
  json::Value parts = json::Value::Array();
  parts.Append(std::move(part));
  json::Value response = json::Value::Object();
  response.Set("content", morvellanobserve::SummarizeEncodedContent(parts));
  return response;
}

const json::Value& objectOrEmpty(const json::Value* v) {
  static const json::Value* empty = new json::Value(json::Value::Object());
  return v != nullptr && v->is_object() ? *v : *empty;
}

Status runPluginCommand(std::string_view command, std::string_view platform,
                        const pluginEventBuilder& builder, pluginReply reply) {
  auto empty_reply = [&] {
    json::Value out = json::Value::Object();
    if (reply == pluginReply::kRecorded) out.Set("recorded", json::Value::Int(0));
    OutputJSON(out);
  };
  auto payload = ReadStdinJSON();
  if (!payload) {
    empty_reply();
    return {};
  }
  const std::string session_id = ResolveSessionID(*payload, platform);
  logging::Logger logger = NewHookLogger(command, platform, session_id);
  const bool logging_configured = !EndpointLogPath().empty();
  int64_t recorded = 0;
  for (normalizedEvent& ev : builder(*payload, session_id)) {
    if (ev.action.empty()) continue;
    Status st = EndpointEventWithFidelity(logger, ev.action, ev.category, ev.severity, ev.message,
                                          "observed", std::move(ev.fields));
    if (st && logging_configured) ++recorded;
  }
  json::Value out = json::Value::Object();
  if (reply == pluginReply::kRecorded) out.Set("recorded", json::Value::Int(recorded));
  OutputJSON(out);
  return {};
}

}  // namespace wispen::hookhandler
