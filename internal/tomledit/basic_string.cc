// Decoding of basic-string keys through toml++.
#include <toml++/toml.h>

#include <string>

#include "internal/tomledit/tomledit_detail.h"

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
  try {
    toml::table table = toml::parse(doc);
    std::optional<std::string> value = table["k"].value<std::string>();
    if (!value || table.size() != 1) return std::nullopt;
    return value;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace wispen::tomledit::detail
