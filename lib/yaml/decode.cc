#include "lib/yaml/decode.h"

namespace wispen::yaml {

std::string_view KindTag(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kSequence:
      return "!!seq";
    case YamlNode::Kind::kMap:
      return "!!map";
    case YamlNode::Kind::kNull:
      return "!!null";
    default:
      return "!!str";
  }
}

Error TypeError(const YamlNode& n, std::string_view want) {
  if (n.kind == YamlNode::Kind::kScalar) {
    return errors::Errorf("yaml: line {}: cannot unmarshal {} `{}` into {}", n.line, KindTag(n),
                          n.text, want);
  }
  return errors::Errorf("yaml: line {}: cannot unmarshal {} into {}", n.line, KindTag(n), want);
}

Status DecodeText(const YamlNode& n, std::string& out) {
  if (n.kind == YamlNode::Kind::kNull) return {};
  if (n.kind != YamlNode::Kind::kScalar) return TypeError(n, "string");
  out = n.text;
  return {};
}

Status DecodeInt(const YamlNode& n, int64_t& out) {
  if (n.kind == YamlNode::Kind::kNull) return {};
  if (n.kind != YamlNode::Kind::kScalar || !n.plain) return TypeError(n, "int");
  std::string_view s = n.text;
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return TypeError(n, "int");
  out = v;
  return {};
}

}  // namespace wispen::yaml
