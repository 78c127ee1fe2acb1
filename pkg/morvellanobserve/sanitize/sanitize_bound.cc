#include "pkg/morvellanobserve/sanitize/sanitize_bound.h"

#include <algorithm>

namespace wispen::morvellanobserve::detail {

void SizeBounder::Any(const json::Value& v, int depth) {
  if (Stopped()) return;
  switch (v.kind()) {
    case json::Kind::kNull:
      total += 4;
      return;
    case json::Kind::kBool:
      total += 5;
      return;
    case json::Kind::kNumber:
      // A number keeps the digits it was read with and is written with them,
      // so a long one counts its own length.
      total += std::max<int64_t>(32, static_cast<int64_t>(v.text().size()));
      return;
    case json::Kind::kString:
      total += String(v.text().size());
      return;
    case json::Kind::kArray:
      if (depth > kMaxBoundDepth) {
        unbounded = true;
        return;
      }
      total += 2;
      for (const auto& item : v.items()) {
        if (Stopped()) return;
        total += 1;
        Any(item, depth + 1);
      }
      return;
    case json::Kind::kObject:
      Object(v.members(), depth);
      return;
  }
}

void SizeBounder::Object(const std::vector<json::Member>& members, int depth) {
  if (Stopped()) return;
  if (depth > kMaxBoundDepth) {
    unbounded = true;
    return;
  }
  total += 2;
  for (const auto& m : members) {
    if (Stopped()) return;
    total += 6 * static_cast<int64_t>(m.key.size()) + 4;
    Any(m.value, depth + 1);
  }
}

}  // namespace wispen::morvellanobserve::detail
