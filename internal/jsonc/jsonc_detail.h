// The parse tree and layout helpers behind the editor; for jsonc.cc and its
// tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonc/jsonc.h"

namespace wispen::jsonc::detail {

enum class jsonKind : char { kObject = 'o', kArray = 'a', kScalar = 's' };

struct jsonMember;

// One parsed value: byte offsets into the text (end just past the value).
struct jsonNode {
  jsonKind kind = jsonKind::kScalar;
  int64_t start = 0;
  int64_t end = 0;
  int depth = 0;
  std::vector<jsonMember> members;
  std::vector<jsonNode> elems;
};

struct jsonMember {
  std::string key;
  int64_t keyStart = 0;
  int64_t keyEnd = 0;
  jsonNode value;
};

struct span {
  int64_t start = 0;
  int64_t end = 0;
};

struct jsonDocument {
  bool empty = true;
  jsonNode root;
};

// The grammar of the reader; errors read "line N: message".
Result<jsonDocument> parseJSONC(std::string_view text);

struct jsonStyle {
  std::string unit = "  ";
  std::string eol = "\n";
  std::string indent(int depth) const;
};
jsonStyle detectJSONStyle(std::string_view text);

// Compact plain JSON of a parsed value.
void writeStandardJSON(std::string_view text, const jsonNode& node, std::string& out);

std::string renderJSON(const Value& value, const std::string& unit, const std::string& eol,
                       int depth, bool compact, std::string_view key_separator);

std::vector<span> memberSpans(const jsonNode& object);
std::vector<span> elemSpans(const jsonNode& array);
bool isCompact(std::string_view text, const jsonNode& container, const std::vector<span>& items);
std::string keySeparator(std::string_view text, const jsonNode& object);
std::string itemSeparator(std::string_view text, const std::vector<span>& items);
std::string insertItem(std::string_view text, const jsonNode& container,
                       const std::vector<span>& items, std::string_view item,
                       const std::string& unit, const std::string& eol);
std::string removeItem(std::string_view text, const jsonNode& container,
                       const std::vector<span>& items, size_t i);

}  // namespace wispen::jsonc::detail
