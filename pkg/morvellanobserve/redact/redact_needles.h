// The needle scanner and rule gates of the redaction pass: every needle of
// every credential rule compiled into one automaton over byte classes, a
// single scan per text, and per-rule answers (cached per text) to whether a
// rule can match at all, plus where a rule's match may start for a hit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {

// A set of ids 0 to 127 in two 64-bit words.
struct idSet {
  uint64_t w[2] = {0, 0};
  void add(int i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
  bool has(int i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  bool meets(const idSet& o) const { return (w[0] & o.w[0]) || (w[1] & o.w[1]); }
  bool empty() const { return w[0] == 0 && w[1] == 0; }
};

struct redactNeedle {
  std::string text;
  bool folded = false;
};

struct redactHit {
  int start = 0;
  int end = 0;
  int id = 0;
};

// One rewritten span of a text: the bytes [from, to) of the old text became
// the bytes [at, at + length) of the new one. A rewrite's spans ascend and do
// not overlap.
struct redactEdit {
  size_t from = 0;
  size_t to = 0;
  size_t at = 0;
  size_t length = 0;
};

// An Aho-Corasick automaton over byte classes, ASCII letters folded to
// lower case; unfolded needles are checked byte for byte when recorded. The
// automaton is built on the first scan of a text longer than
// kDirectScanMaxBytes (or the first rescan); until then a scan tries the
// needles by their first byte at each position, which finds the same hits.
class needleScanner {
 public:
  static constexpr size_t kDirectScanMaxBytes = 16 * 1024;
  explicit needleScanner(std::vector<redactNeedle> needles);
  // Fills `hits` (sorted by start, stable) and `found`.
  void scan(std::string_view text, std::vector<redactHit>& hits, idSet& found) const;
  // Turns `hits`, the scan of a text, into the scan of `text`, the result of
  // rewriting it by `edits`: hits clear of every rewritten span move with the
  // text, and only the neighbourhood of each span is read again, so the cost
  // follows the rewrites and the hits, not the text. The result equals
  // scan(text).
  void rescan(std::string_view text, const std::vector<redactEdit>& edits,
              std::vector<redactHit>& hits, idSet& found) const;
  const std::vector<redactNeedle>& needles() const { return needles_; }
  idSet unfoldable;

 private:
  void record(std::string_view text, uint32_t s, size_t t, std::vector<redactHit>& hits,
              idSet& found) const;
  // The hits that end in (from, to], read from the automaton's root at from.
  void scanRange(std::string_view text, size_t from, size_t to, std::vector<redactHit>& hits,
                 idSet& found) const;
  // The hits of `text` without the automaton, in no particular order.
  void directScan(std::string_view text, std::vector<redactHit>& hits, idSet& found) const;
  // Builds the automaton once.
  void build() const;
  void buildAutomaton() const;
  std::vector<redactNeedle> needles_;
  std::array<uint8_t, 256> class_{};
  // The needle ids whose first byte is of class k are
  // byFirstClass_[byFirstClassStart_[k] .. byFirstClassStart_[k + 1]).
  std::array<uint16_t, 257> byFirstClassStart_{};
  std::vector<uint8_t> byFirstClass_;
  // For the direct scan: bit k * nc_ + l is set when a needle begins with a
  // byte of class k followed by one of class l; shortFirst_[k] when a
  // one-byte needle is of class k.
  std::vector<uint64_t> firstPairs_;
  std::array<bool, 256> shortFirst_{};
  uint32_t nc_ = 1;
  size_t longest_ = 0;
  mutable std::once_flag built_once_;
  mutable std::atomic<bool> built_{false};
  mutable std::vector<uint32_t> delta_;
  mutable std::vector<idSet> out_;
  mutable uint32_t firstOut_ = 0;
};

// The text with U+017F and U+212A replaced by "s" and "k", its needle scan,
// and the map back to the text's positions.
struct redactFolded {
  std::string text;
  std::vector<redactHit> hits;
  idSet found;
  std::vector<int> at;
  std::vector<int> saved;
  int original(int p) const;
};
redactFolded newRedactFolded(const needleScanner& scanner, std::string_view text);

struct redactSlot {
  std::once_flag once;
  const regex::Regex* anchored = nullptr;
  bool boundary = false;
  int index = 0;
  // Sets `anchored` and `boundary` once; a label or scheme rule without an
  // opening word boundary is fatal.
  void prepare(const redactionRule& rule);
};

struct redactEngine {
  std::unique_ptr<needleScanner> scanner;
  std::array<idSet, 128> setMasks{};
  std::vector<std::unique_ptr<redactSlot>> rules;
  std::unique_ptr<redactSlot> assigned;
};

// The process-wide engine, built on first use.
redactEngine& sharedRedactEngine();

// Builds an engine over `rules` and the assignment rule's set; more than 128
// needles is fatal.
std::unique_ptr<redactEngine> buildRedactEngine(const std::vector<redactionRule>& rules,
                                                const redactNeedles* assigned);

// Whether `hit` satisfies the tests of `set` (and, with `chain`, of every set
// on its within chain) whose masks hold the hit's needle.
bool passes(const redactNeedles& set, const redactEngine& engine, std::string_view text,
            const redactHit& hit, bool chain);

// The question cache of one pass over one text.
class redactGate {
 public:
  redactGate(std::string_view text, bool gated, const redactEngine& engine)
      : text_(text), gated_(gated), engine_(&engine) {}
  const redactEngine& e() const { return *engine_; }
  const std::vector<redactHit>& scan();
  bool unfoldable();
  // Whether the rule owning `set` can match the text.
  bool holds(const redactNeedles& set);
  // The folded spelling of the text, built once until the text changes.
  const redactFolded& foldedSpelling();
  // Takes `hits` as the text's needle scan instead of scanning it: the hits
  // of a larger text's scan that lie in this text, moved to its positions,
  // when no needle crosses its edges (they then equal what scan() finds).
  void adoptScan(std::vector<redactHit> hits);
  // Replaces the text (after a rewrite): forgets the scan and the answers.
  void setText(std::string_view text);
  // The same for a text that `edits` made of the current one: a scan already
  // made is carried over and read again only around the rewritten spans.
  void setText(std::string_view text, const std::vector<redactEdit>& edits);
  std::string_view text() const { return text_; }
  // Whether the text's needle scan has been made (or adopted), and the scan
  // handed over, leaving the gate to scan again if asked.
  bool scanned() const { return scanned_; }
  std::vector<redactHit> releaseScan() {
    scanned_ = false;
    return std::move(hits_);
  }
  // False when every rule is tried over the whole text, needles unasked.
  bool gated() const { return gated_; }
  bool hid = false;
  copyIndex* copies = nullptr;
  // Finds a rule's matches with the seeded machine at once rather than by
  // anchored tries from each start (the two agree; the machine is cheaper
  // where a text is one of many parts of a long one).
  bool seeded = false;

 private:
  std::string_view text_;
  bool gated_ = true;
  const redactEngine* engine_;
  bool scanned_ = false;
  std::vector<redactHit> hits_;
  idSet found_, asked_, held_;
  std::unique_ptr<redactFolded> folded_;
};

// Where a match of `rule` for `hit` begins, not below `from`; -1 for none.
int startFor(const redactionRule& rule, std::string_view text, const redactHit& hit, int from,
             bool boundary);
bool opensParam(const redactionRule& rule, std::string_view text, size_t pos);
// Exactly one of the bytes at p-1 (none when p is 0) and p is a word byte.
bool wordBoundary(std::string_view text, size_t p);

}  // namespace wispen::morvellanobserve
