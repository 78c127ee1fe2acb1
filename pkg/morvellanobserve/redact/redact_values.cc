#include "pkg/morvellanobserve/redact/redact_values.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "lib/regex/syntax.h"

namespace wispen::morvellanobserve {
namespace {

constexpr size_t kScanLimit = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool IsPlainQuote(char c) { return c == '"' || c == '\''; }
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int GroupStart(const regex::Match& m, int g) {
  auto i = static_cast<size_t>(2 * g);
  return g < 0 || i + 1 >= m.size() ? -1 : m[i];
}
int GroupEnd(const regex::Match& m, int g) {
  auto i = static_cast<size_t>(2 * g);
  return g < 0 || i + 1 >= m.size() ? -1 : m[i + 1];
}

std::string_view GroupText(std::string_view text, const regex::Match& m, int g) {
  int s = GroupStart(m, g);
  if (s < 0) return {};
  return text.substr(static_cast<size_t>(s), static_cast<size_t>(GroupEnd(m, g) - s));
}

// The text as a template that expands to itself.
std::string Literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

const regex::syntax::Regexp* CaptureGroup(const regex::syntax::Regexp& re, int g) {
  if (re.op == regex::syntax::Op::kCapture && re.cap == g) return &re;
  for (const auto& s : re.sub) {
    if (const auto* f = CaptureGroup(*s, g)) return f;
  }
  return nullptr;
}

bool IsAwsKeyID(std::string_view s) {
  if (s.size() != 20) return false;
  if (!s.starts_with("AKIA") && !s.starts_with("ASIA")) return false;
  return std::all_of(s.begin() + 4, s.end(), IsUpperOrDigit);
}

}  // namespace

const regex::Regex& valuePattern(const std::string& pattern, int group) {
  static std::shared_mutex mu;
  static auto* cache = new std::map<std::pair<std::string, int>, std::unique_ptr<regex::Regex>>;
  auto key = std::make_pair(pattern, group);
  {
    std::shared_lock lock(mu);
    auto it = cache->find(key);
    if (it != cache->end()) return *it->second;
  }
  const auto* sub = CaptureGroup(compiledPattern(pattern).Tree(), group);
  if (sub == nullptr) redactFatal(fmt::format("no group {} in {}", group, pattern));
  auto re = regex::Regex::Compile("^(?:" + sub->sub[0]->String() + ")");
  if (!re) redactFatal(fmt::format("no group {} in {}", group, pattern));
  std::unique_lock lock(mu);
  auto [it, inserted] = cache->emplace(key, std::make_unique<regex::Regex>(std::move(*re)));
  return *it->second;
}

int valueReadEnd(std::string_view text, const regex::Regex& pattern, int group, size_t p) {
  const auto& vp = valuePattern(pattern.String(), group);
  regex::Match m;
  // The value pattern opens with "^", which holds only at the start of the
  // text it is given: match on the text from p on, or it never matches
  // after the start of the line.
  if (p > text.size() || !vp.FindAt(text.substr(p), 0, &m, regex::Anchor::kAnchorStart)) {
    return static_cast<int>(p);
  }
  return static_cast<int>(p) + m[1];
}

int substitutionEnd(std::string_view text, size_t p) {
  int depth = 0;
  bool quoted = false;
  size_t limit = std::min(text.size(), p + 1 + kScanLimit);
  for (size_t i = p + 1; i < limit; ++i) {
    char c = text[i];
    if (c == '\n') return -1;
    if (quoted) {
      if (c == '\'') quoted = false;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return static_cast<int>(i + 1);
    }
  }
  return -1;
}

bool isSubstitutionOpening(std::string_view word) {
  if (!word.starts_with("$(")) return false;
  word.remove_prefix(2);
  if (!word.empty() && word[0] == '<') word.remove_prefix(1);
  while (!word.empty() && word.back() == ')') word.remove_suffix(1);
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return IsWordByte(c) || std::string_view("./~+-").find(c) != std::string_view::npos;
  });
}

bool isWholeSubstitution(std::string_view text) {
  if (!text.starts_with("$(") || !text.ends_with(')')) return false;
  size_t w = 0;
  while (w < text.size() && !IsBlank(text[w])) ++w;
  if (!isSubstitutionOpening(text.substr(0, w))) return false;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\'') quoted = false;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0 && i + 1 != text.size()) return false;
    }
  }
  return depth == 0 && !quoted;
}

bool endsShellWord(std::string_view text, size_t p) {
  if (p >= text.size()) return true;
  char c = text[p];
  if (IsBlank(c) || IsQuote(c) || std::string_view(";&|<>()").find(c) != std::string_view::npos) {
    return true;
  }
  return c == '\\' && p + 1 < text.size() && IsQuote(text[p + 1]);
}

bool closesParameterExpansion(std::string_view text, size_t vs, size_t e) {
  if (e >= text.size() || text[e] != '}') return false;
  size_t i = vs;
  if (i >= 1 && text[i - 1] == '=') {
    --i;
    if (i >= 1 && text[i - 1] == ':') --i;
  } else {
    return false;
  }
  size_t run_end = i;
  while (i > 0 && IsWordByte(text[i - 1])) --i;
  if (i == run_end || i < 2) return false;
  return text[i - 1] == '{' && text[i - 2] == '$';
}

lineQuoteState lineQuote(std::string_view text, size_t p) {
  lineQuoteState st;
  p = std::min(p, text.size());
  size_t ws = p > kScanLimit ? p - kScanLimit : 0;
  size_t nl = text.substr(ws, p - ws).rfind('\n');
  size_t ls;
  if (nl != std::string_view::npos) {
    ls = ws + nl + 1;
  } else if (ws == 0) {
    ls = 0;
  } else {
    return st;
  }
  st.told = true;
  for (size_t i = ls; i < p; ++i) {
    char c = text[i];
    if (st.open == '\'') {
      if (c == '\'') st.open = 0;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < p && text[i + 1] == '"') st.parity ^= 1;
      ++i;
      continue;
    }
    if (c == '"') {
      st.open = st.open == '"' ? 0 : '"';
    } else if (c == '\'' && st.open == 0) {
      st.open = '\'';
    }
  }
  return st;
}

int valueTail(std::string_view text, size_t p) {
  enum { kOut, kDouble, kSingle, kEscaped } state = kOut;
  int end = -1;
  size_t n = text.size();
  size_t limit = std::min(n, p + kScanLimit);
  bool first = true;
  bool parity_used = false;
  lineQuoteState line;
  size_t i = p;
  while (i < limit) {
    char c = text[i];
    if (c == '\n') break;
    bool next_ok = i + 1 < limit && text[i + 1] != '\n';
    switch (state) {
      case kDouble:
        if (c == '"') {
          state = kOut;
          ++i;
        } else {
          i += (c == '\\' && next_ok) ? 2 : 1;
          end = static_cast<int>(i);
        }
        continue;
      case kSingle:
        if (c == '\'') {
          state = kOut;
          ++i;
        } else {
          ++i;
          end = static_cast<int>(i);
        }
        continue;
      case kEscaped:
        if (c == '\\' && i + 1 < n && text[i + 1] == '"') {
          state = kOut;
          i += 2;
        } else if (c == '"') {
          return end;
        } else {
          i += (c == '\\' && next_ok) ? 2 : 1;
          end = static_cast<int>(i);
        }
        continue;
      case kOut:
        break;
    }
    bool escaped_dq = c == '\\' && i + 1 < n && text[i + 1] == '"';
    if (c == '"' || c == '\'' || escaped_dq) {
      if (first) {
        first = false;
        line = lineQuote(text, i);
        if (!line.told) line = lineQuoteState{};
      }
      if (escaped_dq) {
        bool opens = line.open == 0;
        if (opens && !parity_used) opens = line.parity == 0;
        parity_used = true;
        if (opens) state = kEscaped;
        i += 2;
        continue;
      }
      if (line.open != 0) {
        if (c == line.open) line.open = 0;
        ++i;
        continue;
      }
      state = c == '"' ? kDouble : kSingle;
      ++i;
      continue;
    }
    if (IsBlank(c) || std::string_view("`;&|<>(),}]").find(c) != std::string_view::npos) break;
    if (c == '\\') {
      if (i + 1 >= n || IsQuote(text[i + 1]) || text[i + 1] == '\n' ||
          isEscapedBreakMark(text[i + 1])) {
        break;
      }
      i += 2;
    } else {
      ++i;
    }
    end = static_cast<int>(std::min(i, n));
  }
  return end;
}

int reopenedTail(std::string_view text, size_t q) {
  size_t n = text.size();
  size_t limit = std::min(n, q + kScanLimit);
  size_t i = q + 1;
  while (i < limit && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t start = i;
  while (i < limit) {
    char c = text[i];
    if (IsPlainQuote(c) || c == '\n' || c == ',' || c == '}' || c == ']') break;
    if (c == '\\' && (i + 1 >= n || IsQuote(text[i + 1]))) break;
    ++i;
  }
  return i > start ? static_cast<int>(i) : -1;
}

std::string quotesOf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsQuote(text[i])) continue;
    size_t b = i;
    while (b > 0 && text[b - 1] == '\\') --b;
    out.append(text.substr(b, i + 1 - b));
  }
  return out;
}

size_t redactUnquotedEnd(std::string_view text, size_t p, std::string_view stops) {
  size_t n = text.size();
  while (p < n) {
    char c = text[p];
    if (stops.find(c) != std::string_view::npos) break;
    if (c == '\\') {
      if (p + 1 >= n || IsQuote(text[p + 1]) || isEscapedBreakMark(text[p + 1])) break;
      p += 2;
      continue;
    }
    ++p;
  }
  return std::min(p, n);
}

substitutionResult unquotedSubstitution(std::string_view text, const regex::Regex& pattern,
                                        const regex::Match& m, int g) {
  int vs = GroupStart(m, g), ve = GroupEnd(m, g);
  std::string_view value = GroupText(text, m, g);
  if (value.size() < 2 || !value.starts_with("$(")) return {};
  int e = substitutionEnd(text, static_cast<size_t>(vs));
  if (e < 0) return {isSubstitutionOpening(value), -1, -1, -1};
  auto ue = static_cast<size_t>(e);
  int c = valueReadEnd(text, pattern, g, ue);
  int t = -1;
  if (c > e || (ue < text.size() && (text[ue] == '\'' || text[ue] == '"' || text[ue] == '\\'))) {
    t = valueTail(text, ue);
  }
  if (t < 0 && (endsShellWord(text, ue) || c == e ||
                closesParameterExpansion(text, static_cast<size_t>(vs), ue))) {
    return {isWholeSubstitution(text.substr(static_cast<size_t>(vs), ue - static_cast<size_t>(vs))),
            -1, -1, -1};
  }
  int cand = c;
  if (t >= 0) {
    std::string_view between = text.substr(ue, static_cast<size_t>(t) - ue);
    bool quote = std::any_of(between.begin(), between.end(), IsQuote);
    cand = (!quote && t < c) ? c : t;
  }
  int replace_end = (ve >= cand || ve != m[1]) ? -1 : cand;
  return {false, e, t, replace_end};
}

substitutionResult substitution(valueKind kind, std::string_view text,
                                const regex::Regex& pattern, const regex::Match& m, int g) {
  int vs = GroupStart(m, g), ve = GroupEnd(m, g);
  if (vs < 0) return {};
  std::string_view value = GroupText(text, m, g);
  auto uve = static_cast<size_t>(ve);
  switch (kind) {
    case valueBare:
      return unquotedSubstitution(text, pattern, m, g);
    case valueDoubleQuoted: {
      if (!isWholeSubstitution(value)) return {};
      if (uve < text.size() && (text[uve] == '\'' || text[uve] == '`')) return {};
      int t = valueTail(text, uve);
      if (t >= 0) return {false, ve, t, ve == m[1] ? t : -1};
      return {};
    }
    case valueSingleQuoted: {
      if (vs <= 0 || uve >= text.size() || text[uve] != '\'' || !isWholeSubstitution(value)) {
        return {};
      }
      auto lq = lineQuote(text, static_cast<size_t>(vs - 1));
      if (lq.open == '\'' || !lq.told) {
        int t = reopenedTail(text, uve);
        if (t >= 0) return {false, ve, t, ve == m[1] ? t : -1};
      }
      return {};
    }
    default:
      return {};
  }
}

int awsPairTailEnd(std::string_view text, size_t a, size_t b) {
  size_t r = b;
  for (int k = 0; k < 8 && r > a && (text[r - 1] == ':' || text[r - 1] == '|'); ++k) --r;
  if (r - a < 20 || !IsAwsKeyID(text.substr(r - 20, 20))) return -1;
  std::string_view window = text.substr(r, std::min<size_t>(49, text.size() - r));
  regex::Match m;
  if (!awsSecretAfterID().FindAt(window, 0, &m, regex::Anchor::kAnchorStart)) return -1;
  size_t s = r + static_cast<size_t>(m[3]);
  size_t p = s;
  for (;;) {
    if (p < text.size() && isLabelByte(static_cast<uint8_t>(text[p]))) {
      ++p;
    } else if (text.substr(p).starts_with("\xC5\xBF")) {
      p += 2;
    } else if (text.substr(p).starts_with("\xE2\x84\xAA")) {
      p += 3;
    } else {
      break;
    }
  }
  if (keptLabel(text, p)) return -1;
  return static_cast<int>(s);
}

std::pair<int, int> awsPairAt(std::string_view text, size_t p) {
  if (p > 0 && IsWordByte(text[p - 1])) return {-1, -1};
  std::string_view rest = text.substr(p);
  if (!rest.starts_with("AKIA") && !rest.starts_with("ASIA")) return {-1, -1};
  regex::Match m;
  if (!awsPairAnchored().FindAt(text, p, &m, regex::Anchor::kAnchorStart)) return {-1, -1};
  return {m[4], m[6]};
}

std::pair<std::string, int> awsPairRunsOn(const redactionRule& rule, std::string_view text,
                                          const regex::Match& m) {
  int s = awsPairTailEnd(text, static_cast<size_t>(m[0]), static_cast<size_t>(m[1]));
  if (s < 0) return {"", -1};
  std::string tmpl = rule.replacement;
  tmpl += Literal(text.substr(static_cast<size_t>(m[1]), static_cast<size_t>(s - 40 - m[1])));
  tmpl += "[REDACTED]";
  return {tmpl, s};
}

int urlRunsOn(std::string_view text, const regex::Match& m) {
  if (m.size() < 6 || m[3] < 0 || m[4] < 0) return -1;
  if (!labelEndsAt(text.substr(0, static_cast<size_t>(m[3])))) return -1;
  constexpr std::string_view kStops = "\"'`, \t\n\f\r";
  size_t n = text.size();
  auto b = static_cast<size_t>(m[4]);
  size_t last = b;
  for (int guard = 0; guard < 1024; ++guard) {
    size_t r = redactUnquotedEnd(text, b, kStops);
    for (int k = 0; k < 64; ++k) {
      int s = awsPairTailEnd(text, b, r);
      if (s < 0 || static_cast<size_t>(s) <= r) break;
      r = redactUnquotedEnd(text, static_cast<size_t>(s), kStops);
    }
    last = r;
    size_t p = r;
    bool stopped = false;
    while (p < n && !stopped) {
      char c = text[p];
      if (c == '@' || c == '/' || IsPlainQuote(c) || c == '<' || c == '>' || IsBlank(c)) break;
      auto [sep, term] = awsPairAt(text, p);
      if (sep >= 0) {
        size_t q = static_cast<size_t>(sep);
        while (q < static_cast<size_t>(term) && !IsPlainQuote(text[q]) && !IsBlank(text[q])) ++q;
        if (q < static_cast<size_t>(term)) {
          p = q;
          stopped = true;
        } else {
          p = static_cast<size_t>(term);
        }
        continue;
      }
      ++p;
    }
    if (!stopped && p < n && text[p] == '@' && p + 1 < n) {
      b = p + 1;
      continue;
    }
    break;
  }
  return static_cast<int>(last);
}

std::pair<std::string, int> urlRunningOn(const redactionRule&, std::string_view text,
                                         const regex::Match& m) {
  return {"${1}[REDACTED]", urlRunsOn(text, m)};
}

bool labelEndsAt(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  char last = text.back();
  if (last != ':' && last != '=') return false;
  text.remove_suffix(1);
  if (last == '=') {
    if (!text.empty() && (text.back() == '+' || text.back() == '?')) {
      text.remove_suffix(1);
    } else {
      for (int k = 0; k < 3 && !text.empty() && text.back() == ':'; ++k) text.remove_suffix(1);
    }
  }
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (!text.empty() && IsQuote(text.back())) {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  }
  std::string_view tail = text.size() > 32 ? text.substr(text.size() - 32) : text;
  if (tail.empty()) return false;
  // Every secret label ends in one of these words (ASCII case aside, and the
  // long s and Kelvin sign, which the pattern folds to s and k): a cheap test
  // before the pattern runs.
  bool maybe = tail.find('\xC5') != std::string_view::npos ||
               tail.find('\xE2') != std::string_view::npos;
  for (std::string_view w : {"key", "secret", "pairing", "code", "token", "password", "passwd",
                             "passphrase", "authorization", "credential", "credentials", "_pass",
                             "_pwd"}) {
    if (maybe) break;
    if (tail.size() >= w.size()) {
      std::string_view end = tail.substr(tail.size() - w.size());
      maybe = std::equal(end.begin(), end.end(), w.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
      });
    }
  }
  return maybe && secretLabelAtEnd().MatchString(tail);
}

bool keptLabel(std::string_view text, size_t p) {
  if (p > text.size()) return false;
  auto [rem, ok] = skipLabelSeparator(text.substr(p), false);
  if (!ok) return false;
  return labelEndsAt(text.substr(0, text.size() - rem.size()));
}

bool labelledValue(std::string_view text, size_t value_start, size_t value_end) {
  if (value_end <= value_start || value_end > text.size()) return false;
  std::string_view value = text.substr(value_start, value_end - value_start);
  for (char c : value) {
    if (!isLabelByte(static_cast<uint8_t>(c))) return false;
  }
  // The last part of the name, after its last '_', '-' or '.', is a secret
  // word of its own: a secret glued to a word ("x9Fq2token") is no name.
  size_t cut = value.find_last_of("_-.");
  std::string_view word = cut == std::string_view::npos ? value : value.substr(cut + 1);
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != b[i]) return false;
    }
    return true;
  };
  bool named = false;
  for (std::string_view w : {"key", "secret", "token", "password", "passwd", "passphrase", "pass",
                             "pwd", "credential", "credentials"}) {
    named = named || same(word, w);
  }
  return named && keptLabel(text, value_end);
}

namespace {

// "credential: api_key = VALUE": when the bare value of a label rule's match
// is itself a secret label with its own operator after it, the rule's match
// of that inner assignment, which holds the secret; nullopt otherwise.
// Nested labels are followed a few levels deep.
std::optional<regex::Match> LabelledInner(const redactionRule& rule, std::string_view text,
                                          const regex::Regex& pattern, const regex::Match& m,
                                          int depth = 0) {
  if (rule.value != valueBare || (rule.start != startAtParam && rule.start != startAtLabel)) {
    return std::nullopt;
  }
  int v = rule.valueGroup(m);
  int vs = GroupStart(m, v), ve = GroupEnd(m, v);
  if (v < 0 || vs < 0 || !labelledValue(text, static_cast<size_t>(vs), static_cast<size_t>(ve))) {
    return std::nullopt;
  }
  regex::Match inner;
  if (depth >= 4 || !pattern.FindAt(text, static_cast<size_t>(vs), &inner, regex::Anchor::kAnchorStart) ||
      inner[0] != vs || inner[1] <= ve) {
    return std::nullopt;
  }
  if (auto deeper = LabelledInner(rule, text, pattern, inner, depth + 1)) return deeper;
  return inner;
}

}  // namespace

bool keeps(const redactionRule& rule, std::string_view text, const regex::Regex& pattern,
           const regex::Match& m) {
  if (rule.value == valueNone && rule.keep == nullptr) return false;
  int v = rule.valueGroup(m);
  if (v < 0) return false;
  // The inner assignment is redacted in place of the label (`replacing`).
  if (LabelledInner(rule, text, pattern, m)) return false;
  int g = rule.examinedGroup(m);
  if (substitution(rule.value, text, pattern, m, g).whole) return true;
  return rule.keep != nullptr && rule.keep(GroupText(text, m, v));
}

std::pair<std::string, int> replacing(const redactionRule& rule, std::string_view text,
                                      const regex::Regex& pattern, const regex::Match& m) {
  if (auto inner = LabelledInner(rule, text, pattern, m)) {
    // The outer label and its operator stay as they are; the inner
    // assignment is replaced as its own match would be.
    auto [tmpl, end] = replacing(rule, text, pattern, *inner);
    std::string expanded;
    pattern.Expand(expanded, tmpl, text, *inner);
    auto ms = static_cast<size_t>(m[0]), is = static_cast<size_t>((*inner)[0]);
    return {Literal(text.substr(ms, is - ms)) + Literal(expanded), std::max(end, (*inner)[1])};
  }
  if (rule.value != valueNone) {
    int g = rule.examinedGroup(m);
    if (g >= 0) {
      auto sub = substitution(rule.value, text, pattern, m, g);
      if (sub.replaceEnd >= 0) {
        return {rule.replacement +
                    Literal(quotesOf(text.substr(static_cast<size_t>(sub.from),
                                                 static_cast<size_t>(sub.replaceEnd - sub.from)))),
                sub.replaceEnd};
      }
    }
  }
  if (rule.runsOn != nullptr) {
    auto [tmpl, end] = rule.runsOn(rule, text, m);
    if (end >= 0) return {tmpl, end};
  }
  return {rule.replacement, m[1]};
}

}  // namespace wispen::morvellanobserve
