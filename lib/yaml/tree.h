// A bounded YAML reader: the first document of a text as
// a small tree of scalars, sequences and maps with line numbers. Documents
// above kYamlMaxBytes, nesting deeper than kYamlMaxDepth and documents that
// would expand (aliases included) to more than kYamlMaxNodes nodes are refused,
// so a hostile file cannot exhaust memory or stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::yaml {

inline constexpr size_t kYamlMaxBytes = 4 << 20;
inline constexpr int kYamlMaxDepth = 64;
inline constexpr size_t kYamlMaxNodes = 200000;

struct YamlMember;

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  // The scalar's text; `plain` is false for a quoted or block scalar.
  std::string text;
  bool plain = true;
  int line = 0;  // 1-based
  std::vector<YamlNode> items;                              // sequence
  std::vector<YamlMember> members;                          // map, in order

  // The value of the map member whose key is the scalar `key`, or null.
  const YamlNode* Find(std::string_view key) const;
};

// A map member: its key node and its value node (named as the pair they
// replace; a pair of the class being defined is not a complete type in
// every compiler).
struct YamlMember {
  YamlNode first;
  YamlNode second;
};

// The first document of `data`. Errors: "yaml: ..." with the reader's message
// and line, "yaml: document is empty" for a text without a document, and the
// limit messages.
Result<YamlNode> ParseYaml(std::string_view data);

// A plain scalar read with the core schema: null, booleans, integers and
// floats; every other scalar is a string. Maps become objects (keys by their
// text), sequences arrays.
Result<json::Value> YamlToJson(const YamlNode& node);

}  // namespace wispen::yaml
