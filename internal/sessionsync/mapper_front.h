// The front of a session mapper whose working state (its `Impl`) writes the
// events of one step into the list its `out_` member points at: each step
// lends the caller's list for that step only, and a whole file maps as the
// start followed by every entry in file order. Header only.
#pragma once

#include <vector>

namespace wispen::sessionsync {

// Runs `step(impl)` with `impl.out_` set to `out`, and clears it afterwards
// so that no step writes into a list its caller no longer holds.
template <class Impl, class Mapped, class Step>
void StepInto(Impl& impl, std::vector<Mapped>* out, Step&& step) {
  impl.out_ = out;
  step(impl);
  impl.out_ = nullptr;
}

// Every event `mapper` gives: its start's, then each entry's in order.
template <class Mapped, class Mapper, class Entry>
std::vector<Mapped> MapEntries(Mapper& mapper, const std::vector<Entry>& entries) {
  std::vector<Mapped> out;
  mapper.Start(&out);
  for (const Entry& e : entries) mapper.Consume(e, &out);
  return out;
}

}  // namespace wispen::sessionsync
