// The one use of the TOML decoder, kept in its own source file so only that
// file compiles its header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wispen::tomledit::detail {

// A double-quoted TOML basic string, quotes included, decoded; nullopt when
// it is not one (a bad escape, a control character).
std::optional<std::string> DecodeBasicString(std::string_view quoted);

}  // namespace wispen::tomledit::detail
