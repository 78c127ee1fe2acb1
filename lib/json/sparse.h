// Reading a JSON text while keeping only the parts a caller names: a reader
// that needs a few members of a large value skips building the rest, yet
// accepts and refuses exactly the texts `Parse` does, and every value it
// leaves out keeps its kind, so type checks over the result answer as over
// the whole value. Depends only on lib/json/value.h.
#pragma once

#include <span>
#include <string_view>

#include "lib/json/value.h"

namespace wispen::json {

// What to keep of one value. A value read with no shape (a null pointer
// where a shape is asked for) keeps only its kind: a text without its
// characters, an array or object without its elements (numbers, flags and
// null stay as read). `kWholeShape` keeps any value whole; a shape naming
// members or items keeps those of an object or array, and of a text only
// its kind.
struct Shape {
  // One member an object shape keeps: its key (matched exactly, as
  // Value::Find matches) and what to keep of its value.
  struct Keep {
    constexpr Keep(std::string_view k, const Shape* s) : key(k), shape(s) {}
    std::string_view key;
    const Shape* shape = nullptr;
  };
  // The whole value, whatever it holds.
  static constexpr Shape Whole() {
    Shape s;
    s.whole = true;
    return s;
  }
  // Of an object, the members `keep` names as it says; the others keep
  // their kind only, in their place.
  static constexpr Shape Members(std::span<const Keep> keep) {
    Shape s;
    s.members = keep;
    return s;
  }
  // Of an array, each element as `items` says.
  static constexpr Shape Items(const Shape* items) {
    Shape s;
    s.items = items;
    return s;
  }

  bool whole = false;
  std::span<const Keep> members;
  const Shape* items = nullptr;
};

inline constexpr Shape kWholeShape = Shape::Whole();

// Parse, keeping of the value what `shape` names (the whole value for
// `kWholeShape`). It fails exactly where Parse fails, with the same error;
// the values left out hold their kind only, and repeated keys of
// kept objects fold as Parse folds them. `options.keep_raw` is ignored.
Result<Value> ParseShaped(std::string_view text, const Shape& shape,
                          const ParseOptions& options = {});

}  // namespace wispen::json
