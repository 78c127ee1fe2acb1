#include "pkg/morvellanobserve/event/toolcall.h"

#include <algorithm>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::morvellanobserve {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string CommandText(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(sys::TrimSpace(v->text()));
  if (!v->is_array()) return "";
  std::string out;
  for (const auto& item : v->items()) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += item.text();
  }
  return std::string(sys::TrimSpace(out));
}

bool IsContentBlockType(std::string_view t) {
  return t == "text" || t == "image" || t == "audio" || t == "document" || t == "resource" ||
         t == "resource_link";
}

std::vector<const json::Member*> SortedMembers(const json::Value& v) {
  std::vector<const json::Member*> members;
  for (const auto& m : v.members()) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  return members;
}

void Collect(const json::Value& v, std::vector<std::string>* out, int depth);

void CollectBlock(const json::Value& block, std::vector<std::string>* out, int depth) {
  for (const json::Member* m : SortedMembers(block)) {
    const std::string& k = m->key;
    const json::Value& val = m->value;
    if (k == "type" || k == "_meta" || k == "sha256" || k == "mimeType" || k == "annotations")
      continue;
    if ((k == "blob" || k == "data") && val.is_string()) continue;
    if (k == "source" && val.is_object()) {
      const json::Value* t = val.Find("type");
      if (t != nullptr && t->is_string() && t->text() == "base64") continue;
    }
    if (k == "resource" && val.is_object()) {
      CollectBlock(val, out, depth + 1);
      continue;
    }
    Collect(val, out, depth + 1);
  }
}

void Collect(const json::Value& v, std::vector<std::string>* out, int depth) {
  if (depth > 200) return;
  switch (v.kind()) {
    case json::Kind::kString:
      if (!sys::TrimSpace(v.text()).empty()) out->push_back(v.text());
      return;
    case json::Kind::kObject:
      for (const json::Member* m : SortedMembers(v)) Collect(m->value, out, depth + 1);
      return;
    case json::Kind::kArray:
      for (const auto& item : v.items()) {
        if (item.is_object()) {
          const json::Value* t = item.Find("type");
          if (t != nullptr && t->is_string() && IsContentBlockType(t->text())) {
            CollectBlock(item, out, depth + 1);
            continue;
          }
        }
        Collect(item, out, depth + 1);
      }
      return;
    default:
      return;
  }
}

// The value as it reads back after a trip through 64-bit floats, with the
// transform applied to its text leaves; false when a number does not fit.
bool Normalise(json::Value& v, const TextTransform& transform, int depth) {
  if (depth > 1000) return false;
  switch (v.kind()) {
    case json::Kind::kNumber: {
      auto d = v.AsDouble();
      if (!d) return false;
      v = json::Value::Double(*d);
      return true;
    }
    case json::Kind::kString:
      if (transform) v = json::Value::String(transform(v.text()));
      return true;
    case json::Kind::kArray:
      for (auto& item : v.mutable_items())
        if (!Normalise(item, transform, depth + 1)) return false;
      return true;
    case json::Kind::kObject:
      for (auto& m : v.mutable_members())
        if (!Normalise(m.value, transform, depth + 1)) return false;
      return true;
    default:
      return true;
  }
}

// A quoted JSON string as the writer makes it, but with "<", ">" and "&" as
// they are.
void AppendQuotedPlain(std::string& out, std::string_view s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out += quoted[i];
      continue;
    }
    std::string_view rest = std::string_view(quoted).substr(i);
    if (rest.starts_with("\\u003c")) {
      out += '<';
    } else if (rest.starts_with("\\u003e")) {
      out += '>';
    } else if (rest.starts_with("\\u0026")) {
      out += '&';
    } else {
      // Any other escape, including an escaped backslash, is kept whole.
      out += quoted[i];
      out += quoted[i + 1];
      ++i;
      continue;
    }
    i += 5;
  }
}

void EncodeCanonical(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out += "null";
      return;
    case json::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case json::Kind::kNumber:
      out += v.text();
      return;
    case json::Kind::kString:
      AppendQuotedPlain(out, v.text());
      return;
    case json::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        EncodeCanonical(out, v.items()[i]);
      }
      out += ']';
      return;
    case json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const json::Member* m : SortedMembers(v)) {
        if (!first) out += ',';
        first = false;
        AppendQuotedPlain(out, m->key);
        out += ':';
        EncodeCanonical(out, m->value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string CanonicalToolArguments(const json::Value& value, const TextTransform& transform) {
  json::Value v = DecodeToolArguments(value);
  if (v.is_null()) return "";
  json::Value normal = v;
  if (!Normalise(normal, {}, 0)) {
    // Text whose JSON holds a number no float can carry does not decode.
    if (!value.is_string()) return "";
    normal = json::Value::String(std::string(sys::TrimSpace(value.text())));
  }
  if (transform) (void)Normalise(normal, transform, 0);
  if (normal.is_string()) return std::string(sys::TrimSpace(normal.text()));
  std::string out;
  EncodeCanonical(out, normal);
  return out;
}

json::Value DecodeToolArguments(const json::Value& value) {
  if (!value.is_string()) return value;
  std::string_view t = sys::TrimSpace(value.text());
  if (t.empty()) return json::Value();
  auto decoded = json::Parse(t);
  if (decoded) return std::move(*decoded);
  return json::Value::String(std::string(t));
}

std::string ToolCommandLine(std::string_view tool_name, const json::Value& arguments) {
  json::Value map = arguments;
  if (map.is_string()) {
    auto decoded = json::Parse(map.text());
    if (!decoded) return "";
    map = std::move(*decoded);
  }
  if (!map.is_object()) return "";
  for (std::string_view key : {"command", "cmd", "shell_command", "CommandLine", "commandLine"}) {
    std::string c = CommandText(map.Find(key));
    if (!c.empty()) return c;
  }
  if (normalizeToolName(tool_name) == "terminalsend") return CommandText(map.Find("text"));
  return "";
}

std::string normalizeToolName(std::string_view name) {
  std::string s = Lower(sys::TrimSpace(name));
  for (std::string_view prefix : {"functions.", "default_api:", "default_api."})
    if (std::string_view(s).starts_with(prefix)) s.erase(0, prefix.size());
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '-' && c != '.' && c != '_') out += c;
  return out;
}

bool IngestedContentToolName(std::string_view name) {
  std::string s = Lower(sys::TrimSpace(name));
  if (s.starts_with("mcp__") || s.starts_with("mcp:")) return true;
  std::string compact;
  for (char c : s)
    if (c != '_' && c != '-') compact += c;
  for (std::string_view n :
       {"lsp", "fetch", "readurl", "fetchurl", "webfetch", "websearch", "readwebpage",
        "readmcpresource", "listmcpresources", "readmcpresourcetool", "listmcpresourcestool",
        "listmcpresourcetemplates"})
    if (compact == n) return true;
  return false;
}

bool IngestedContentTarget(std::string_view target) {
  std::string t(sys::TrimSpace(target));
  for (size_t p; (p = t.find("[REDACTED]")) != std::string::npos;) t.replace(p, 10, "REDACTED");
  size_t colon = t.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = Lower(std::string_view(t).substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(t).substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    return close != std::string_view::npos && close > 1;
  }
  authority = authority.substr(0, authority.find(':'));
  if (authority.empty()) return false;
  for (char c : authority)
    if (c == ' ' || c == '\t' || c == '\\' || c == '<' || c == '>' || c == '"') return false;
  return true;
}

bool IngestedToolResult(const Event& event) {
  std::string action = Lower(sys::TrimSpace(event.event.action));
  if (action == "file.read" || action == "mcp.tool_invoked") return true;
  if (event.mcp && (!event.mcp->server.empty() || !event.mcp->tool.empty())) return true;
  if (event.tool && (IngestedContentTarget(event.tool->path) ||
                     (!event.tool->name.empty() && IngestedContentToolName(event.tool->name))))
    return true;
  return event.gen_ai && event.gen_ai->tool && !event.gen_ai->tool->name.empty() &&
         IngestedContentToolName(event.gen_ai->tool->name);
}

std::string ToolResultPlainText(const json::Value& result) {
  std::vector<std::string> texts;
  Collect(result, &texts, 0);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  return std::string(sys::TrimSpace(joined));
}

}  // namespace wispen::morvellanobserve
