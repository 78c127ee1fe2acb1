// TOML documents as the inventory's JSON values, over the TOML reader of
// lib/toml: integers stay integers, floats become JSON numbers (a NaN or an
// infinity null) and dates and times their TOML text as strings.
#include <cstdlib>
#include <string>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/toml_detail.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::inventory::detail {
namespace {

// A number of the reader's that is a date or a time: its text holds a colon,
// or a "-" that neither leads it nor follows an exponent.
bool DateOrTimeDigits(const std::string& d) {
  if (d.find(':') != std::string::npos) return true;
  for (size_t i = 1; i < d.size(); ++i) {
    if (d[i] == '-' && d[i - 1] != 'e' && d[i - 1] != 'E') return true;
  }
  return false;
}

json::Value InventoryValue(json::Value v) {
  if (v.is_object()) {
    for (json::Member& m : v.mutable_members()) m.value = InventoryValue(std::move(m.value));
    return v;
  }
  if (v.is_array()) {
    for (json::Value& item : v.mutable_items()) item = InventoryValue(std::move(item));
    return v;
  }
  if (!v.is_number()) return v;
  int64_t n = 0;
  if (toml::AsInteger(v, n)) return json::Value::Int(n);
  const std::string& d = v.text();
  if (DateOrTimeDigits(d)) return json::Value::String(d);
  if (d == "nan" || d == "inf" || d == "-inf") return json::Value();
  return json::Value::Double(std::strtod(d.c_str(), nullptr));
}

}  // namespace

errors::Result<json::Value> parseTOMLDocument(std::string_view bytes) {
  auto doc = toml::Decode(bytes);
  if (!doc) return doc.error();
  return InventoryValue(std::move(*doc));
}

}  // namespace wispen::endpoint::inventory::detail
