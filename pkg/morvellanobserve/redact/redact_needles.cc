#include "pkg/morvellanobserve/redact/redact_needles.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>

namespace wispen::morvellanobserve {
namespace {

uint8_t FoldByte(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b; }

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool HitBefore(const redactHit& a, const redactHit& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  return a.id < b.id;
}

// Hits in one order whatever the order of their reading: by start, then end,
// then needle. A scan often reads them in that order already.
void SortHits(std::vector<redactHit>& hits) {
  if (std::is_sorted(hits.begin(), hits.end(), HitBefore)) return;
  std::sort(hits.begin(), hits.end(), HitBefore);
}

}  // namespace

needleScanner::needleScanner(std::vector<redactNeedle> needles) : needles_(std::move(needles)) {
  // Byte classes in order of first appearance, letters folded to lower case.
  std::array<uint8_t, 256> folded_class{};
  uint32_t classes = 0;
  for (const auto& n : needles_) {
    longest_ = std::max(longest_, n.text.size());
    for (char ch : n.text) {
      uint8_t f = FoldByte(static_cast<uint8_t>(ch));
      if (folded_class[f] == 0) folded_class[f] = static_cast<uint8_t>(++classes);
    }
  }
  nc_ = classes + 1;
  for (int b = 0; b < 256; ++b) class_[b] = folded_class[FoldByte(static_cast<uint8_t>(b))];
  // The needles by their first byte's class, for the direct scan.
  std::array<uint16_t, 256> count{};
  for (const auto& n : needles_) {
    if (!n.text.empty()) ++count[class_[static_cast<uint8_t>(n.text[0])]];
  }
  for (uint32_t k = 0; k < nc_; ++k) byFirstClassStart_[k + 1] = byFirstClassStart_[k] + count[k];
  byFirstClass_.resize(byFirstClassStart_[nc_]);
  std::array<uint16_t, 256> next{};
  for (uint32_t k = 0; k < nc_; ++k) next[k] = byFirstClassStart_[k];
  for (size_t id = 0; id < needles_.size(); ++id) {
    const auto& n = needles_[id];
    if (!n.text.empty()) byFirstClass_[next[class_[static_cast<uint8_t>(n.text[0])]]++] = static_cast<uint8_t>(id);
  }
  firstPairs_.assign((nc_ * nc_ + 63) / 64, 0);
  for (const auto& n : needles_) {
    if (n.text.empty()) continue;
    const uint8_t k = class_[static_cast<uint8_t>(n.text[0])];
    if (n.text.size() == 1) {
      shortFirst_[k] = true;
      continue;
    }
    const uint32_t pair = k * nc_ + class_[static_cast<uint8_t>(n.text[1])];
    firstPairs_[pair >> 6] |= uint64_t{1} << (pair & 63);
  }
}

void needleScanner::build() const {
  std::call_once(built_once_, [this] { buildAutomaton(); });
}

void needleScanner::buildAutomaton() const {
  // Trie.
  std::vector<std::vector<uint32_t>> child(1, std::vector<uint32_t>(nc_, 0));
  std::vector<idSet> outs(1);
  for (size_t id = 0; id < needles_.size(); ++id) {
    uint32_t v = 0;
    for (char ch : needles_[id].text) {
      uint8_t k = class_[static_cast<uint8_t>(ch)];
      if (child[v][k] == 0) {
        child[v][k] = static_cast<uint32_t>(child.size());
        child.emplace_back(nc_, 0);
        outs.emplace_back();
      }
      v = child[v][k];
    }
    outs[v].add(static_cast<int>(id));
  }
  size_t n = child.size();
  std::vector<std::vector<uint32_t>> go(n, std::vector<uint32_t>(nc_, 0));
  std::vector<uint32_t> fail(n, 0);
  std::deque<uint32_t> queue;
  for (uint32_t k = 1; k < nc_; ++k) {
    uint32_t u = child[0][k];
    go[0][k] = u;
    if (u != 0) queue.push_back(u);
  }
  while (!queue.empty()) {
    uint32_t v = queue.front();
    queue.pop_front();
    uint32_t f = fail[v];
    outs[v].w[0] |= outs[f].w[0];
    outs[v].w[1] |= outs[f].w[1];
    for (uint32_t k = 1; k < nc_; ++k) {
      uint32_t u = child[v][k];
      if (u != 0) {
        fail[u] = go[f][k];
        go[v][k] = u;
        queue.push_back(u);
      } else {
        go[v][k] = go[f][k];
      }
    }
  }
  // Renumber: states without outputs first, then those with outputs.
  std::vector<uint32_t> number(n);
  uint32_t next = 0;
  for (size_t v = 0; v < n; ++v) {
    if (outs[v].empty()) number[v] = next++;
  }
  firstOut_ = next * nc_;
  for (size_t v = 0; v < n; ++v) {
    if (!outs[v].empty()) {
      number[v] = next++;
      out_.push_back(outs[v]);
    }
  }
  delta_.assign(n * nc_, 0);
  for (size_t v = 0; v < n; ++v) {
    for (uint32_t k = 0; k < nc_; ++k) {
      delta_[number[v] * nc_ + k] = k == 0 ? 0 : number[go[v][k]] * nc_;
    }
  }
  built_.store(true, std::memory_order_release);
}

void needleScanner::directScan(std::string_view text, std::vector<redactHit>& hits,
                               idSet& found) const {
  // The hits the automaton records, found by trying at each byte the needles
  // that begin with its class: each needle is compared letter-folded, an
  // unfolded one byte for byte, as record() does.
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t k = class_[p[i]];
    if (k == 0) continue;
    // Most bytes begin no needle with the byte after them: every needle is
    // compared only where its first two classes are there.
    if (!shortFirst_[k]) {
      if (i + 1 == n) continue;
      const uint32_t pair = k * nc_ + class_[p[i + 1]];
      if (((firstPairs_[pair >> 6] >> (pair & 63)) & 1) == 0) continue;
    }
    for (uint16_t c = byFirstClassStart_[k]; c < byFirstClassStart_[k + 1]; ++c) {
      const int id = byFirstClass_[c];
      const auto& nd = needles_[static_cast<size_t>(id)];
      const size_t len = nd.text.size();
      if (len > n - i) continue;
      bool same = true;
      if (nd.folded) {
        for (size_t j = 1; j < len && same; ++j) {
          same = class_[p[i + j]] == class_[static_cast<uint8_t>(nd.text[j])];
        }
      } else {
        same = text.compare(i, len, nd.text) == 0;
      }
      if (!same) continue;
      hits.push_back({static_cast<int>(i), static_cast<int>(i + len), id});
      found.add(id);
    }
  }
}

void needleScanner::record(std::string_view text, uint32_t s, size_t t,
                           std::vector<redactHit>& hits, idSet& found) const {
  const idSet& o = out_[(s - firstOut_) / nc_];
  for (int w = 0; w < 2; ++w) {
    for (uint64_t bits = o.w[w]; bits != 0; bits &= bits - 1) {
      int id = w * 64 + __builtin_ctzll(bits);
      const auto& nd = needles_[static_cast<size_t>(id)];
      size_t len = nd.text.size();
      if (!nd.folded && text.compare(t - len, len, nd.text) != 0) continue;
      hits.push_back({static_cast<int>(t - len), static_cast<int>(t), id});
      found.add(id);
    }
  }
}

void needleScanner::scan(std::string_view text, std::vector<redactHit>& hits, idSet& found) const {
  hits.clear();
  found = idSet{};
  // Building the automaton costs about as much as reading some tens of
  // kilobytes directly, and touches a few hundred kilobytes of tables: a
  // process that only meets short texts (a hook call) never builds it.
  if (!built_.load(std::memory_order_acquire) && text.size() <= kDirectScanMaxBytes) {
    directScan(text, hits, found);
    SortHits(hits);
    return;
  }
  build();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t q = n / 4;
  const uint32_t* d = delta_.data();
  size_t warm = longest_ > 0 ? longest_ - 1 : 0;
  if (q >= 64 && warm <= q) {
    // Four quarters read side by side. Each later quarter first reads the
    // `warm` bytes before it alone (a needle ending in the quarter may start
    // there; nothing that ends there is its to record), then all four step
    // together and record what ends in their own quarter.
    const uint8_t* p1 = p + q;
    const uint8_t* p2 = p + 2 * q;
    const uint8_t* p3 = p + 3 * q;
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = warm; i > 0; --i) {
      s1 = d[s1 + class_[p1[-static_cast<ptrdiff_t>(i)]]];
      s2 = d[s2 + class_[p2[-static_cast<ptrdiff_t>(i)]]];
      s3 = d[s3 + class_[p3[-static_cast<ptrdiff_t>(i)]]];
    }
    const uint32_t out = firstOut_;
    // Each quarter records into a list of its own, so that the lists put
    // one after the other are in order (or nearly) and the sort below has
    // little or nothing to do.
    std::vector<redactHit> later[3];
    for (size_t i = 0; i < q; ++i) {
      s0 = d[s0 + class_[p[i]]];
      s1 = d[s1 + class_[p1[i]]];
      s2 = d[s2 + class_[p2[i]]];
      s3 = d[s3 + class_[p3[i]]];
      if (std::max(std::max(s0, s1), std::max(s2, s3)) < out) continue;
      if (s0 >= out) record(text, s0, i + 1, hits, found);
      if (s1 >= out) record(text, s1, q + i + 1, later[0], found);
      if (s2 >= out) record(text, s2, 2 * q + i + 1, later[1], found);
      if (s3 >= out) record(text, s3, 3 * q + i + 1, later[2], found);
    }
    uint32_t st = s3;
    for (size_t i = 4 * q; i < n; ++i) {
      st = d[st + class_[p[i]]];
      if (st >= firstOut_) record(text, st, i + 1, later[2], found);
    }
    hits.reserve(hits.size() + later[0].size() + later[1].size() + later[2].size());
    for (const auto& l : later) hits.insert(hits.end(), l.begin(), l.end());
  } else if (q >= 64) {
    size_t begin[4], steps[4];
    uint32_t s[4] = {0, 0, 0, 0};
    for (size_t j = 0; j < 4; ++j) {
      size_t from = j == 0 ? 0 : q * j - std::min(warm, q * j);
      begin[j] = from;
      steps[j] = q * j + q - from;  // up to the quarter's end
    }
    size_t most = *std::max_element(steps, steps + 4);
    for (size_t i = 0; i < most; ++i) {
      bool any = false;
      for (size_t j = 0; j < 4; ++j) {
        if (i < steps[j]) {
          s[j] = d[s[j] + class_[p[begin[j] + i]]];
          any |= s[j] >= firstOut_;
        }
      }
      if (!any) continue;
      for (size_t j = 0; j < 4; ++j) {
        if (i >= steps[j] || s[j] < firstOut_) continue;
        size_t t = begin[j] + i + 1;
        if (t > q * j && t <= q * (j + 1)) record(text, s[j], t, hits, found);
      }
    }
    uint32_t st = s[3];
    for (size_t i = 4 * q; i < n; ++i) {
      st = d[st + class_[p[i]]];
      if (st >= firstOut_) record(text, st, i + 1, hits, found);
    }
  } else {
    uint32_t st = 0;
    for (size_t i = 0; i < n; ++i) {
      st = d[st + class_[p[i]]];
      if (st >= firstOut_) record(text, st, i + 1, hits, found);
    }
  }
  SortHits(hits);
}

void needleScanner::scanRange(std::string_view text, size_t from, size_t to,
                              std::vector<redactHit>& hits, idSet& found) const {
  build();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t* d = delta_.data();
  uint32_t st = 0;
  for (size_t i = from; i < to; ++i) {
    st = d[st + class_[p[i]]];
    if (st >= firstOut_) record(text, st, i + 1, hits, found);
  }
}

void needleScanner::rescan(std::string_view text, const std::vector<redactEdit>& edits,
                           std::vector<redactHit>& hits, idSet& found) const {
  if (edits.empty()) return;
  // New hits can only touch a rewritten span, read with the longest
  // needle's reach on both sides (nearby spans share one read). When those
  // reads would cover most of the text (a text dense with secrets), a fresh
  // scan, which reads four stretches side by side and keeps nothing, is
  // the cheaper way to the same hits.
  const size_t reach = longest_ > 0 ? longest_ - 1 : 0;
  size_t covered = 0;
  for (size_t k = 0, end = 0; k < edits.size(); ++k) {
    size_t from = std::max(end, edits[k].at - std::min(edits[k].at, reach));
    size_t to = std::min(text.size(), edits[k].at + edits[k].length + reach);
    if (to > from) covered += to - from;
    end = std::max(end, to);
  }
  if (covered > text.size() / 2) {
    scan(text, hits, found);
    return;
  }
  // A hit is touched by a span when it overlaps it, or, for an empty span,
  // when the span falls strictly inside it. Spans and hits both ascend, so
  // one pointer walks the spans: a span wholly at or before a hit's start
  // only shifts it, and only the first span after that can touch it.
  // The kept hits are moved down in place (there are never more of them
  // than were read), so a long text's rescan allocates no second list.
  size_t kept = 0;
  size_t j = 0;
  long long shift = 0;
  for (size_t r = 0; r < hits.size(); ++r) {
    const redactHit h = hits[r];
    auto s = static_cast<size_t>(h.start);
    while (j < edits.size() && edits[j].to <= s) {
      shift += static_cast<long long>(edits[j].length) -
               static_cast<long long>(edits[j].to - edits[j].from);
      ++j;
    }
    if (j < edits.size() && edits[j].from < static_cast<size_t>(h.end)) continue;
    hits[kept++] = {static_cast<int>(h.start + shift), static_cast<int>(h.end + shift), h.id};
  }
  hits.resize(kept);
  std::vector<redactHit> fresh, found_here;
  idSet unused;
  for (size_t k = 0; k < edits.size();) {
    size_t first = k;
    size_t from = edits[k].at - std::min(edits[k].at, reach);
    size_t to = std::min(text.size(), edits[k].at + edits[k].length + reach);
    for (++k; k < edits.size(); ++k) {
      size_t next_from = edits[k].at - std::min(edits[k].at, reach);
      if (next_from > to) break;
      to = std::min(text.size(), edits[k].at + edits[k].length + reach);
    }
    found_here.clear();
    scanRange(text, from, to, found_here, unused);
    SortHits(found_here);
    size_t e = first;
    for (const auto& h : found_here) {
      auto hs = static_cast<size_t>(h.start);
      while (e < k && edits[e].at + edits[e].length <= hs) ++e;
      if (e < k && edits[e].at < static_cast<size_t>(h.end)) fresh.push_back(h);
    }
  }
  // The fresh hits merged in from the back, where the list has room for
  // them; of two equal hits the kept one stays first, as std::merge has it.
  size_t i = kept;
  size_t f = fresh.size();
  hits.resize(kept + f);
  for (size_t k = kept + f; f > 0;) {
    if (i > 0 && HitBefore(fresh[f - 1], hits[i - 1])) {
      hits[--k] = hits[--i];
    } else {
      hits[--k] = fresh[--f];
    }
  }
  found = idSet{};
  for (const auto& h : hits) found.add(h.id);
}

void redactSlot::prepare(const redactionRule& rule) {
  std::call_once(once, [&] {
    std::string p = rule.expr;
    for (std::string_view opening : {"(?i)(\\b", "(?i)\\b", "(\\b", "\\b"}) {
      if (p.starts_with(opening)) {
        boundary = true;
        p.erase(opening.size() - 2, 2);
        break;
      }
    }
    if (!boundary && (rule.start == startAtLabel || rule.start == startAtScheme)) {
      redactFatal("a label or scheme redaction rule must open with \\b: " + rule.expr);
    }
    anchored = &compiledPattern("^" + p);
  });
}

std::unique_ptr<redactEngine> buildRedactEngine(const std::vector<redactionRule>& rules,
                                                const redactNeedles* assigned) {
  auto e = std::make_unique<redactEngine>();
  for (size_t i = 0; i < rules.size(); ++i) {
    e->rules.push_back(std::make_unique<redactSlot>());
    e->rules.back()->index = static_cast<int>(i);
  }
  e->assigned = std::make_unique<redactSlot>();
  e->assigned->index = -1;
  std::vector<redactNeedle> needles;
  std::map<std::pair<std::string, bool>, int> ids;
  // Many rules share a needle set (and the sets they lie within): each set
  // is walked once, the first time a rule names it, which numbers the
  // needles in the same order as walking every rule's chain would.
  idSet walked;
  auto visit = [&](const redactNeedles* set) {
    for (; set != nullptr; set = set->within) {
      if (set->id < 0 || set->id > 127) {
        redactFatal("more redaction needle sets than an idSet holds; lengthen idSet");
      }
      // A set walked before was walked with the sets it lies within.
      if (walked.has(set->id)) break;
      walked.add(set->id);
      for (const auto& text : set->needles) {
        auto key = std::make_pair(text, set->folded);
        auto it = ids.find(key);
        int id;
        if (it == ids.end()) {
          id = static_cast<int>(needles.size());
          if (id >= 128) redactFatal("more redaction needles than an idSet holds; lengthen idSet");
          ids.emplace(key, id);
          needles.push_back({text, set->folded});
        } else {
          id = it->second;
        }
        e->setMasks[static_cast<size_t>(set->id)].add(id);
      }
    }
  };
  for (const auto& r : rules) visit(r.needles);
  visit(assigned);
  idSet unfoldable;
  for (const char* u : {"\xC5\xBF", "\xE2\x84\xAA"}) {
    if (needles.size() >= 128) {
      redactFatal("more redaction needles than an idSet holds; lengthen idSet");
    }
    unfoldable.add(static_cast<int>(needles.size()));
    needles.push_back({u, false});
  }
  e->scanner = std::make_unique<needleScanner>(std::move(needles));
  e->scanner->unfoldable = unfoldable;
  return e;
}

redactEngine& sharedRedactEngine() {
  static redactEngine* engine = nullptr;
  static std::once_flag once;
  std::call_once(
      once, [] { engine = buildRedactEngine(redactionRules(), assignedRule().needles).release(); });
  return *engine;
}

bool passes(const redactNeedles& set, const redactEngine& engine, std::string_view text,
            const redactHit& hit, bool chain) {
  for (const redactNeedles* s = &set; s != nullptr; s = chain ? s->within : nullptr) {
    if (!engine.setMasks[static_cast<size_t>(s->id)].has(hit.id)) continue;
    if (s->followedBy && !s->followedBy(text.substr(static_cast<size_t>(hit.end)))) return false;
    if (s->precededBy && !s->precededBy(text.substr(0, static_cast<size_t>(hit.start)))) {
      return false;
    }
  }
  return true;
}

const std::vector<redactHit>& redactGate::scan() {
  if (!scanned_) {
    engine_->scanner->scan(text_, hits_, found_);
    scanned_ = true;
  }
  return hits_;
}

bool redactGate::unfoldable() {
  scan();
  return found_.meets(engine_->scanner->unfoldable);
}

bool redactGate::holds(const redactNeedles& set) {
  if (!gated_) return true;
  if (set.within != nullptr && !holds(*set.within)) return false;
  if (asked_.has(set.id)) return held_.has(set.id);
  asked_.add(set.id);
  bool ok = false;
  if (set.folded && unfoldable()) {
    ok = true;
  } else {
    scan();
    const idSet& mask = engine_->setMasks[static_cast<size_t>(set.id)];
    if (found_.meets(mask)) {
      for (const auto& h : hits_) {
        if (mask.has(h.id) && passes(set, *engine_, text_, h, false)) {
          ok = true;
          break;
        }
      }
    }
  }
  if (ok) held_.add(set.id);
  return ok;
}

redactFolded newRedactFolded(const needleScanner& scanner, std::string_view text) {
  redactFolded f;
  f.text.reserve(text.size());
  int saved = 0;
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC5\xBF")) {
      f.text += 's';
      saved += 1;
      i += 2;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      f.text += 'k';
      saved += 2;
      i += 3;
    } else {
      f.text += text[i++];
      continue;
    }
    f.at.push_back(static_cast<int>(f.text.size()));
    f.saved.push_back(saved);
  }
  scanner.scan(f.text, f.hits, f.found);
  return f;
}

int redactFolded::original(int p) const {
  auto k = std::upper_bound(at.begin(), at.end(), p) - at.begin();
  if (k == 0) return p;
  return p + saved[static_cast<size_t>(k - 1)];
}

const redactFolded& redactGate::foldedSpelling() {
  if (!folded_) folded_ = std::make_unique<redactFolded>(newRedactFolded(*engine_->scanner, text_));
  return *folded_;
}

void redactGate::setText(std::string_view text, const std::vector<redactEdit>& edits) {
  bool had = scanned_;
  setText(text);
  if (had) {
    engine_->scanner->rescan(text_, edits, hits_, found_);
    scanned_ = true;
  }
}

void redactGate::adoptScan(std::vector<redactHit> hits) {
  hits_ = std::move(hits);
  found_ = idSet{};
  for (const auto& h : hits_) found_.add(h.id);
  scanned_ = true;
}

void redactGate::setText(std::string_view text) {
  text_ = text;
  folded_.reset();
  scanned_ = false;
  asked_ = idSet{};
  held_ = idSet{};
  if (copies != nullptr) copies->Reset();
}

bool wordBoundary(std::string_view text, size_t p) {
  bool before = p > 0 && IsWordByte(text[p - 1]);
  bool at = p < text.size() && IsWordByte(text[p]);
  return before != at;
}

bool opensParam(const redactionRule& rule, std::string_view text, size_t pos) {
  return rule.start == startAtParam && pos < text.size() && (text[pos] == '?' || text[pos] == '&');
}

int startFor(const redactionRule& rule, std::string_view text, const redactHit& hit, int from,
             bool boundary) {
  int pos = hit.start;
  auto label_start = [&](bool (*cls)(uint8_t), int last) {
    int r = pos;
    while (r > 0 && cls(static_cast<uint8_t>(text[static_cast<size_t>(r - 1)]))) --r;
    for (int p = std::max(from, r); p <= last; ++p) {
      if (wordBoundary(text, static_cast<size_t>(p))) return p;
    }
    return -1;
  };
  switch (rule.start) {
    case startAtOffset: {
      int s = pos - rule.offset;
      if (s < from) return -1;
      if (boundary && !wordBoundary(text, static_cast<size_t>(s))) return -1;
      return s;
    }
    case startAtLabel:
      return label_start(isLabelByte, pos);
    case startAtFlag:
    case startAtFlagValue: {
      int n = flagStart(text.substr(0, static_cast<size_t>(pos)));
      int s = n > 0 ? n - 1 : 0;
      return s < from ? -1 : s;
    }
    case startAtScheme:
      return label_start(isSchemeByte, pos - 1);
    case startAtParam: {
      int r = pos;
      while (r > 0 && isLabelByte(static_cast<uint8_t>(text[static_cast<size_t>(r - 1)]))) --r;
      if (r > from &&
          (text[static_cast<size_t>(r - 1)] == '?' || text[static_cast<size_t>(r - 1)] == '&')) {
        return r - 1;
      }
      return label_start(isLabelByte, pos);
    }
    default:
      redactFatal("no start for a redaction rule");
  }
}

}  // namespace wispen::morvellanobserve
