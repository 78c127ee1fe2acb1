#include "pkg/morvellanobserve/redact.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/morvellanobserve/recurring.h"
#include "pkg/morvellanobserve/redact_assigned.h"
#include "pkg/morvellanobserve/redact_chains.h"
#include "pkg/morvellanobserve/redact_seeded.h"
#include "pkg/morvellanobserve/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

constexpr std::string_view kMarker = "[REDACTED]";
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

// The rest of a whole-line rule's command stretch scrubbed with its option
// pattern, from `pos` on; returns the new position.
size_t RestOfLine(std::string& buf, const redactionRule& rule, std::string_view text, size_t ms,
                  size_t pos, std::vector<redactEdit>* edits) {
  size_t line_end = text.find('\n', ms);
  if (line_end == std::string_view::npos) line_end = text.size();
  if (line_end < pos) return pos;
  const regex::Regex& re = flagPattern(rule);
  std::string_view stretch = text.substr(0, commandLineEnd(text, pos));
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

bool Capturable(std::string_view v) { return v.size() >= 8 && v != kMarker && !isAuthScheme(v); }

// The credentials after an unquoted scheme word under an authorization key
// ("Authorization: Basic dXNl…"), captured so that their copies elsewhere
// are hidden too.
void CaptureAuthorizationCopies(redactGate& gate, std::set<std::string>& captured) {
  std::string_view text = gate.text();
  if (!ContainsFold(text, "authorization")) return;
  const redactionRule& rule = assignedRule();
  if (!gate.holds(*rule.needles)) return;
  redactEngine& engine = sharedRedactEngine();
  constexpr size_t kUnquoted = 8;
  ruleMatches(gate, rule, *engine.assigned, [&](const regex::Match& m) {
    if (m.size() <= 2 * kUnquoted + 1 || m[2 * kUnquoted] < 0) return true;
    auto vs = static_cast<size_t>(m[2 * kUnquoted]);
    auto ve = static_cast<size_t>(m[2 * kUnquoted + 1]);
    std::string_view key = text.substr(static_cast<size_t>(m[0]), vs - static_cast<size_t>(m[0]));
    if (!ContainsFold(key, "authorization")) return true;
    auto [cs, ce] = authorizationCredentialCopy(text, text.substr(vs, ve - vs), ve);
    if (cs >= 0) {
      std::string_view cred = text.substr(static_cast<size_t>(cs), static_cast<size_t>(ce - cs));
      if (Capturable(cred)) captured.emplace(cred);
    }
    return true;
  });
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

// `apply` into `out` (emptied first, its storage reused) that also lists the
// rewritten spans; false, with `out` of no meaning, when no match was
// redacted or extended.
bool ApplyEdits(redactGate& gate, const redactionRule& rule, redactSlot& slot,
                std::vector<redactEdit>& edits, std::string& out) {
  edits.clear();
  out.clear();
  std::string_view text = gate.text();
  const regex::Regex& re = rule.pattern();
  bool started = false;
  // The first rewrite sizes the output once; a pass reuses it for every rule.
  auto start = [&] {
    if (!started) out.reserve(text.size() + text.size() / 8 + 64);
    started = true;
  };
  bool slashed = false;
  size_t cursor = 0;
  // One match of `r` (this rule, or a neighbour of a chain) with `p`.
  auto handle = [&](const redactionRule& r, const regex::Regex& p, const regex::Match& m) {
    auto ms = static_cast<size_t>(m[0]);
    auto me = static_cast<size_t>(m[1]);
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
        size_t pos = RestOfLine(rest, r, text, ms, me, &edits);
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
    edits.push_back({ms, cursor, at, out.size() - at});
    if (r.wholeLine) cursor = RestOfLine(out, r, text, ms, cursor, &edits);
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
    if (chain.slashed && text.find("://") != std::string_view::npos) gate.hid = true;
  }
  if (slashed && text.find("://") != std::string_view::npos) gate.hid = true;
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

std::pair<std::string, bool> replaceAssignedMarked(std::string_view text,
                                                   const std::set<std::string>& values) {
  if (values.empty()) return {std::string(text), false};
  std::vector<std::string> sorted(values.begin(), values.end());
  // The set is in byte order already; a stable sort keeps it within a length.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (text.find('\0') == std::string_view::npos) {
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

bool copyHidesMatch(const std::set<std::string>& values, bool glued) {
  if (glued) return true;
  for (const auto& v : values) {
    if (v.empty() || !IsWordByte(static_cast<unsigned char>(v[0]))) return true;
    for (unsigned char c : v) {
      if (!IsWordByte(c) && c != '-' && c != '.') return true;
    }
  }
  return false;
}

std::string redactUserinfoAfterMarkers(std::string_view text) {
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
        out.append(kMarker);
        copied = e;
        changed = true;
        next_from = e + 1;
      }
    }
    at = text.find(kLabel, next_from);
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace {

// One pass over `current`, rewritten in place. Returns whether another pass
// may find more; `changed` tells whether the text differs from what it was.
// Steps with nothing to do are skipped before they would copy the text.
bool PassInPlace(std::string& current, bool gated, bool& changed) {
  changed = false;
  redactEngine& engine = sharedRedactEngine();
  redactGate gate(current, gated, engine);
  const auto& hits = gate.scan();
  if (gated && hits.empty()) return false;

  std::set<std::string> captured;
  bool glued = false;
  std::unique_ptr<copyIndex> copies;
  const redactionRule& assigned = assignedRule();
  if (gate.holds(*assigned.needles)) {
    glued = captureAssigned(gate, captured);
    CaptureAuthorizationCopies(gate, captured);
    if (!captured.empty()) {
      copies =
          std::make_unique<copyIndex>(std::vector<std::string>(captured.begin(), captured.end()));
      gate.copies = copies.get();
    }
  }

  const auto& rules = redactionRules();
  // Each rule writes into the spare buffer, which then trades places with
  // the current text, so a pass allocates its buffers once however many rules
  // rewrite, and the needle scan is only read again around the rewrites.
  std::vector<redactEdit> edits;
  std::string spare;
  for (size_t i = 0; i < rules.size(); ++i) {
    const redactionRule& rule = rules[i];
    if (!gate.holds(*rule.needles)) continue;
    if (ApplyEdits(gate, rule, *engine.rules[i], edits, spare) &&
        !SameBytes(current, spare, edits)) {
      current.swap(spare);
      gate.setText(current, edits);
      changed = true;
    }
  }
  spare = std::string();

  if (glued && changed) {
    captureAssigned(gate, captured);
    CaptureAuthorizationCopies(gate, captured);
  }
  gate.copies = nullptr;

  bool hides = gate.hid;
  if (!captured.empty()) {
    auto [replaced, glued_copy] = replaceAssignedMarked(current, captured);
    if (replaced != current) {
      hides = hides || copyHidesMatch(captured, glued_copy);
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
  bool again = PassInPlace(current, gated, changed);
  return {std::move(current), again};
}

std::string redactString(std::string_view text, bool gated) {
  std::string current(text);
  bool marked = markEscapedBreaks(current);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool changed = false;
    bool again = PassInPlace(current, gated, changed);
    if (!again || !changed) break;
  }
  if (marked) unmarkEscapedBreaks(current);
  return current;
}

}  // namespace wispen::morvellanobserve
