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

// The start step (`impl.Start()`) and the step of one entry
// (`impl.Consume(entry)`) of a mapper, each into `out` (StepInto).
template <class Impl, class Mapped>
void StartInto(Impl& impl, std::vector<Mapped>* out) {
  StepInto(impl, out, [](Impl& i) { i.Start(); });
}
template <class Impl, class Entry, class Mapped>
void ConsumeInto(Impl& impl, const Entry& entry, std::vector<Mapped>* out) {
  StepInto(impl, out, [&entry](Impl& i) { i.Consume(entry); });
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
