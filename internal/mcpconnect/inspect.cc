// Reading what a runtime's MCP configuration holds of the wispen-managed
// entry, for planning, applying, disconnecting and status alike.
#include <utility>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "lib/json/value.h"

namespace wispen::mcpconnect::detail {

Result<inspection> inspect(const std::string& path, const Target& t) {
  auto file = readConfig(path);
  if (!file) return file.error();
  inspection in;
  in.file = std::move(*file);
  in.entry = json::Value::Object();
  const std::string& data = in.file.data;
  if (t.format == ConfigFormat::kTOML) {
    auto doc = parseTOML(data);
    if (!doc) return errors::Errorf("{} is not valid TOML ({})", path, doc.error());
    const std::string& key = t.container.front();
    if (const json::Value* table = doc->Find(key)) {
      if (!table->is_object()) return errors::Errorf("{}: {} is not a table", path, jsonc::Quote(key));
      if (const json::Value* e = table->Find(kServerName); e != nullptr && e->is_object()) {
        in.present = true;
        in.entry = *e;
      }
    }
  } else {
    if (t.strictJSON && !blank(data) && !json::Parse(data)) {
      return errors::Errorf(
          "{} is not plain JSON; {} ignores a config with comments or trailing commas, so Wispen "
          "leaves it alone",
          path, t.DisplayName);
    }
    auto doc = jsonc::Decode(data);
    if (!doc) return errors::Errorf("{} is not valid JSON ({})", path, doc.error());
    if (auto st = jsonc::CheckPath(data, t.container, kServerName); !st) {
      return errors::Errorf("{}: {}", path, st.error());
    }
    const json::Value servers = dig(*doc, t.container);
    if (const json::Value* e = servers.Find(kServerName)) {
      in.present = true;
      if (e->is_object()) in.entry = *e;
    }
    if (t.vscodeInputs) {
      const json::Value* inputs = doc->Find("inputs");
      if (inputs != nullptr && inputs->is_array()) {
        const json::Value wanted = normalizeValue(jsonc::Normalize(vscodeInput()));
        for (const auto& el : inputs->items()) {
          if (!isWispenInput(el)) continue;
          in.hasInput = true;
          in.inputMatches = normalizeValue(el) == wanted;
        }
      }
    }
  }
  if (in.present) {
    if (const json::Value* u = in.entry.Find("url"); u != nullptr && u->is_string()) {
      in.url = u->text();
    }
  }
  return in;
}

}  // namespace wispen::mcpconnect::detail
