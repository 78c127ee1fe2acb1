// Reading what a hostile or cut-off JSON document holds instead of refusing
// it: for input from outside that must still be recorded (a hook payload),
// where a value nested too deeply, a string too long or a document cut off
// or broken part way must not hide the rest. Depends on lib/json only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::json {

struct SalvageOptions {
  // A value nested deeper than this is skipped (only its brackets are
  // followed, so the skip takes no stack and no memory) and read as
  // `too_deep_text`; an empty text makes it the parser's error instead.
  int max_depth = 1000;
  std::string_view too_deep_text;
  // When not 0, a string (or key) longer than this many bytes keeps its
  // first bytes, cut back to a whole UTF-8 character, followed by
  // `too_long_text`.
  size_t max_string_bytes = 0;
  std::string_view too_long_text;
  // At a syntax error or the end of the input inside the value, keep what
  // was read before it: an open string, array or object ends there, and a
  // member or element that was not read whole is dropped (a string keeps
  // the characters read).
  bool keep_partial = true;
};

struct Salvaged {
  Value value;
  // The error that ended the value early; nullopt when it was read whole.
  std::optional<Error> stopped;
};

// Reads the first JSON value of `text` as Parse does, with the relief of
// `options`; anything after the value is ignored. An error before anything
// was read (empty text, a bad first byte) stays an error.
Result<Salvaged> ParseSalvaging(std::string_view text, const SalvageOptions& options);

}  // namespace wispen::json
