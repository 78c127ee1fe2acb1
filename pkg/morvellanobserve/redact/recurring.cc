#include "pkg/morvellanobserve/redact/recurring.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

namespace wispen::morvellanobserve {
namespace {

constexpr size_t kGeneralReplacerMax = 64;
constexpr size_t kFewLiterals = 4;
// The finder reads a long text in windows of this many positions, so its
// table of answers stays small.
constexpr size_t kFinderWindow = size_t{1} << 16;

// Literals of at most 64 bytes: at each position the first listed literal
// that starts there wins (the callers list the longest first).
std::string replaceShort(std::string_view text, const std::vector<std::string>& literals,
                         std::string_view replacement) {
  std::array<std::vector<uint32_t>, 256> by_first;
  for (size_t i = 0; i < literals.size(); ++i) {
    if (!literals[i].empty()) {
      by_first[static_cast<uint8_t>(literals[i][0])].push_back(static_cast<uint32_t>(i));
    }
  }
  std::string out;
  size_t copied = 0;
  bool any = false;
  for (size_t p = 0; p < text.size();) {
    const auto& cands = by_first[static_cast<uint8_t>(text[p])];
    size_t len = 0;
    for (uint32_t c : cands) {
      const std::string& lit = literals[c];
      if (text.compare(p, lit.size(), lit) == 0) {
        len = lit.size();
        break;
      }
    }
    if (len == 0) {
      ++p;
      continue;
    }
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text.substr(copied, p - copied));
    out.append(replacement);
    p += len;
    copied = p;
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string replaceLong(std::string_view text, const std::vector<std::string>& literals,
                        std::string_view replacement) {
  prefixTable table(literals);
  std::string out;
  bool any = false;
  size_t copied = 0;
  size_t n = text.size();
  for (size_t p = 0; p + 8 <= n;) {
    size_t len = 0;
    p = table.nextAt(text, p, len);
    if (len == 0) break;
    if (!any) out.reserve(n);
    any = true;
    out.append(text.substr(copied, p - copied));
    out.append(replacement);
    p += len;
    copied = p;
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

prefixTable::prefixTable(std::vector<std::string> literals) : literals_(std::move(literals)) {
  // The literals shortest first, in their given order within a length: a
  // stable sort by length, placed by counting the lengths (one read of each
  // literal rather than a comparison sort's scattered reads).
  std::vector<uint32_t> order(literals_.size());
  size_t longest = 0;
  for (const auto& lit : literals_) longest = std::max(longest, lit.size());
  constexpr size_t kCountedLengths = size_t{1} << 16;
  if (longest > kCountedLengths) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return literals_[a].size() < literals_[b].size();
    });
  } else {
    std::vector<uint32_t> at(longest + 2, 0);
    for (const auto& lit : literals_) ++at[lit.size() + 1];
    for (size_t k = 1; k < at.size(); ++k) at[k] += at[k - 1];
    for (size_t i = 0; i < literals_.size(); ++i) {
      order[at[literals_[i].size()]++] = static_cast<uint32_t>(i);
    }
  }
  while ((size_t{1} << bits_) < 2 * literals_.size()) ++bits_;
  size_t cap = size_t{1} << bits_;
  keys_.assign(cap, 0);
  head_.assign(cap, -1);
  next_.assign(literals_.size(), -1);
  filter_.assign((size_t{1} << kFilterBits) / 64, 0);
  grams_.assign((size_t{1} << kGramBits) / 64, 0);
  // Pushed to the front shortest first, each chain leads with its longest.
  // Two literals of one length cannot both start at one position, so their
  // order does not matter.
  for (uint32_t i : order) {
    const std::string& lit = literals_[i];
    if (lit.size() < 8) continue;
    uint64_t k = Prefix(lit.data());
    uint64_t h = k * kMul;
    size_t a = Bit1(h), b = Bit2(h);
    filter_[a >> 6] |= uint64_t{1} << (a & 63);
    filter_[b >> 6] |= uint64_t{1} << (b & 63);
    for (size_t o = 0; o < 4; ++o) {
      uint32_t g;
      std::memcpy(&g, lit.data() + o, 4);
      size_t gb = GramBit(g);
      grams_[gb >> 6] |= uint64_t{1} << (gb & 63);
    }
    size_t slot = static_cast<size_t>(h >> (64 - bits_));
    while (head_[slot] >= 0 && keys_[slot] != k) slot = (slot + 1) & (cap - 1);
    keys_[slot] = k;
    next_[i] = head_[slot];
    head_[slot] = static_cast<int32_t>(i);
  }
}

size_t prefixTable::nextAt(std::string_view text, size_t p, size_t& len) const {
  size_t n = text.size();
  len = 0;
  // A literal starting at s is found at q, the first multiple of four at or
  // after s: the four bytes there are its bytes q - s to q - s + 3.
  for (size_t q = (p + 3) & ~size_t{3}; q + 4 <= n; q += 4) {
    uint32_t g;
    std::memcpy(&g, text.data() + q, 4);
    if (!GramMaybe(g)) continue;
    for (size_t s = q >= p + 3 ? q - 3 : p; s <= q; ++s) {
      if (size_t l = longestAt(text, s)) {
        len = l;
        return s;
      }
    }
  }
  return n;
}

size_t prefixTable::Probe(std::string_view text, size_t p, uint64_t k, uint64_t h) const {
  size_t n = text.size();
  size_t cap = size_t{1} << bits_;
  size_t slot = static_cast<size_t>(h >> (64 - bits_));
  while (head_[slot] >= 0 && keys_[slot] != k) slot = (slot + 1) & (cap - 1);
  for (int32_t c = head_[slot]; c >= 0; c = next_[static_cast<size_t>(c)]) {
    const std::string& lit = literals_[static_cast<size_t>(c)];
    if (lit.size() <= n - p && std::memcmp(text.data() + p + 8, lit.data() + 8, lit.size() - 8) == 0) {
      return lit.size();
    }
  }
  return 0;
}

std::string replaceLiteral(std::string_view text, std::string_view literal,
                           std::string_view replacement) {
  size_t m = literal.size();
  if (m == 0) return std::string(text);
  // pi[i]: length of the longest proper border of literal[0..i].
  std::vector<size_t> pi(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && literal[i] != literal[k]) k = pi[k - 1];
    if (literal[i] == literal[k]) ++k;
    pi[i] = k;
  }
  std::string out;
  bool any = false;
  size_t copied = 0;
  size_t k = 0;
  for (size_t p = 0; p < text.size();) {
    if (k == 0) {
      size_t f = text.find(literal[0], p);
      if (f == std::string_view::npos) break;
      p = f;
    }
    if (text[p] == literal[k]) {
      ++k;
      ++p;
      if (k == m) {
        any = true;
        out.append(text.substr(copied, p - m - copied));
        out.append(replacement);
        copied = p;
        k = 0;
      }
    } else if (k > 0) {
      k = pi[k - 1];
    } else {
      ++p;
    }
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

int32_t literalFinder::add(int32_t node, uint8_t byte) {
  auto n = static_cast<int32_t>(label_.size());
  label_.push_back(byte);
  child_.push_back(0);
  fanout_.push_back(0);
  longest_.push_back(0);
  fail_.push_back(0);
  if (node == 0) {
    sibling_.push_back(0);
    root_[byte] = n;
    return n;
  }
  sibling_.push_back(child_[static_cast<size_t>(node)]);
  child_[static_cast<size_t>(node)] = n;
  int32_t fan = ++fanout_[static_cast<size_t>(node)];
  if (fan == 9) {
    for (int32_t c = n; c != 0; c = sibling_[static_cast<size_t>(c)]) {
      wide_[int64_t{node} * 256 + label_[static_cast<size_t>(c)]] = c;
    }
  } else if (fan > 9) {
    wide_[int64_t{node} * 256 + byte] = n;
  }
  return n;
}

int32_t literalFinder::next(int32_t node, uint8_t byte) const {
  if (node == 0) return root_[byte];
  if (fanout_[static_cast<size_t>(node)] > 8) {
    auto it = wide_.find(int64_t{node} * 256 + byte);
    return it == wide_.end() ? -1 : it->second;
  }
  for (int32_t c = child_[static_cast<size_t>(node)]; c != 0; c = sibling_[static_cast<size_t>(c)]) {
    if (label_[static_cast<size_t>(c)] == byte) return c;
  }
  return -1;
}

int32_t literalFinder::step(int32_t node, uint8_t byte) const {
  for (;;) {
    int32_t n = next(node, byte);
    if (n >= 0) return n;
    node = fail_[static_cast<size_t>(node)];
  }
}

literalFinder newLiteralFinder(const std::vector<std::string>& literals) {
  literalFinder f;
  for (const auto& lit : literals) {
    int32_t node = 0;
    for (size_t i = lit.size(); i-- > 0;) {
      auto b = static_cast<uint8_t>(lit[i]);
      int32_t n = f.next(node, b);
      node = n > 0 ? n : f.add(node, b);
    }
    if (node != 0) f.longest_[static_cast<size_t>(node)] = static_cast<int32_t>(lit.size());
    f.maxLen_ = std::max(f.maxLen_, static_cast<int32_t>(lit.size()));
  }
  // Failure links, breadth first from the root's children in byte order.
  std::deque<int32_t> queue;
  for (int b = 0; b < 256; ++b) {
    if (f.root_[b] > 0) queue.push_back(f.root_[b]);
  }
  while (!queue.empty()) {
    int32_t v = queue.front();
    queue.pop_front();
    for (int32_t c = f.child_[static_cast<size_t>(v)]; c != 0;
         c = f.sibling_[static_cast<size_t>(c)]) {
      auto ci = static_cast<size_t>(c);
      f.fail_[ci] = f.step(f.fail_[static_cast<size_t>(v)], f.label_[ci]);
      if (f.longest_[ci] == 0) f.longest_[ci] = f.longest_[static_cast<size_t>(f.fail_[ci])];
      queue.push_back(c);
    }
  }
  return f;
}

void literalFinder::longestIn(std::string_view text, std::vector<int32_t>& out, size_t f,
                              size_t e) const {
  if (e <= f) return;
  out.assign(e - f, 0);
  size_t b = std::min(e + static_cast<size_t>(maxLen_), text.size());
  int32_t node = 0;
  for (size_t p = b; p-- > f;) {
    node = step(node, static_cast<uint8_t>(text[p]));
    if (p < e) out[p - f] = longest_[static_cast<size_t>(node)];
  }
}

std::string literalFinder::replace(std::string_view text, std::string_view replacement) const {
  std::vector<int32_t> at;
  std::string out;
  bool any = false;
  size_t copied = 0;
  for (size_t p = 0; p < text.size();) {
    size_t base = p;
    size_t end = std::min(text.size(), base + kFinderWindow);
    longestIn(text, at, base, end);
    while (p < end) {
      int32_t len = at[p - base];
      if (len > 0) {
        if (!any) out.reserve(text.size());
        any = true;
        out.append(text.substr(copied, p - copied));
        out.append(replacement);
        p += static_cast<size_t>(len);
        copied = p;
      } else {
        ++p;
      }
    }
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string replaceLiterals(std::string_view text, const std::vector<std::string>& literals,
                            std::string_view replacement) {
  if (literals.empty()) return std::string(text);
  // A handful of short literals is fastest by first byte; more would make
  // every position compare against many of them, so the automaton, linear in
  // the text whatever their number, serves from there on.
  if (literals.front().size() <= kGeneralReplacerMax && literals.size() <= kFewLiterals) {
    return replaceShort(text, literals, replacement);
  }
  if (literals.size() == 1) return replaceLiteral(text, literals.front(), replacement);
  bool long_only = true;
  for (const auto& lit : literals) long_only = long_only && lit.size() >= 8;
  if (long_only) return replaceLong(text, literals, replacement);
  return newLiteralFinder(literals).replace(text, replacement);
}

int32_t copyIndex::maxLen() {
  TakeTable();
  return table_ ? max_len_ : built().maxLen();
}

void copyIndex::TakeTable() {
  if (!table_ && !finder_) {
    bool long_only = !values_.empty();
    int32_t most = 0;
    for (const auto& v : values_) {
      long_only = long_only && v.size() >= 8;
      most = std::max(most, static_cast<int32_t>(v.size()));
    }
    if (long_only) {
      // The table answers every later question, so it takes the values
      // over rather than a copy (a dense text captures one per line).
      table_ = std::make_shared<const prefixTable>(std::move(values_));
      values_.clear();
      max_len_ = most;
    }
  }
}

const literalFinder& copyIndex::built() {
  if (!finder_) finder_ = std::make_shared<const literalFinder>(newLiteralFinder(values_));
  return *finder_;
}

std::unique_ptr<copyIndex> copyIndex::sibling() {
  maxLen();
  auto other = std::make_unique<copyIndex>(std::vector<std::string>{});
  other->finder_ = finder_;
  other->table_ = table_;
  other->max_len_ = max_len_;
  return other;
}

int32_t copyIndex::longestAt(std::string_view text, size_t i, size_t end) {
  maxLen();
  if (table_) return static_cast<int32_t>(table_->longestAt(text, i));
  if (i >= lo_ && i < lo_ + at_.size()) return at_[i - lo_];
  const literalFinder& f = built();
  auto max_len = static_cast<size_t>(f.maxLen());
  size_t a = lo_ + at_.size();
  if (at_.empty() || i < lo_ || i > a + max_len) {
    lo_ = i;
    at_.clear();
    a = i;
  }
  size_t to = std::min(std::max({end, i + 1, a + max_len}), text.size());
  if (to > a) {
    std::vector<int32_t> more;
    f.longestIn(text, more, a, to);
    at_.insert(at_.end(), more.begin(), more.end());
  }
  if (i >= lo_ && i < lo_ + at_.size()) return at_[i - lo_];
  return 0;
}

}  // namespace wispen::morvellanobserve
