// Strict decoding of a YamlNode tree into records: scalars into text and
// integers, maps whose keys must all be known, and lists. Errors read as the
// rule, predicate and catalog file formats report them ("yaml: line N: cannot
// unmarshal !!seq into string", "field x not found in type T"). A null node
// leaves the target as it was.
#pragma once

#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/yaml/tree.h"

namespace wispen::yaml {

// The node's kind as a YAML tag: "!!seq", "!!map", "!!null" or "!!str".
std::string_view KindTag(const YamlNode& n);

// "yaml: line N: cannot unmarshal TAG [`text`] into WANT".
Error TypeError(const YamlNode& n, std::string_view want);

// A scalar into text.
Status DecodeText(const YamlNode& n, std::string& out);

// A plain scalar into a 64-bit integer (a leading "+" allowed).
Status DecodeInt(const YamlNode& n, int64_t& out);

// Walks a map's members in order, refusing a key outside `known`; `each`
// gets the key and the value node.
template <class F>
Status DecodeMembers(const YamlNode& n, std::string_view type,
                     const std::set<std::string_view>& known, F&& each) {
  if (n.kind == YamlNode::Kind::kNull) return {};
  if (n.kind != YamlNode::Kind::kMap) return TypeError(n, type);
  for (const auto& [k, v] : n.members) {
    if (k.kind != YamlNode::Kind::kScalar || !known.contains(k.text)) {
      return errors::Errorf("yaml: unmarshal errors:\n  line {}: field {} not found in type {}",
                            k.line, k.text, type);
    }
    if (auto st = each(k.text, v); !st) return st;
  }
  return {};
}

// Decodes each item of a sequence with `each` and appends it to `out`;
// `type` names the list in a type error.
template <class T, class F>
Status DecodeList(const YamlNode& n, std::string_view type, std::vector<T>& out, F&& each) {
  if (n.kind == YamlNode::Kind::kNull) return {};
  if (n.kind != YamlNode::Kind::kSequence) return TypeError(n, type);
  for (const auto& item : n.items) {
    T v;
    if (auto st = each(item, v); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

}  // namespace wispen::yaml
