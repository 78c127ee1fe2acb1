// Decoding of basic-string keys through the TOML reader.
#include <string>

#include "internal/tomledit/tomledit_detail.h"
#include "lib/toml/toml.h"

namespace wispen::tomledit::detail {

std::optional<std::string> DecodeBasicString(std::string_view quoted) {
  // A line break cannot be part of a one-line key, and would let the
  // document below hold more than the one key.
  if (quoted.find('\n') != std::string_view::npos || quoted.find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string doc = "k = ";
  doc.append(quoted);
  doc += '\n';
  auto table = toml::Decode(doc);
  if (!table || !table->is_object() || table->members().size() != 1) return std::nullopt;
  const json::Value* value = table->Find("k");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->text();
}

}  // namespace wispen::tomledit::detail
