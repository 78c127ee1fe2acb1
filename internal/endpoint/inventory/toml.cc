// TOML documents as JSON values; kept apart so the TOML reader's header is
// compiled once.
#include <toml++/toml.h>

#include <sstream>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/toml_detail.h"

namespace wispen::endpoint::inventory::detail {
namespace {

json::Value FromNode(const toml::node& node, int depth) {
  if (depth > 256) return json::Value();
  if (const auto* t = node.as_table()) {
    json::Value out = json::Value::Object();
    for (const auto& [k, v] : *t) out.Set(std::string(k.str()), FromNode(v, depth + 1));
    return out;
  }
  if (const auto* a = node.as_array()) {
    json::Value out = json::Value::Array();
    for (const auto& v : *a) out.Append(FromNode(v, depth + 1));
    return out;
  }
  if (const auto* s = node.as_string()) return json::Value::String(s->get());
  if (const auto* i = node.as_integer()) return json::Value::Int(i->get());
  if (const auto* f = node.as_floating_point()) return json::Value::Double(f->get());
  if (const auto* b = node.as_boolean()) return json::Value::Bool(b->get());
  std::ostringstream text;
  node.visit([&](const auto& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                  toml::is_date_time<decltype(v)>) {
      text << v.get();
    }
  });
  return json::Value::String(text.str());
}

}  // namespace

errors::Result<json::Value> parseTOMLDocument(std::string_view bytes) {
  try {
    toml::table table = toml::parse(bytes);
    return FromNode(table, 0);
  } catch (const toml::parse_error& err) {
    const auto& where = err.source().begin;
    return errors::Errorf("toml: line {} column {}: {}", where.line, where.column,
                          std::string(err.description()));
  }
}

}  // namespace wispen::endpoint::inventory::detail
