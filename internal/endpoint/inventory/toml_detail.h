#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::inventory::detail {

// The TOML document as a JSON object; the reader's error with its line and
// column otherwise.
errors::Result<json::Value> parseTOMLDocument(std::string_view bytes);

}  // namespace wispen::endpoint::inventory::detail
