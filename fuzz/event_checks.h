// Checks the session-store fuzz targets share: what must hold of every event
// a mapper produced, and the reading of an input as numbered lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::fuzz::events {

namespace mo = wispen::morvellanobserve;

// The event is one JSON line that decodes again to an event with the same
// id, and its id is the mapper's dedupe id when it gave one.
inline void CheckMapped(const mo::Event& event) {
  std::string out = mo::MarshalEvent(event);
  WISPEN_FUZZ_REQUIRE(!out.empty() && out.find('\n') == std::string::npos);
  auto back = mo::UnmarshalEvent(out);
  WISPEN_FUZZ_REQUIRE(back.has_value());
  WISPEN_FUZZ_REQUIRE(back->event.id == event.event.id);
}

// Calls `line(number, text)` for each line of `input` (numbered from 1,
// every line counted, the last one without its line feed too).
template <class F>
void EachLine(std::string_view input, F&& line) {
  int64_t n = 0;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    line(++n, input.substr(start, end - start));
    start = end + 1;
  }
}

// A line as the JSONL stores read it: trimmed, then a JSON object (or,
// with `null_ok`, null); nullopt otherwise.
inline std::optional<json::Value> ObjectLine(std::string_view text, bool null_ok = false) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  auto parsed = json::Parse(text);
  if (!parsed || !(parsed->is_object() || (null_ok && parsed->is_null()))) return std::nullopt;
  return std::move(*parsed);
}

// The lines of `input` that read as `ObjectLine` gives them, as a store's
// entries (`Entry{line number, value}`); `*lines` is the number of the last
// line.
template <class Entry>
std::vector<Entry> ObjectEntries(std::string_view input, int64_t* lines, bool null_ok = false) {
  std::vector<Entry> entries;
  *lines = 0;
  EachLine(input, [&](int64_t n, std::string_view text) {
    *lines = n;
    if (auto v = ObjectLine(text, null_ok)) entries.push_back(Entry{n, std::move(*v)});
  });
  return entries;
}

// The cursors a target maps from: none, and the middle of `lines` when
// that is a cursor of its own.
inline std::vector<int64_t> Cuts(int64_t lines) {
  if (lines / 2 > 0) return {0, lines / 2};
  return {0};
}

// Maps the input from no cursor and from its middle line (`map(cut)` gives
// a mapper's events for cursor `cut`) and checks each event: it comes from a
// line after the cursor and at most `last` (line 0, the session start, only
// with `start_line` and no cursor), its id is `id_of` its dedupe id, and it
// is one JSON line that decodes again.
template <class Map, class IdOf>
void CheckEachCut(int64_t lines, int64_t last, bool start_line, Map&& map, IdOf&& id_of) {
  for (int64_t cut : Cuts(lines)) {
    for (const auto& m : map(cut)) {
      WISPEN_FUZZ_REQUIRE(m.SourceLine >= 0 && m.SourceLine <= last);
      WISPEN_FUZZ_REQUIRE(m.SourceLine == 0 ? start_line && cut == 0 : m.SourceLine > cut);
      WISPEN_FUZZ_REQUIRE(m.Event.event.id == id_of(m.DedupID));
      CheckMapped(m.Event);
    }
  }
}

}  // namespace wispen::fuzz::events
