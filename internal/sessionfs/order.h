// The order the session stores list their sources in: oldest first, so that
// a pass cut short has read the oldest and the next one goes on from there.
// Depends on the standard library only.
#pragma once

#include <algorithm>
#include <vector>

namespace wispen::sessionfs {

// Orders `refs` by their member `time`, oldest first, equal times by their
// member `tie`; refs equal in both keep the order they were listed in.
template <class Ref, class Time, class Tie>
void SortOldestFirst(std::vector<Ref>& refs, Time Ref::*time, Tie Ref::*tie) {
  std::stable_sort(refs.begin(), refs.end(), [&](const Ref& a, const Ref& b) {
    if (a.*time != b.*time) return a.*time < b.*time;
    return a.*tie < b.*tie;
  });
}

}  // namespace wispen::sessionfs
