// YAML trees read when the program is built: a compact encoding of the
// reader's tree, and the texts whose tree is known that way, so the built-in
// rule pack is not read again by the YAML reader at every start. Depends on
// lib/yaml alone, so the build-time encoder links nothing else.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/yaml/tree.h"

namespace wispen::morvellanobserve::threatrules {

// The tree of `node` in the compact encoding: every node's kind, style, line,
// text and children, so DecodeTree gives back an equal tree.
std::string EncodeTree(const yaml::YamlNode& node);

// The tree of an encoding made by EncodeTree; nothing for bytes that are not
// one (truncated, a wrong header, nesting past the reader's limit, trailing
// bytes).
std::optional<yaml::YamlNode> DecodeTree(std::string_view encoded);

// A text and the encoding of its tree as the YAML reader builds it. Both
// views must outlive the program (the built-in pack's read-only data).
struct ParsedText {
  std::string_view text;
  std::string_view tree;
};

// Makes the trees of these texts known to ParseYaml. Safe from any thread;
// a text already known is not added twice.
void AddParsedTexts(std::span<const ParsedText> texts);

// Whether ParseYaml takes known trees (on unless a test turns it off to
// compare against the reader).
void UseParsedTexts(bool on);

// The first document of `data` as yaml::ParseYaml gives it: the known tree of
// a text equal byte for byte to one added above, otherwise the reader's.
Result<yaml::YamlNode> ParseYaml(std::string_view data);

// Whether two trees are equal in every node's kind, style, line and text.
bool SameTree(const yaml::YamlNode& a, const yaml::YamlNode& b);

}  // namespace wispen::morvellanobserve::threatrules
