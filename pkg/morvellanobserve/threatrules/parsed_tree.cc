#include "pkg/morvellanobserve/threatrules/parsed_tree.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace wispen::morvellanobserve::threatrules {

namespace {

using TreeKind = yaml::YamlNode::Kind;

// A version word leads the encoding, so an encoding of another layout is not
// read as this one.
constexpr std::string_view kTreeMagic = "wtree1\n";

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutNode(std::string& out, const yaml::YamlNode& n) {
  out.push_back(static_cast<char>(n.kind));
  out.push_back(n.plain ? 1 : 0);
  PutVarint(out, static_cast<uint64_t>(static_cast<uint32_t>(n.line)));
  PutVarint(out, n.text.size());
  out.append(n.text);
  PutVarint(out, n.items.size());
  for (const auto& item : n.items) PutNode(out, item);
  PutVarint(out, n.members.size());
  for (const auto& m : n.members) {
    PutNode(out, m.first);
    PutNode(out, m.second);
  }
}

class TreeReader {
 public:
  explicit TreeReader(std::string_view in) : in_(in) {}
  bool AtEnd() const { return pos_ == in_.size(); }

  bool Node(yaml::YamlNode& n, int depth) {
    // Keys and scalars sit one level below their collection, so the limit
    // is the reader's nesting limit plus the leaf level.
    if (depth > yaml::kYamlMaxDepth + 1) return false;
    uint64_t kind = 0, plain = 0, line = 0, len = 0, items = 0, members = 0;
    if (!Byte(kind) || kind > static_cast<uint64_t>(TreeKind::kMap)) return false;
    if (!Byte(plain) || plain > 1) return false;
    if (!Varint(line) || line > INT32_MAX) return false;
    if (!Varint(len) || len > in_.size() - pos_) return false;
    n.kind = static_cast<TreeKind>(kind);
    n.plain = plain == 1;
    n.line = static_cast<int>(line);
    n.text.assign(in_.substr(pos_, len));
    pos_ += len;
    // Every node takes at least five bytes, which bounds the counts by what
    // is left before anything is reserved.
    if (!Varint(items) || items > (in_.size() - pos_) / 5) return false;
    n.items.resize(items);
    for (auto& item : n.items)
      if (!Node(item, depth + 1)) return false;
    if (!Varint(members) || members > (in_.size() - pos_) / 10) return false;
    n.members.resize(members);
    for (auto& m : n.members)
      if (!Node(m.first, depth + 1) || !Node(m.second, depth + 1)) return false;
    return true;
  }

 private:
  bool Byte(uint64_t& v) {
    if (pos_ >= in_.size()) return false;
    v = static_cast<unsigned char>(in_[pos_++]);
    return true;
  }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      auto b = static_cast<unsigned char>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

struct KnownTexts {
  std::mutex mu;
  std::vector<ParsedText> texts;
};

KnownTexts& Known() {
  static KnownTexts known;
  return known;
}

std::atomic<bool> use_parsed{true};

std::optional<std::string_view> KnownTree(std::string_view data) {
  if (!use_parsed.load(std::memory_order_relaxed)) return std::nullopt;
  auto& k = Known();
  std::lock_guard lock(k.mu);
  for (const auto& t : k.texts)
    if (t.text.size() == data.size() && std::memcmp(t.text.data(), data.data(), data.size()) == 0)
      return t.tree;
  return std::nullopt;
}

}  // namespace

std::string EncodeTree(const yaml::YamlNode& node) {
  std::string out(kTreeMagic);
  PutNode(out, node);
  return out;
}

std::optional<yaml::YamlNode> DecodeTree(std::string_view encoded) {
  if (!encoded.starts_with(kTreeMagic)) return std::nullopt;
  TreeReader r(encoded.substr(kTreeMagic.size()));
  yaml::YamlNode root;
  if (!r.Node(root, 0) || !r.AtEnd()) return std::nullopt;
  return root;
}

void AddParsedTexts(std::span<const ParsedText> texts) {
  auto& k = Known();
  std::lock_guard lock(k.mu);
  for (const auto& t : texts) {
    bool have = false;
    for (const auto& o : k.texts) have = have || (o.text.data() == t.text.data() && o.text.size() == t.text.size());
    if (!have) k.texts.push_back(t);
  }
}

void UseParsedTexts(bool on) { use_parsed.store(on, std::memory_order_relaxed); }

Result<yaml::YamlNode> ParseYaml(std::string_view data) {
  if (auto tree = KnownTree(data))
    if (auto node = DecodeTree(*tree)) return std::move(*node);
  return yaml::ParseYaml(data);
}

bool SameTree(const yaml::YamlNode& a, const yaml::YamlNode& b) {
  if (a.kind != b.kind || a.plain != b.plain || a.line != b.line || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!SameTree(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i)
    if (!SameTree(a.members[i].first, b.members[i].first) || !SameTree(a.members[i].second, b.members[i].second))
      return false;
  return true;
}

}  // namespace wispen::morvellanobserve::threatrules
