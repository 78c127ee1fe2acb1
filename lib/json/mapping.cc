#include "lib/json/mapping.h"

namespace wispen::json::detail {

bool EqualFoldKey(std::string_view field, std::string_view key) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  size_t j = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    if (j >= key.size()) return false;
    const char f = upper(field[i]);
    // The Kelvin sign and the long s are the only non-ASCII letters whose
    // case-folding orbits hold ASCII letters (K and S).
    if (f == 'K' && key.compare(j, 3, "\xE2\x84\xAA") == 0) {
      j += 3;
      continue;
    }
    if (f == 'S' && key.compare(j, 2, "\xC5\xBF") == 0) {
      j += 2;
      continue;
    }
    if (upper(key[j]) != f) return false;
    ++j;
  }
  return j == key.size();
}

Error TypeError(Kind got, std::string_view want) {
  return Error::FromErrno(0, fmt::format("cannot decode JSON {} into a {}", KindName(got), want),
                          &ErrType);
}

}  // namespace wispen::json::detail
