#include "pkg/morvellanobserve/trace_shims.h"

#include "lib/crypto/crypto.h"
#include "pkg/morvellanobserve/text_detail.h"

namespace wispen::morvellanobserve::traceshim {

namespace {

size_t BackToBoundary(std::string_view s, size_t cut) {
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string CommandText(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(detail::TrimSpace(v->text()));
  if (v->is_array()) {
    std::string joined;
    for (const auto& item : v->items()) {
      if (!item.is_string()) continue;
      if (!joined.empty()) joined += ' ';
      joined += item.text();
    }
    return std::string(detail::TrimSpace(joined));
  }
  return "";
}

}  // namespace

std::string TruncateString(std::string_view s, size_t cap) {
  if (s.size() <= cap) return std::string(s);
  if (!json::ValidUtf8(s)) return std::string(s.substr(0, cap));
  if (cap > 31) {
    size_t cut = BackToBoundary(s, cap - 15);
    return std::string(s.substr(0, cut)) + "...[truncated]";
  }
  return std::string(s.substr(0, BackToBoundary(s, cap)));
}

std::string NormalizeToolName(std::string_view name) {
  std::string s = detail::TrimLower(name);
  for (std::string_view prefix : {"functions.", "default_api:", "default_api."}) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
  }
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    out += c;
  }
  return out;
}

json::Value DecodeToolArguments(const json::Value& v) {
  if (!v.is_string()) return v;
  std::string_view t = detail::TrimSpace(v.text());
  if (t.empty()) return json::Value();
  auto parsed = json::Parse(t);
  if (!parsed) return json::Value::String(std::string(t));
  return std::move(*parsed);
}

std::string ToolCommandLine(std::string_view name, const json::Value& args) {
  json::Value map;
  if (args.is_object()) {
    map = args;
  } else if (args.is_string()) {
    auto parsed = json::Parse(args.text());
    if (!parsed || !parsed->is_object()) return "";
    map = std::move(*parsed);
  } else {
    return "";
  }
  for (std::string_view key : {"command", "cmd", "shell_command", "CommandLine", "commandLine"}) {
    std::string c = CommandText(map.Find(key));
    if (!c.empty()) return c;
  }
  if (NormalizeToolName(name) == "terminalsend") return CommandText(map.Find("text"));
  return "";
}

void CollectGenAIText(const json::Value& v, std::string_view role, std::string_view part_type,
                      std::vector<std::string>& out) {
  auto append = [&](std::string_view t) {
    t = detail::TrimSpace(t);
    if (!t.empty()) out.emplace_back(t);
  };
  switch (v.kind()) {
    case json::Kind::kArray:
      for (const auto& item : v.items()) CollectGenAIText(item, role, part_type, out);
      return;
    case json::Kind::kString:
      if (part_type == "text") append(v.text());
      return;
    case json::Kind::kObject:
      break;
    default:
      return;
  }
  if (const json::Value* messages = v.Find("messages")) {
    CollectGenAIText(*messages, role, part_type, out);
    return;
  }
  const json::Value* type = v.Find("type");
  std::string type_text = type != nullptr && type->is_string() ? type->text() : "";
  const json::Value* msg_role = v.Find("role");
  const json::Value* parts = v.Find("parts");
  if (type_text.empty() || type_text == "message" || msg_role != nullptr || parts != nullptr) {
    std::string role_text = msg_role != nullptr && msg_role->is_string() ? msg_role->text() : "";
    if (!role.empty() && !role_text.empty() && role != role_text) return;
    if (parts != nullptr) {
      CollectGenAIText(*parts, role, part_type, out);
    } else if (const json::Value* content = v.Find("content")) {
      CollectGenAIText(*content, role, part_type, out);
    } else if (msg_role != nullptr && (type_text.empty() || type_text == "message")) {
      const json::Value* text = v.Find("text");
      if (part_type == "text" && text != nullptr && text->is_string()) append(text->text());
    }
    return;
  }
  if (type_text != part_type) return;
  const json::Value* content = v.Find("content");
  if (content != nullptr && content->is_string() && !detail::TrimSpace(content->text()).empty()) {
    append(content->text());
    return;
  }
  const json::Value* text = v.Find("text");
  if (text != nullptr && text->is_string()) append(text->text());
}

std::optional<ContentInfo> RetainedContent(std::string_view text, int64_t cap) {
  if (text.empty()) return std::nullopt;
  std::string redacted = TraceRedactString(text);
  ContentInfo info;
  info.retention = "full";
  info.included = true;
  info.redacted = redacted != text;
  info.hash = crypto::Sha256Hex(redacted);
  info.bytes = static_cast<int64_t>(text.size());
  info.truncated = cap > 0 && cap < static_cast<int64_t>(text.size());
  return info;
}

}  // namespace wispen::morvellanobserve::traceshim
