#include "pkg/morvellanobserve/redact/redact.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_assigned.h"
#include "pkg/morvellanobserve/redact/redact_chains.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_needle_list.h"
#include "pkg/morvellanobserve/redact/redact_seeded.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

constexpr std::string_view kMarker = "[REDACTED]";

// The room a rule's rewrite of a text of `size` bytes is given: an eighth
// more, as markers are often longer than what they hide.
size_t RewriteCapacity(size_t size) { return size + size / 8 + 64; }
// Texts from this long on are copied into a buffer with that room.
constexpr size_t kRoomyFrom = size_t{64} << 10;
constexpr int kMaxPasses = 8;
// The access-key pair rule's row in the table (counted from 1).
constexpr size_t kAwsPairRow = 37;

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The lead-in every whole-line rule opens its first group with.
constexpr std::string_view kCurlLead = R"(\bcurl\b[^\n]*?)";

// The option patterns of the whole-line rules, by table row; built once.
struct FlagPatterns {
  std::vector<const regex::Regex*> by_row;
};

const FlagPatterns& TheFlagPatterns() {
  static FlagPatterns* patterns = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* p = new FlagPatterns;
    const auto& rules = redactionRules();
    p->by_row.assign(rules.size(), nullptr);
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!rules[i].wholeLine) continue;
      const std::string& expr = rules[i].expr;
      // The lead-in opens group 1: "(" and the lazy run of the curl line.
      size_t at = expr.find("(" + std::string(kCurlLead));
      if (at == std::string::npos) {
        redactFatal("a whole-line rule opens with `curl` and the lazy run of its line: " + expr);
      }
      ++at;
      std::string stripped = expr;
      stripped.erase(at, kCurlLead.size());
      p->by_row[i] = &compiledPattern(stripped);
    }
    patterns = p;
  });
  return *patterns;
}

size_t RuleRow(const redactionRule& rule) {
  const auto& rules = redactionRules();
  return static_cast<size_t>(&rule - rules.data());
}

// Every match of `re` in `text` from `from`, in order, none overlapping.
template <class F>
void EachMatch(const regex::Regex& re, std::string_view text, size_t from, F&& f) {
  size_t pos = from;
  while (pos <= text.size()) {
    regex::Match m;
    if (!re.FindAt(text, pos, &m)) return;
    if (!f(m)) return;
    size_t end = static_cast<size_t>(m[1]);
    pos = end > static_cast<size_t>(m[0]) ? end : end + 1;
  }
}

}  // namespace


namespace {

// The rest of a whole-line rule's command stretch scrubbed with its option
// pattern, from `pos` on; returns the new position.
size_t RestOfLine(std::string& buf, const redactionRule& rule, std::string_view text, size_t ms,
                  size_t pos, std::vector<redactEdit>* edits, partWatch* watch) {
  size_t line_end = text.find('\n', ms);
  if (line_end == std::string_view::npos) line_end = text.size();
  if (line_end < pos) return pos;
  const regex::Regex& re = flagPattern(rule);
  std::string_view stretch = text.substr(0, commandLineEnd(text, pos));
  if (watch != nullptr) {
    watch->saw(ms, pos);
    watch->stretch(stretch.size());
  }
  size_t running = pos;
  EachMatch(re, stretch, pos, [&](const regex::Match& m) {
    auto s = static_cast<size_t>(m[0]);
    if (s > line_end) return false;
    if (s < running || keeps(rule, stretch, re, m)) return true;
    buf.append(text.substr(running, s - running));
    auto [tmpl, end] = replacing(rule, stretch, re, m);
    size_t at = buf.size();
    re.Expand(buf, tmpl, stretch, m);
    running = std::max(static_cast<size_t>(end), static_cast<size_t>(m[1]));
    if (edits != nullptr) edits->push_back({s, running, at, buf.size() - at});
    return true;
  });
  return running;
}

// Whether a rewrite by `edits` left the text as it was, judged from the
// rewritten spans alone.
bool SameBytes(std::string_view before, std::string_view after,
               const std::vector<redactEdit>& edits) {
  if (before.size() != after.size()) return false;
  for (const auto& e : edits) {
    if (e.to - e.from != e.length ||
        before.substr(e.from, e.to - e.from) != after.substr(e.at, e.length)) {
      return false;
    }
  }
  return true;
}

bool ContainsFold(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lower.size() && (text[i + k] | 0x20) == lower[k]) ++k;
    if (k == lower.size()) return true;
  }
  return false;
}

// The values longest first and, within a length, in the set's byte order:
// what a stable sort by length gives, placed by counting the lengths (a
// text dense with assignments captures a value per line).
template <class Values>
std::vector<std::string> LongestFirst(const Values& values) {
  size_t longest = 0;
  for (const auto& v : values) longest = std::max(longest, v.size());
  std::vector<std::string> out;
  constexpr size_t kCountedLengths = 4096;
  if (longest > kCountedLengths) {
    out.assign(values.begin(), values.end());
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    return out;
  }
  // at[k]: where the values of length longest - k begin.
  std::vector<size_t> at(longest + 2, 0);
  for (const auto& v : values) ++at[longest - v.size() + 1];
  for (size_t k = 1; k < at.size(); ++k) at[k] += at[k - 1];
  out.resize(values.size());
  for (const auto& v : values) out[at[longest - v.size()]++] = v;
  return out;
}

bool Capturable(std::string_view v) { return v.size() >= 8 && v != kMarker && !isAuthScheme(v); }

// The credentials after an unquoted scheme word under an authorization key
// ("Authorization: Basic dXNl…"), captured so that their copies elsewhere
// are hidden too.
void CaptureAuthorizationCopies(redactGate& gate, std::vector<std::string>& captured) {
  std::string_view text = gate.text();
  // "authorization" is a needle of its own (folded as this test folds), so
  // the needle scan answers without another walk over the text.
  static const int needle = [] {
    const auto& needles = sharedRedactEngine().scanner->needles();
    for (size_t i = 0; i < needles.size(); ++i) {
      if (needles[i].text == "authorization" && needles[i].folded) return static_cast<int>(i);
    }
    return -1;
  }();
  if (needle >= 0 && gate.gated()) {
    bool any = false;
    for (const auto& h : gate.scan()) any = any || h.id == needle;
    if (!any) return;
  } else if (!ContainsFold(text, "authorization")) {
    return;
  }
  const redactionRule& rule = assignedRule();
  if (!gate.holds(*rule.needles)) return;
  redactEngine& engine = sharedRedactEngine();
  constexpr size_t kUnquoted = 8;
  std::vector<std::string_view> found;
  ruleMatches(gate, rule, *engine.assigned, [&](const regex::Match& m) {
    if (m.size() <= 2 * kUnquoted + 1 || m[2 * kUnquoted] < 0) return true;
    auto vs = static_cast<size_t>(m[2 * kUnquoted]);
    auto ve = static_cast<size_t>(m[2 * kUnquoted + 1]);
    std::string_view key = text.substr(static_cast<size_t>(m[0]), vs - static_cast<size_t>(m[0]));
    if (!ContainsFold(key, "authorization")) return true;
    auto [cs, ce] = authorizationCredentialCopy(text, text.substr(vs, ve - vs), ve);
    if (cs >= 0) {
      std::string_view cred = text.substr(static_cast<size_t>(cs), static_cast<size_t>(ce - cs));
      if (Capturable(cred)) found.push_back(cred);
    }
    return true;
  });
  mergeCaptured(captured, std::move(found));
}

}  // namespace

std::pair<int, int> authorizationCredentialCopy(std::string_view text, std::string_view scheme,
                                                size_t p) {
  auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !letter(static_cast<unsigned char>(scheme[0]))) return {-1, -1};
  for (unsigned char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') {
      return {-1, -1};
    }
  }
  size_t q = p;
  while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
  if (q == p) return {-1, -1};
  size_t e = q;
  while (e < text.size()) {
    auto c = static_cast<unsigned char>(text[e]);
    if (c == '"' || c == '\'' || c == '`' || c == ',' || IsBlank(c)) break;
    ++e;
  }
  std::string_view cred = text.substr(q, e - q);
  std::string_view trimmed = cred;
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
  if (trimmed.find('=') != std::string_view::npos) return {-1, -1};
  bool all_letters = true;
  for (unsigned char c : cred) all_letters = all_letters && letter(c);
  if (cred.empty() || all_letters) return {-1, -1};
  if (!isAuthSchemeName(scheme) &&
      keepAuthorizationValue(std::string(scheme) + " " + std::string(cred))) {
    return {-1, -1};
  }
  return {static_cast<int>(q), static_cast<int>(e)};
}

const regex::Regex& flagPattern(const redactionRule& rule) {
  const auto& p = TheFlagPatterns();
  size_t row = RuleRow(rule);
  if (row >= p.by_row.size() || p.by_row[row] == nullptr) {
    redactFatal("a whole-line rule opens with `curl` and the lazy run of its line: " + rule.expr);
  }
  return *p.by_row[row];
}

size_t commandLineEnd(std::string_view text, size_t p) {
  size_t first = text.find('\n', p);
  if (first == std::string_view::npos) return text.size();
  size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return text.size();
  size_t q = second;
  while (q < text.size() && IsBlank(static_cast<unsigned char>(text[q]))) ++q;
  size_t end = text.find('\n', q);
  return end == std::string_view::npos ? text.size() : end;
}

bool slashedAWSSecret(const regex::Regex& pattern, std::string_view text, const regex::Match& m) {
  const auto& rules = redactionRules();
  if (rules.size() < kAwsPairRow) return false;
  const redactionRule& pair = rules[kAwsPairRow - 1];
  if (&pattern != &pair.pattern()) {
    // The anchored form of the same rule counts too.
    auto& slot = *sharedRedactEngine().rules[kAwsPairRow - 1];
    slot.prepare(pair);
    if (&pattern != slot.anchored) return false;
  }
  if (m.size() < 8 || m[5] < 0 || m[6] < m[5]) return false;
  std::string_view secret =
      text.substr(static_cast<size_t>(m[5]), static_cast<size_t>(m[6] - m[5]));
  return secret.find('/') != std::string_view::npos;
}

bool slashedAWSSecretOf(const redactionRule& rule, std::string_view text, const regex::Match& m) {
  const auto& rules = redactionRules();
  if (rules.size() < kAwsPairRow || &rule != &rules[kAwsPairRow - 1]) return false;
  if (m.size() < 8 || m[5] < 0 || m[6] < m[5]) return false;
  return text.substr(static_cast<size_t>(m[5]), static_cast<size_t>(m[6] - m[5])).find('/') !=
         std::string_view::npos;
}

// Whether `text` holds "://". A part of a larger text that holds none cannot
// tell: the watch notes the question for the whole text to answer.
bool HasSchemeSeparator(std::string_view text, partWatch* watch) {
  if (text.find("://") != std::string_view::npos) return true;
  if (watch != nullptr) watch->asks.push_back(watch->rule);
  return false;
}

// `apply` into `out` (emptied first, its storage reused) that also lists the
// rewritten spans; false, with `out` of no meaning, when no match was
// redacted or extended.
bool ApplyEdits(redactGate& gate, const redactionRule& rule, redactSlot& slot,
                std::vector<redactEdit>& edits, std::string& out, partWatch* watch = nullptr) {
  edits.clear();
  out.clear();
  std::string_view text = gate.text();
  const regex::Regex& re = rule.pattern();
  bool started = false;
  // The first rewrite sizes the output once; a pass reuses it for every rule.
  // A buffer too small is replaced by one of exactly that size (growing it
  // would double it).
  auto start = [&] {
    if (!started) {
      size_t want = RewriteCapacity(text.size());
      if (out.capacity() < want) {
        std::string sized;
        sized.reserve(want);
        out.swap(sized);
      }
    }
    started = true;
  };
  bool slashed = false;
  size_t cursor = 0;
  // One match of `r` (this rule, or a neighbour of a chain) with `p`.
  auto handle = [&](const redactionRule& r, const regex::Regex& p, const regex::Match& m) {
    auto ms = static_cast<size_t>(m[0]);
    auto me = static_cast<size_t>(m[1]);
    if (watch != nullptr) watch->saw(ms, me);
    if (ms < cursor) return;
    if (keeps(r, text, p, m)) {
      if (!gate.hid) {
        int v = r.valueGroup(m);
        if (v >= 0 && m[static_cast<size_t>(2 * v + 1)] >= 0 &&
            keptLabel(text, static_cast<size_t>(m[static_cast<size_t>(2 * v + 1)]))) {
          gate.hid = true;
        }
      }
      if (r.wholeLine) {
        std::string rest;
        size_t first = edits.size();
        size_t pos = RestOfLine(rest, r, text, ms, me, &edits, watch);
        if (pos != me) {
          start();
          out.append(text.substr(cursor, me - cursor));
          for (size_t k = first; k < edits.size(); ++k) edits[k].at += out.size();
          out.append(rest);
          cursor = pos;
        } else {
          edits.resize(first);
        }
      }
      return;
    }
    start();
    out.append(text.substr(cursor, ms - cursor));
    auto [tmpl, end] = replacing(r, text, p, m);
    size_t at = out.size();
    p.Expand(out, tmpl, text, m);
    cursor = std::max(static_cast<size_t>(std::max(end, 0)), me);
    if (watch != nullptr) watch->saw(ms, cursor);
    edits.push_back({ms, cursor, at, out.size() - at});
    if (r.wholeLine) cursor = RestOfLine(out, r, text, ms, cursor, &edits, watch);
    slashed |= slashedAWSSecretOf(r, text, m);
  };
  const redactAdjacency& adj = adjacency();
  int shape = adj.byRule[RuleRow(rule)];
  if (shape < 0) {
    ruleMatches(gate, rule, slot, [&](const regex::Match& m) {
      handle(rule, re, m);
      return true;
    });
  } else {
    // Shape rules run through an adjacency chain: glued tokens are cut apart,
    // merged or rescued, and matches stretch over captured values.
    redactChain chain(gate.e(), text, gate.scan(), gate.copies);
    size_t d = 0;
    auto consume = [&](const redactUse& u, const regex::Match& m) {
      handle(*u.rule, *u.pattern, m);
      return true;
    };
    auto rescued = [&](size_t before) {
      while (d < before) {
        auto r = chain.rescueBefore(shape, d, before);
        if (!r) break;
        d = std::max(d + 1, chain.run(shape, *r, consume));
      }
    };
    ruleMatches(gate, rule, slot, [&](const regex::Match& m) {
      auto ms = static_cast<size_t>(m[0]);
      rescued(ms);
      if (ms < d) return true;
      d = std::max(static_cast<size_t>(m[1]), chain.run(shape, m, consume));
      return true;
    });
    rescued(text.size());
    if (chain.hid) gate.hid = true;
    if (chain.slashed && HasSchemeSeparator(text, watch)) gate.hid = true;
  }
  if (slashed && HasSchemeSeparator(text, watch)) gate.hid = true;
  if (!started) return false;
  if (cursor < text.size()) out.append(text.substr(cursor));
  return true;
}

std::string apply(redactGate& gate, const redactionRule& rule, redactSlot& slot) {
  std::vector<redactEdit> edits;
  std::string out;
  if (!ApplyEdits(gate, rule, slot, edits, out)) return std::string(gate.text());
  return out;
}

namespace {

std::string ApplyAlone(const redactionRule& rule, std::string_view text, bool gated) {
  redactEngine& engine = sharedRedactEngine();
  size_t row = RuleRow(rule);
  if (row >= engine.rules.size()) redactFatal("a rule outside the table has no slot");
  std::string current(text);
  bool marked = markEscapedBreaks(current);
  redactGate gate(current, gated, engine);
  if (!gate.holds(*rule.needles)) return std::string(text);
  std::string out = apply(gate, rule, *engine.rules[row]);
  if (marked) unmarkEscapedBreaks(out);
  return out;
}

}  // namespace

std::string applyRuleGated(const redactionRule& rule, std::string_view text) {
  return ApplyAlone(rule, text, true);
}

std::string applyRuleUngated(const redactionRule& rule, std::string_view text) {
  return ApplyAlone(rule, text, false);
}

size_t markersAfterWords(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    if (at > 0 && IsWordByte(static_cast<unsigned char>(text[at - 1]))) ++n;
  }
  return n;
}

namespace {

template <class Values>
std::pair<std::string, bool> ReplaceAssignedEditsOf(std::string_view text, const Values& values,
                                                    std::vector<redactEdit>& edits, bool& known,
                                                    const prefixTable* table) {
  edits.clear();
  known = true;
  if (values.empty()) return {std::string(), false};
  const bool has_nul = text.find('\0') != std::string_view::npos;
  // One walk: each copy becomes the marker at once, and a copy is glued when
  // the byte before it is a word byte of the text (a copy right after
  // another follows a marker, which is not). The walk replaces what
  // replaceLiterals would (a prefix table gives the longest value at each
  // position whatever the order it was built in); a text that holds NUL
  // bytes (which the placeholder form below cannot take) judges the glue as
  // that form's fallback does, by counting markers after word bytes.
  auto walk = [&](const prefixTable& prefixes) -> std::pair<std::string, bool> {
    std::string out;
    bool any = false, glued = false;
    size_t copied = 0;
    for (size_t p = 0; p + 8 <= text.size();) {
      size_t len = 0;
      p = prefixes.nextAt(text, p, len);
      if (len == 0) break;
      if (!any) out.reserve(text.size() + 64);
      any = true;
      if (p > copied && IsWordByte(static_cast<unsigned char>(text[p - 1]))) glued = true;
      out.append(text.substr(copied, p - copied));
      edits.push_back({p, p + len, out.size(), kMarker.size()});
      out.append(kMarker);
      p += len;
      copied = p;
    }
    if (!any) return {std::string(), false};
    out.append(text.substr(copied));
    if (has_nul) glued = markersAfterWords(out) > markersAfterWords(text);
    return {std::move(out), glued};
  };
  if (table != nullptr) return walk(*table);
  std::vector<std::string> sorted = LongestFirst(values);
  bool long_only = true;
  for (const auto& v : sorted) long_only = long_only && v.size() >= 8;
  if (long_only) return walk(prefixTable(std::move(sorted)));
  known = false;
  if (!has_nul) {
    std::string nul = replaceLiterals(text, sorted, std::string_view("\0", 1));
    if (nul == text) return {std::move(nul), false};
    bool glued = false;
    std::string out;
    out.reserve(nul.size() + 16);
    for (size_t i = 0; i < nul.size(); ++i) {
      if (nul[i] == '\0') {
        if (i > 0 && IsWordByte(static_cast<unsigned char>(nul[i - 1]))) glued = true;
        out.append(kMarker);
      } else {
        out.push_back(nul[i]);
      }
    }
    return {std::move(out), glued};
  }
  size_t before = markersAfterWords(text);
  std::string out = replaceLiterals(text, sorted, kMarker);
  bool glued = markersAfterWords(out) > before;
  return {std::move(out), glued};
}

template <class Values>
std::pair<std::string, bool> ReplaceAssignedMarkedOf(std::string_view text, const Values& values) {
  std::vector<redactEdit> edits;
  bool known = true;
  auto [out, glued] = ReplaceAssignedEditsOf(text, values, edits, known, nullptr);
  if (known && edits.empty()) return {std::string(text), false};
  return {std::move(out), glued};
}

template <class Values>
bool CopyHidesMatchOf(const Values& values, bool glued) {
  if (glued) return true;
  for (const auto& v : values) {
    if (v.empty() || !IsWordByte(static_cast<unsigned char>(v[0]))) return true;
    for (unsigned char c : v) {
      if (!IsWordByte(c) && c != '-' && c != '.') return true;
    }
  }
  return false;
}

}  // namespace

std::pair<std::string, bool> replaceAssignedMarked(std::string_view text,
                                                   const std::set<std::string>& values) {
  return ReplaceAssignedMarkedOf(text, values);
}

std::pair<std::string, bool> detail::replaceAssignedEdits(std::string_view text,
                                                          const std::set<std::string>& values,
                                                          std::vector<redactEdit>& edits,
                                                          bool& known, const prefixTable* table) {
  return ReplaceAssignedEditsOf(text, values, edits, known, table);
}

bool copyHidesMatch(const std::set<std::string>& values, bool glued) {
  return CopyHidesMatchOf(values, glued);
}

std::string redactUserinfoAfterMarkers(std::string_view text) {
  std::vector<redactEdit> edits;
  std::string out = detail::redactUserinfoEdits(text, edits);
  if (edits.empty()) return std::string(text);
  return out;
}

std::string detail::redactUserinfoEdits(std::string_view text, std::vector<redactEdit>& edits) {
  edits.clear();
  constexpr std::string_view kLabel = "[REDACTED]://";
  std::string out;
  bool changed = false;
  size_t copied = 0;
  size_t at = text.find(kLabel);
  while (at != std::string_view::npos) {
    size_t user = at + kLabel.size();
    size_t u = text.find_first_of(std::string_view("/:@\"'<> \t\n\f\r"), user);
    size_t next_from = user;
    if (u != std::string_view::npos && text[u] == ':') {
      size_t pw = u + 1;
      size_t e = text.find_first_of(std::string_view("@/\"'<> \t\n\f\r"), pw);
      if (e != std::string_view::npos && e > pw && text[e] == '@') {
        out.append(text.substr(copied, pw - copied));
        edits.push_back({pw, e, out.size(), kMarker.size()});
        out.append(kMarker);
        copied = e;
        changed = true;
        next_from = e + 1;
      }
    }
    at = text.find(kLabel, next_from);
  }
  if (!changed) return std::string();
  out.append(text.substr(copied));
  return out;
}

namespace detail {

// Every credential rule of the table, in order, over the gate's text, which
// `current` holds and which each rewrite replaces. Returns whether the text
// changed. With a watch, stops as soon as a rule read too near an edge of
// the part the text is (the watch then says so).
bool RulesOverText(std::string& current, redactGate& gate, partWatch* watch) {
  redactEngine& engine = sharedRedactEngine();
  const auto& rules = redactionRules();
  bool changed = false;
  // Each rule writes into the spare buffer, which then trades places with
  // the current text, so a pass allocates its buffers once however many rules
  // rewrite, and the needle scan is only read again around the rewrites.
  std::vector<redactEdit> edits;
  std::string spare;
  if (watch != nullptr) watch->noteSeparator(0, current);
  for (size_t i = 0; i < rules.size(); ++i) {
    const redactionRule& rule = rules[i];
    if (!gate.holds(*rule.needles)) continue;
    size_t size = current.size();
    if (watch != nullptr) watch->rule = i;
    bool rewrote = ApplyEdits(gate, rule, *engine.rules[i], edits, spare, watch);
    if (watch != nullptr && !watch->within(size)) return changed;
    if (rewrote && !SameBytes(current, spare, edits)) {
      current.swap(spare);
      gate.setText(current, edits);
      changed = true;
      if (watch != nullptr) watch->noteSeparator(i + 1, current);
    }
  }
  return changed;
}

}  // namespace detail

namespace {



// One pass over `current`, rewritten in place. Returns whether another pass
// may find more; `changed` tells whether the text differs from what it was.
// Steps with nothing to do are skipped before they would copy the text.
// The needle scan of the text a pass ended with, handed to the next pass.
struct carriedScan {
  bool valid = false;
  std::vector<redactHit> hits;
};

// Whether a rewrite that returned `after` with `edits` (an empty list with
// an empty string meaning nothing was rewritten) changed the bytes.
bool Rewrote(std::string_view before, std::string_view after,
             const std::vector<redactEdit>& edits) {
  return !edits.empty() && !SameBytes(before, after, edits);
}

bool PassInPlace(std::string& current, bool gated, bool& changed, bool parts, carriedScan* carry) {
  changed = false;
  redactEngine& engine = sharedRedactEngine();
  redactGate gate(current, gated, engine);
  if (carry != nullptr && carry->valid) gate.adoptScan(std::move(carry->hits));
  if (carry != nullptr) carry->valid = false;
  // Hands the scan of the text the pass ends with to the next pass.
  auto hand_over = [&] {
    if (carry == nullptr || !gate.scanned()) return;
    carry->hits = gate.releaseScan();
    carry->valid = true;
  };
  const auto& hits = gate.scan();
  if (gated && hits.empty()) {
    hand_over();
    return false;
  }

  // The captured values in byte order without repeats (as a set would hold
  // them, without a tree node for each).
  std::vector<std::string> captured;
  bool glued = false;
  std::unique_ptr<copyIndex> copies;
  size_t indexed = 0;  // how many values the copy index was made of
  const redactionRule& assigned = assignedRule();
  if (gate.holds(*assigned.needles)) {
    glued = captureAssigned(gate, captured);
    CaptureAuthorizationCopies(gate, captured);
    if (!captured.empty()) {
      // The index takes the values over; they are read back from it.
      indexed = captured.size();
      copies = std::make_unique<copyIndex>(std::move(captured));
      captured.clear();
      gate.copies = copies.get();
    }
  }

  if (!(parts && gated && detail::RulesOverParts(current, gate, copies.get(), changed))) {
    changed = detail::RulesOverText(current, gate, nullptr);
  }

  if (glued && changed) {
    if (copies != nullptr) captured = copies->values();
    captureAssigned(gate, captured);
    CaptureAuthorizationCopies(gate, captured);
  }
  gate.copies = nullptr;
  // The values captured: the index's, unless the text was read again since.
  const std::vector<std::string>& values =
      copies != nullptr && captured.empty() ? copies->values() : captured;

  if (carry != nullptr) {
    // The steps after the rules rewrite a few spans each; the scan moves
    // with every rewrite and is read again only around the spans.
    std::vector<redactEdit> edits;
    bool hides = gate.hid;
    if (!values.empty()) {
      bool known = true;
      // The copy index's prefix table serves while no value was added since.
      const prefixTable* table =
          copies != nullptr && values.size() == indexed ? copies->prefixes() : nullptr;
      auto [replaced, glued_copy] =
          ReplaceAssignedEditsOf(current, values, edits, known, table);
      bool differs = known ? Rewrote(current, replaced, edits) : replaced != current;
      if (differs) {
        hides = hides || CopyHidesMatchOf(values, glued_copy);
        current = std::move(replaced);
        if (known) {
          gate.setText(current, edits);
        } else {
          gate.setText(current);
        }
        changed = true;
      }
    }
    bool again = hides;
    if (markerBeforeWord(current, 0) >= 0) {
      auto [glued_text, slashed] = detail::redactGluedAfterMarkers(current, gate.scan(), edits);
      if (Rewrote(current, glued_text, edits)) {
        current = std::move(glued_text);
        gate.setText(current, edits);
        changed = true;
      }
      std::string lines = detail::redactLinesAfterMarkers(current, edits);
      if (Rewrote(current, lines, edits)) {
        current = std::move(lines);
        gate.setText(current, edits);
        changed = true;
      }
      again = hides || (slashed && current.find("://") != std::string::npos);
    }
    if (current.find("[REDACTED]://") != std::string::npos) {
      std::string userinfo = detail::redactUserinfoEdits(current, edits);
      if (Rewrote(current, userinfo, edits)) {
        current = std::move(userinfo);
        gate.setText(current, edits);
        changed = true;
        hand_over();
        return true;
      }
    }
    hand_over();
    return again;
  }

  bool hides = gate.hid;
  if (!values.empty()) {
    auto [replaced, glued_copy] = ReplaceAssignedMarkedOf(current, values);
    if (replaced != current) {
      hides = hides || CopyHidesMatchOf(values, glued_copy);
      current = std::move(replaced);
      changed = true;
    }
  }

  bool again = hides;
  if (markerBeforeWord(current, 0) >= 0) {
    auto [marked, slashed] = redactAfterMarkers(current);
    again = hides || (slashed && marked.find("://") != std::string::npos);
    if (marked != current) {
      current = std::move(marked);
      changed = true;
    }
  }

  if (current.find("[REDACTED]://") != std::string::npos) {
    std::string userinfo = redactUserinfoAfterMarkers(current);
    if (userinfo != current) {
      current = std::move(userinfo);
      changed = true;
      return true;
    }
  }
  return again;
}

}  // namespace

std::pair<std::string, bool> redactPass(std::string_view input, bool gated) {
  std::string current(input);
  bool changed = false;
  bool again = PassInPlace(current, gated, changed, true, nullptr);
  return {std::move(current), again};
}

namespace {

// The longest needle: a needle that occurs in a text beginning with one
// known to hold none begins at most this many bytes less one before that
// text's end.
constexpr size_t LongestNeedle() {
  size_t n = 0;
  for (std::string_view t : kRedactNeedleTexts) n = std::max(n, t.size());
  return n;
}

// Texts of these sizes are remembered when they hold no needle: a longer
// one would stay in the thread's memory for long after its use.
constexpr size_t kRememberCleanFrom = 1024;
constexpr size_t kRememberCleanUpTo = size_t{64} << 10;

}  // namespace

namespace detail {

// The last long text a thread found no needle in is remembered: a text that
// shares its first bytes with that one (a long text cut, and perhaps
// marked, as a hook's diff is when the event that holds it is sanitised
// after the diff was) is searched only from where a needle could begin that
// those shared bytes do not wholly hold.
bool mayHoldNeedleRemembering(std::string_view text) {
  thread_local std::string clean;  // empty while none is remembered
  if (clean.size() >= kRememberCleanFrom && text.size() >= kRememberCleanFrom) {
    // The bytes both begin with, found 64 at a time and then one by one.
    const size_t most = std::min(clean.size(), text.size());
    size_t common = 0;
    while (common + 64 <= most && std::memcmp(clean.data() + common, text.data() + common, 64) == 0)
      common += 64;
    while (common < most && clean[common] == text[common]) ++common;
    if (common >= kRememberCleanFrom) {
      if (common == text.size()) return false;
      return mayHoldNeedleWide(text.substr(common - (LongestNeedle() - 1)));
    }
  }
  const bool may = mayHoldNeedleWide(text);
  if (!may && text.size() >= kRememberCleanFrom && text.size() <= kRememberCleanUpTo)
    clean.assign(text);
  return may;
}
static_assert(kRememberCleanFrom > LongestNeedle());

}  // namespace detail

namespace {

std::string RedactPasses(std::string_view text, bool gated, bool parts) {
  // A text without a single needle gives every rule's gate nothing: it comes
  // back as it is, and a process that meets only such texts (most hook
  // calls) never builds the rule table, its engine or a pattern.
  if (gated && !detail::mayHoldNeedleRemembering(text)) return std::string(text);
  // A long text gets the room a rewrite needs from the start, so that the
  // rule loop's two buffers trade places without either being replaced.
  std::string current;
  if (text.size() >= kRoomyFrom) current.reserve(RewriteCapacity(text.size()));
  current.assign(text);
  bool marked = markEscapedBreaks(current);
  // The part loop's passes also carry the needle scan from one pass to the
  // next; the whole-text reference scans afresh at every step.
  carriedScan carry;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool changed = false;
    bool again = PassInPlace(current, gated, changed, parts, parts ? &carry : nullptr);
    if (!again || !changed) break;
  }
  if (marked) unmarkEscapedBreaks(current);
  return current;
}

}  // namespace

std::string redactString(std::string_view text, bool gated) {
  return RedactPasses(text, gated, true);
}

namespace detail {

size_t& passesByParts() {
  thread_local size_t passes = 0;
  return passes;
}

std::string redactStringWhole(std::string_view text, bool gated) {
  return RedactPasses(text, gated, false);
}

}  // namespace detail

}  // namespace wispen::morvellanobserve
