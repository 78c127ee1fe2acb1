#include "lib/json/mapping.h"

namespace wispen::json::detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(Kind got, std::string_view want) {
  return Error::FromErrno(0, fmt::format("cannot decode JSON {} into a {}", KindName(got), want),
                          &ErrType);
}

}  // namespace wispen::json::detail
