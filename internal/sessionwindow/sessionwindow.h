// The recent-session window of a collection pass: which of a store's sources
// to visit, newest first. Header-only and generic over the collector's session
// reference; depends on nothing of wispen.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace wispen::sessionwindow {

// Keeps the references whose time (milliseconds since the Unix epoch, 0 or
// less meaning unknown) is unknown or at or after `since`, sorted stably with
// known times first, larger times before smaller ones within the known and
// within the unknown ones. Without `since` the list comes back as given, in
// the store's order. `time_of` must give the same value on every call.
template <class Ref, class TimeOf>
std::vector<Ref> Recent(const std::vector<Ref>& refs,
                        const std::optional<std::chrono::system_clock::time_point>& since,
                        TimeOf time_of) {
  if (!since) return refs;
  const int64_t s =
      std::chrono::duration_cast<std::chrono::milliseconds>(since->time_since_epoch()).count();
  std::vector<Ref> kept;
  kept.reserve(refs.size());
  for (const Ref& ref : refs) {
    const int64_t t = time_of(ref);
    if (t <= 0 || t >= s) kept.push_back(ref);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const Ref& a, const Ref& b) {
    const int64_t ta = time_of(a);
    const int64_t tb = time_of(b);
    const bool ka = ta > 0;
    const bool kb = tb > 0;
    if (ka != kb) return ka;
    return ta > tb;
  });
  return kept;
}

}  // namespace wispen::sessionwindow
