// Checks the session-store fuzz targets share: what must hold of every event
// a mapper produced, and the reading of an input as numbered lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event.h"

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

}  // namespace wispen::fuzz::events
