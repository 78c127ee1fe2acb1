// Parser, printer and simplifier of the parse tree.
#include <algorithm>
#include <set>

#include "lib/regex/syntax.h"
#include "lib/unicode/unicode.h"

namespace wispen::regex::syntax {
namespace {

// Pseudo-operators that live only on the parse stack.
constexpr Op kLeftParen = static_cast<Op>(128);
constexpr Op kVerticalBar = static_cast<Op>(129);
constexpr bool IsPseudo(Op op) { return static_cast<int>(op) >= 128; }

constexpr int kMaxRepeat = 1000;
constexpr int kMaxNesting = 1000;
constexpr char32_t kMaxRune = unicode::kMaxRune;

using Ptr = std::unique_ptr<Regexp>;
using RuneVec = std::vector<char32_t>;

Error ParseError(std::string_view code, std::string_view expr) {
  return Error(fmt::format("{}: `{}`", code, expr));
}

constexpr std::string_view kErrInvalidCharClass = "invalid character class";
constexpr std::string_view kErrInvalidCharRange = "invalid character class range";
constexpr std::string_view kErrInvalidEscape = "invalid escape sequence";
constexpr std::string_view kErrInvalidNamedCapture = "invalid named capture";
constexpr std::string_view kErrInvalidPerlOp = "invalid or unsupported Perl syntax";
constexpr std::string_view kErrInvalidRepeatOp = "invalid nested repetition operator";
constexpr std::string_view kErrInvalidRepeatSize = "invalid repeat count";
constexpr std::string_view kErrInvalidUTF8 = "invalid UTF-8";
constexpr std::string_view kErrMissingBracket = "missing closing ]";
constexpr std::string_view kErrMissingParen = "missing closing )";
constexpr std::string_view kErrMissingRepeatArgument = "missing argument to repetition operator";
constexpr std::string_view kErrTrailingBackslash = "trailing backslash at end of expression";
constexpr std::string_view kErrUnexpectedParen = "unexpected )";
constexpr std::string_view kErrNestingDepth = "expression nests too deeply";

// ---- character class helpers (pairs lo, hi) ----

void AppendRange(RuneVec& r, char32_t lo, char32_t hi) {
  // Merge with the last range when they touch; full cleaning happens later.
  size_t n = r.size();
  if (n >= 2 && r[n - 2] <= hi + 1 && lo <= r[n - 1] + 1) {
    r[n - 2] = std::min(r[n - 2], lo);
    r[n - 1] = std::max(r[n - 1], hi);
    return;
  }
  r.push_back(lo);
  r.push_back(hi);
}

void AppendFoldedRange(RuneVec& r, char32_t lo, char32_t hi) {
  unicode::Ranges tmp;
  unicode::AddFoldedRange(lo, hi, &tmp);
  for (auto [a, b] : tmp) AppendRange(r, a, b);
}

void AppendLiteral(RuneVec& r, char32_t x, Flags flags) {
  if (flags & kFoldCase) {
    AppendFoldedRange(r, x, x);
  } else {
    AppendRange(r, x, x);
  }
}

// Sorts and merges the ranges in place.
void CleanClass(RuneVec& r) {
  std::vector<std::pair<char32_t, char32_t>> v;
  v.reserve(r.size() / 2);
  for (size_t i = 0; i + 1 < r.size(); i += 2) v.emplace_back(r[i], r[i + 1]);
  std::sort(v.begin(), v.end());
  r.clear();
  for (auto [lo, hi] : v) {
    if (!r.empty() && lo <= r.back() + 1) {
      r.back() = std::max(r.back(), hi);
    } else {
      r.push_back(lo);
      r.push_back(hi);
    }
  }
}

void AppendClass(RuneVec& r, const RuneVec& x) {
  for (size_t i = 0; i + 1 < x.size(); i += 2) AppendRange(r, x[i], x[i + 1]);
}

void AppendFoldedClass(RuneVec& r, const RuneVec& x) {
  for (size_t i = 0; i + 1 < x.size(); i += 2) AppendFoldedRange(r, x[i], x[i + 1]);
}

// Appends the complement of the clean class x.
void AppendNegatedClass(RuneVec& r, const RuneVec& x) {
  char32_t next = 0;
  for (size_t i = 0; i + 1 < x.size(); i += 2) {
    if (next <= x[i] - 1 && x[i] > 0) AppendRange(r, next, x[i] - 1);
    next = x[i + 1] + 1;
  }
  if (next <= kMaxRune) AppendRange(r, next, kMaxRune);
}

RuneVec NegateClass(const RuneVec& clean) {
  RuneVec out;
  AppendNegatedClass(out, clean);
  return out;
}

struct CharGroup {
  int sign;  // +1, -1; 0 = not found
  RuneVec cls;
};

const CharGroup* PerlGroup(std::string_view name) {
  static const std::pair<std::string_view, CharGroup> kGroups[] = {
      {"\\d", {+1, {'0', '9'}}},
      {"\\D", {-1, {'0', '9'}}},
      {"\\s", {+1, {'\t', '\n', '\f', '\r', ' ', ' '}}},
      {"\\S", {-1, {'\t', '\n', '\f', '\r', ' ', ' '}}},
      {"\\w", {+1, {'0', '9', 'A', 'Z', '_', '_', 'a', 'z'}}},
      {"\\W", {-1, {'0', '9', 'A', 'Z', '_', '_', 'a', 'z'}}},
  };
  for (const auto& [n, g] : kGroups) {
    if (n == name) return &g;
  }
  return nullptr;
}

const CharGroup* PosixGroup(std::string_view name) {
  static const std::pair<std::string_view, RuneVec> kGroups[] = {
      {"alnum", {'0', '9', 'A', 'Z', 'a', 'z'}},
      {"alpha", {'A', 'Z', 'a', 'z'}},
      {"ascii", {0, 0x7F}},
      {"blank", {'\t', '\t', ' ', ' '}},
      {"cntrl", {0, 0x1F, 0x7F, 0x7F}},
      {"digit", {'0', '9'}},
      {"graph", {'!', '~'}},
      {"lower", {'a', 'z'}},
      {"print", {' ', '~'}},
      {"punct", {'!', '/', ':', '@', '[', '`', '{', '~'}},
      {"space", {'\t', '\r', ' ', ' '}},
      {"upper", {'A', 'Z'}},
      {"word", {'0', '9', 'A', 'Z', 'a', 'z', '_', '_'}},
      {"xdigit", {'0', '9', 'A', 'F', 'a', 'f'}},
  };
  static const auto* table = [] {
    auto* m = new std::vector<std::pair<std::string, CharGroup>>;
    for (const auto& [n, cls] : kGroups) {
      RuneVec c = cls;
      CleanClass(c);
      m->push_back({fmt::format("[:{}:]", n), CharGroup{+1, c}});
      m->push_back({fmt::format("[:^{}:]", n), CharGroup{-1, c}});
    }
    return m;
  }();
  for (const auto& [n, g] : *table) {
    if (n == name) return &g;
  }
  return nullptr;
}

bool IsAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int Unhex(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool IsValidCaptureName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c != '_' && !IsAlnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsCharClass(const Regexp& re) {
  return (re.op == Op::kLiteral && re.rune.size() == 1) || re.op == Op::kCharClass ||
         re.op == Op::kAnyCharNotNL || re.op == Op::kAnyChar;
}

bool MatchRuneNode(const Regexp& re, char32_t r) {
  switch (re.op) {
    case Op::kLiteral:
      if (re.rune.size() != 1) return false;
      if (re.rune[0] == r) return true;
      if (re.flags & kFoldCase) {
        for (char32_t f = unicode::SimpleFold(re.rune[0]); f != re.rune[0];
             f = unicode::SimpleFold(f)) {
          if (f == r) return true;
        }
      }
      return false;
    case Op::kCharClass:
      for (size_t i = 0; i + 1 < re.rune.size(); i += 2) {
        if (re.rune[i] <= r && r <= re.rune[i + 1]) return true;
      }
      return false;
    case Op::kAnyCharNotNL:
      return r != '\n';
    case Op::kAnyChar:
      return true;
    default:
      return false;
  }
}

void MergeCharClass(Regexp& dst, const Regexp& src) {
  switch (dst.op) {
    case Op::kAnyChar:
      break;
    case Op::kAnyCharNotNL:
      if (MatchRuneNode(src, '\n')) dst.op = Op::kAnyChar;
      break;
    case Op::kCharClass:
      if (src.op == Op::kLiteral) {
        AppendLiteral(dst.rune, src.rune[0], src.flags);
      } else {
        AppendClass(dst.rune, src.rune);
      }
      break;
    case Op::kLiteral: {
      if (src.rune[0] == dst.rune[0] && src.flags == dst.flags) break;
      dst.op = Op::kCharClass;
      char32_t d = dst.rune[0];
      dst.rune.clear();
      AppendLiteral(dst.rune, d, dst.flags);
      AppendLiteral(dst.rune, src.rune[0], src.flags);
      break;
    }
    default:
      break;
  }
}

void CleanAlt(Regexp& re) {
  if (re.op != Op::kCharClass) return;
  CleanClass(re.rune);
  if (re.rune.size() == 2 && re.rune[0] == 0 && re.rune[1] == kMaxRune) {
    re.rune.clear();
    re.op = Op::kAnyChar;
  } else if (re.rune.size() == 4 && re.rune[0] == 0 && re.rune[1] == '\n' - 1 &&
             re.rune[2] == '\n' + 1 && re.rune[3] == kMaxRune) {
    re.rune.clear();
    re.op = Op::kAnyCharNotNL;
  }
}

bool RepeatIsValid(const Regexp& re, int n) {
  if (re.op == Op::kRepeat) {
    int m = re.max;
    if (m == 0) return true;
    if (m < 0) m = re.min;
    if (m > n) return false;
    if (m > 0) n /= m;
  }
  for (const auto& s : re.sub) {
    if (!RepeatIsValid(*s, n)) return false;
  }
  return true;
}

// Decodes the next rune of a pattern, refusing invalid UTF-8.
Status NextRune(std::string_view& t, char32_t* c) {
  auto d = unicode::DecodeRune(t, 0);
  if (d.rune == unicode::kReplacement && d.width == 1) {
    return ParseError(kErrInvalidUTF8, t);
  }
  *c = d.rune;
  t.remove_prefix(static_cast<size_t>(d.width));
  return {};
}

Status CheckUTF8(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    auto st = NextRune(s, &c);
    if (!st) return st;
  }
  return {};
}

class Parser {
 public:
  Parser(Flags flags, std::string_view whole) : flags_(flags), whole_(whole) {}

  Result<Ptr> Run();

 private:
  Ptr NewRegexp(Op op) {
    auto re = std::make_unique<Regexp>();
    re->op = op;
    re->flags = flags_;
    return re;
  }
  Regexp* Push(Ptr re);
  Regexp* PushOp(Op op) { return Push(NewRegexp(op)); }
  void MaybeConcat();
  void Literal(char32_t r);
  void Concat();
  void Alternate();
  Ptr Collapse(std::vector<Ptr> subs, Op op);
  bool SwapVerticalBar();
  void ParseVerticalBar();
  Status ParseRightParen();
  Result<std::string_view> Repeat(Op op, int min, int max, std::string_view before,
                                  std::string_view after, std::string_view last_repeat);
  bool ParseRepeat(std::string_view s, int* min, int* max, std::string_view* rest);
  Result<std::string_view> ParsePerlFlags(std::string_view s);
  Result<std::string_view> ParseClass(std::string_view s);
  Status ParseEscape(std::string_view& s, char32_t* r);
  Status ParseClassChar(std::string_view& s, std::string_view whole_class, char32_t* r);
  // The three class parsers return true when they consumed a group.
  bool ParsePerlClassEscape(std::string_view& s, RuneVec& r);
  Result<bool> ParseNamedClass(std::string_view& s, RuneVec& r);
  Result<bool> ParseUnicodeClass(std::string_view& s, RuneVec& r);
  void AppendGroup(RuneVec& r, const CharGroup& g);

  Flags flags_;
  std::string_view whole_;
  std::vector<Ptr> stack_;
  int num_cap_ = 0;
  int open_parens_ = 0;
};

Regexp* Parser::Push(Ptr re) {
  if (re->op == Op::kCharClass && re->rune.size() == 2 && re->rune[0] == re->rune[1]) {
    // A single rune.
    re->op = Op::kLiteral;
    re->rune.resize(1);
    re->flags = flags_ & ~kFoldCase;
  } else if (re->op == Op::kCharClass &&
             ((re->rune.size() == 4 && re->rune[0] == re->rune[1] && re->rune[2] == re->rune[3] &&
               unicode::SimpleFold(re->rune[0]) == re->rune[2] &&
               unicode::SimpleFold(re->rune[2]) == re->rune[0]) ||
              (re->rune.size() == 2 && re->rune[0] + 1 == re->rune[1] &&
               unicode::SimpleFold(re->rune[0]) == re->rune[1] &&
               unicode::SimpleFold(re->rune[1]) == re->rune[0]))) {
    // A case-insensitive rune like [Aa] or [Δδ].
    re->op = Op::kLiteral;
    re->rune.resize(1);
    re->flags = flags_ | kFoldCase;
  }
  MaybeConcat();
  stack_.push_back(std::move(re));
  return stack_.back().get();
}

// Merges the top two stack entries when both are literals of the same case
// mode; the top is kept separate until something else is pushed so that a
// repetition operator applies to its last rune only.
void Parser::MaybeConcat() {
  size_t n = stack_.size();
  if (n < 2) return;
  Regexp& re1 = *stack_[n - 1];
  Regexp& re2 = *stack_[n - 2];
  if (re1.op != Op::kLiteral || re2.op != Op::kLiteral ||
      (re1.flags & kFoldCase) != (re2.flags & kFoldCase)) {
    return;
  }
  re2.rune.insert(re2.rune.end(), re1.rune.begin(), re1.rune.end());
  stack_.pop_back();
}

void Parser::Literal(char32_t r) {
  auto re = NewRegexp(Op::kLiteral);
  // A case-insensitive literal holds the smallest member of its fold orbit.
  if (flags_ & kFoldCase) r = unicode::CanonRune(r);
  re->rune.push_back(r);
  Push(std::move(re));
}

Ptr Parser::Collapse(std::vector<Ptr> subs, Op op) {
  if (subs.size() == 1) return std::move(subs[0]);
  auto re = NewRegexp(op);
  for (auto& s : subs) {
    if (s->op == op) {
      for (auto& ss : s->sub) re->sub.push_back(std::move(ss));
    } else {
      re->sub.push_back(std::move(s));
    }
  }
  return re;
}

void Parser::Concat() {
  MaybeConcat();
  size_t i = stack_.size();
  while (i > 0 && !IsPseudo(stack_[i - 1]->op)) --i;
  std::vector<Ptr> subs;
  for (size_t j = i; j < stack_.size(); ++j) subs.push_back(std::move(stack_[j]));
  stack_.resize(i);
  if (subs.empty()) {
    stack_.push_back(NewRegexp(Op::kEmptyMatch));
    return;
  }
  stack_.push_back(Collapse(std::move(subs), Op::kConcat));
}

void Parser::Alternate() {
  size_t i = stack_.size();
  while (i > 0 && !IsPseudo(stack_[i - 1]->op)) --i;
  std::vector<Ptr> subs;
  for (size_t j = i; j < stack_.size(); ++j) subs.push_back(std::move(stack_[j]));
  stack_.resize(i);
  if (!subs.empty()) CleanAlt(*subs.back());
  if (subs.empty()) {
    stack_.push_back(NewRegexp(Op::kNoMatch));
    return;
  }
  stack_.push_back(Collapse(std::move(subs), Op::kAlternate));
}

bool Parser::SwapVerticalBar() {
  size_t n = stack_.size();
  // Neighbouring single-character alternatives merge into one class.
  if (n >= 3 && stack_[n - 2]->op == kVerticalBar && IsCharClass(*stack_[n - 1]) &&
      IsCharClass(*stack_[n - 3])) {
    if (stack_[n - 1]->op > stack_[n - 3]->op) std::swap(stack_[n - 1], stack_[n - 3]);
    MergeCharClass(*stack_[n - 3], *stack_[n - 1]);
    stack_.pop_back();
    return true;
  }
  if (n >= 2 && stack_[n - 2]->op == kVerticalBar) {
    if (n >= 3) CleanAlt(*stack_[n - 3]);
    std::swap(stack_[n - 2], stack_[n - 1]);
    return true;
  }
  return false;
}

void Parser::ParseVerticalBar() {
  Concat();
  if (!SwapVerticalBar()) PushOp(kVerticalBar);
}

Status Parser::ParseRightParen() {
  Concat();
  if (SwapVerticalBar()) stack_.pop_back();
  Alternate();
  size_t n = stack_.size();
  if (n < 2) return ParseError(kErrUnexpectedParen, whole_);
  Ptr re1 = std::move(stack_[n - 1]);
  Ptr re2 = std::move(stack_[n - 2]);
  stack_.resize(n - 2);
  if (re2->op != kLeftParen) return ParseError(kErrUnexpectedParen, whole_);
  --open_parens_;
  flags_ = re2->flags;
  if (re2->cap == 0) {
    Push(std::move(re1));
  } else {
    re2->op = Op::kCapture;
    re2->sub.push_back(std::move(re1));
    Push(std::move(re2));
  }
  return {};
}

Result<std::string_view> Parser::Repeat(Op op, int min, int max, std::string_view before,
                                        std::string_view after, std::string_view last_repeat) {
  Flags flags = flags_;
  if (flags_ & kPerlX) {
    if (!after.empty() && after[0] == '?') {
      after.remove_prefix(1);
      flags ^= kNonGreedy;
    }
    if (!last_repeat.empty()) {
      // Stacked repetition operators (a**) are an error, as in Perl.
      return ParseError(kErrInvalidRepeatOp,
                        last_repeat.substr(0, last_repeat.size() - after.size()));
    }
  }
  std::string_view op_text = before.substr(0, before.size() - after.size());
  if (stack_.empty() || IsPseudo(stack_.back()->op)) {
    return ParseError(kErrMissingRepeatArgument, op_text);
  }
  auto re = std::make_unique<Regexp>();
  re->op = op;
  re->min = min;
  re->max = max;
  re->flags = flags;
  re->sub.push_back(std::move(stack_.back()));
  stack_.back() = std::move(re);
  if (op == Op::kRepeat && (min >= 2 || max >= 2) && !RepeatIsValid(*stack_.back(), kMaxRepeat)) {
    return ParseError(kErrInvalidRepeatSize, op_text);
  }
  return after;
}

bool ParseInt(std::string_view& s, int* n) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  if (s.size() >= 2 && s[0] == '0' && s[1] >= '0' && s[1] <= '9') return false;  // leading zero
  *n = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    if (*n >= 100000000) {
      *n = -1;
    } else if (*n >= 0) {
      *n = *n * 10 + (s[0] - '0');
    }
    s.remove_prefix(1);
  }
  return true;
}

bool Parser::ParseRepeat(std::string_view s, int* min, int* max, std::string_view* rest) {
  if (s.empty() || s[0] != '{') return false;
  s.remove_prefix(1);
  if (!ParseInt(s, min)) return false;
  if (s.empty()) return false;
  if (s[0] != ',') {
    *max = *min;
  } else {
    s.remove_prefix(1);
    if (s.empty()) return false;
    if (s[0] == '}') {
      *max = -1;
    } else {
      if (!ParseInt(s, max)) return false;
      if (*max < 0) *min = -1;  // too big a number
    }
  }
  if (s.empty() || s[0] != '}') return false;
  s.remove_prefix(1);
  *rest = s;
  return true;
}

Result<std::string_view> Parser::ParsePerlFlags(std::string_view s) {
  std::string_view t = s;
  // Named captures: (?P<name>expr) and (?<name>expr).
  if ((t.size() > 4 && t[2] == 'P' && t[3] == '<') || (t.size() > 3 && t[2] == '<')) {
    size_t begin = t[2] == '<' ? 3 : 4;
    size_t end = t.find('>');
    if (end == std::string_view::npos) {
      auto st = CheckUTF8(t);
      if (!st) return st.error();
      return ParseError(kErrInvalidNamedCapture, s);
    }
    std::string_view capture = t.substr(0, end + 1);
    std::string_view name = t.substr(begin, end - begin);
    auto st = CheckUTF8(name);
    if (!st) return st.error();
    if (!IsValidCaptureName(name)) return ParseError(kErrInvalidNamedCapture, capture);
    if (++open_parens_ > kMaxNesting) return ParseError(kErrNestingDepth, whole_);
    ++num_cap_;
    Regexp* re = PushOp(kLeftParen);
    re->cap = num_cap_;
    re->name = std::string(name);
    return t.substr(end + 1);
  }
  // A non-capturing group, possibly with flag changes.
  t.remove_prefix(2);
  Flags flags = flags_;
  int sign = +1;
  bool saw_flag = false;
  while (!t.empty()) {
    char32_t c;
    auto st = NextRune(t, &c);
    if (!st) return st.error();
    switch (c) {
      case 'i':
        flags |= kFoldCase;
        saw_flag = true;
        continue;
      case 'm':
        flags &= ~kOneLine;
        saw_flag = true;
        continue;
      case 's':
        flags |= kDotNL;
        saw_flag = true;
        continue;
      case 'U':
        flags |= kNonGreedy;
        saw_flag = true;
        continue;
      case '-':
        if (sign < 0) break;
        sign = -1;
        // Invert so that the |= above clear flags; inverted back below.
        flags = static_cast<Flags>(~flags);
        saw_flag = false;
        continue;
      case ':':
      case ')':
        if (sign < 0) {
          if (!saw_flag) break;
          flags = static_cast<Flags>(~flags);
        }
        if (c == ':') {
          if (++open_parens_ > kMaxNesting) return ParseError(kErrNestingDepth, whole_);
          PushOp(kLeftParen);
        }
        flags_ = flags;
        return t;
      default:
        break;
    }
    break;
  }
  return ParseError(kErrInvalidPerlOp, s.substr(0, s.size() - t.size()));
}

Status Parser::ParseEscape(std::string_view& s, char32_t* r) {
  std::string_view t = s.substr(1);
  if (t.empty()) return ParseError(kErrTrailingBackslash, "");
  char32_t c;
  auto st = NextRune(t, &c);
  if (!st) return st;
  auto bad = [&] { return ParseError(kErrInvalidEscape, s.substr(0, s.size() - t.size())); };
  switch (c) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      // A single non-zero digit would be a backreference, which is not supported.
      if (t.empty() || t[0] < '0' || t[0] > '7') return bad();
      [[fallthrough]];
    case '0': {
      char32_t v = c - '0';
      for (int i = 1; i < 3; ++i) {
        if (t.empty() || t[0] < '0' || t[0] > '7') break;
        v = v * 8 + static_cast<char32_t>(t[0] - '0');
        t.remove_prefix(1);
      }
      *r = v;
      s = t;
      return {};
    }
    case 'x': {
      if (t.empty()) return bad();
      st = NextRune(t, &c);
      if (!st) return st;
      if (c == '{') {
        int nhex = 0;
        char32_t v = 0;
        for (;;) {
          if (t.empty()) return bad();
          st = NextRune(t, &c);
          if (!st) return st;
          if (c == '}') break;
          int h = Unhex(c);
          if (h < 0) return bad();
          v = v * 16 + static_cast<char32_t>(h);
          if (v > kMaxRune) return bad();
          ++nhex;
        }
        if (nhex == 0) return bad();
        *r = v;
        s = t;
        return {};
      }
      int x = Unhex(c);
      if (t.empty()) return bad();
      st = NextRune(t, &c);
      if (!st) return st;
      if (x < 0 || Unhex(c) < 0) return bad();
      *r = static_cast<char32_t>(x * 16 + Unhex(c));
      s = t;
      return {};
    }
    case 'a':
      *r = '\a';
      break;
    case 'f':
      *r = '\f';
      break;
    case 'n':
      *r = '\n';
      break;
    case 'r':
      *r = '\r';
      break;
    case 't':
      *r = '\t';
      break;
    case 'v':
      *r = '\v';
      break;
    default:
      // Escaped punctuation is itself; escaped letters and digits are reserved.
      if (c < 0x80 && !IsAlnum(c)) {
        *r = c;
        break;
      }
      return bad();
  }
  s = t;
  return {};
}

Status Parser::ParseClassChar(std::string_view& s, std::string_view whole_class, char32_t* r) {
  if (s.empty()) return ParseError(kErrMissingBracket, whole_class);
  if (s[0] == '\\') return ParseEscape(s, r);
  return NextRune(s, r);
}

void Parser::AppendGroup(RuneVec& r, const CharGroup& g) {
  if (!(flags_ & kFoldCase)) {
    if (g.sign < 0) {
      AppendNegatedClass(r, g.cls);
    } else {
      AppendClass(r, g.cls);
    }
    return;
  }
  RuneVec tmp;
  AppendFoldedClass(tmp, g.cls);
  CleanClass(tmp);
  if (g.sign < 0) {
    AppendNegatedClass(r, tmp);
  } else {
    AppendClass(r, tmp);
  }
}

bool Parser::ParsePerlClassEscape(std::string_view& s, RuneVec& r) {
  if (!(flags_ & kPerlX) || s.size() < 2 || s[0] != '\\') return false;
  const CharGroup* g = PerlGroup(s.substr(0, 2));
  if (g == nullptr) return false;
  AppendGroup(r, *g);
  s.remove_prefix(2);
  return true;
}

Result<bool> Parser::ParseNamedClass(std::string_view& s, RuneVec& r) {
  if (s.size() < 2 || s[0] != '[' || s[1] != ':') return false;
  size_t i = s.find(":]", 2);
  if (i == std::string_view::npos) return false;
  std::string_view name = s.substr(0, i + 2);
  const CharGroup* g = PosixGroup(name);
  if (g == nullptr) return ParseError(kErrInvalidCharRange, name);
  AppendGroup(r, *g);
  s.remove_prefix(i + 2);
  return true;
}

Result<bool> Parser::ParseUnicodeClass(std::string_view& s, RuneVec& r) {
  if (!(flags_ & kUnicodeGroups) || s.size() < 2 || s[0] != '\\' || (s[1] != 'p' && s[1] != 'P')) {
    return false;
  }
  int sign = s[1] == 'P' ? -1 : +1;
  std::string_view t = s.substr(2);
  char32_t c;
  auto st = NextRune(t, &c);
  if (!st) return st.error();
  std::string_view seq, name;
  if (c != '{') {
    seq = s.substr(0, s.size() - t.size());
    name = seq.substr(2);
  } else {
    size_t end = s.find('}');
    if (end == std::string_view::npos) {
      auto st2 = CheckUTF8(s);
      if (!st2) return st2.error();
      return ParseError(kErrInvalidCharRange, s);
    }
    seq = s.substr(0, end + 1);
    t = s.substr(end + 1);
    name = s.substr(3, end - 3);
    auto st2 = CheckUTF8(name);
    if (!st2) return st2.error();
  }
  if (!name.empty() && name[0] == '^') {
    sign = -sign;
    name.remove_prefix(1);
  }
  unicode::Ranges ranges;
  if (!unicode::PropertyRanges(name, &ranges)) return ParseError(kErrInvalidCharRange, seq);
  RuneVec tab;
  for (auto [lo, hi] : ranges) {
    tab.push_back(lo);
    tab.push_back(hi);
  }
  if (flags_ & kFoldCase) {
    RuneVec tmp;
    AppendFoldedClass(tmp, tab);
    CleanClass(tmp);
    tab = std::move(tmp);
  }
  if (sign > 0) {
    AppendClass(r, tab);
  } else {
    AppendNegatedClass(r, tab);
  }
  s = t;
  return true;
}

Result<std::string_view> Parser::ParseClass(std::string_view s) {
  std::string_view t = s.substr(1);
  auto re = NewRegexp(Op::kCharClass);
  RuneVec cls;
  int sign = +1;
  if (!t.empty() && t[0] == '^') {
    sign = -1;
    t.remove_prefix(1);
    // A class that must not match \n gets it here, so that negation removes it.
    if (!(flags_ & kClassNL)) cls.insert(cls.end(), {'\n', '\n'});
  }
  bool first = true;  // ] and - are literal as the first character
  while (t.empty() || t[0] != ']' || first) {
    if (!t.empty() && t[0] == '-' && !(flags_ & kPerlX) && !first &&
        (t.size() == 1 || t[1] != ']')) {
      std::string_view rest = t.substr(1);
      char32_t ignored;
      size_t before = rest.size();
      (void)NextRune(rest, &ignored);
      return ParseError(kErrInvalidCharRange, t.substr(0, 1 + before - rest.size()));
    }
    first = false;
    if (t.size() > 2 && t[0] == '[' && t[1] == ':') {
      auto got = ParseNamedClass(t, cls);
      if (!got) return got.error();
      if (*got) continue;
    }
    {
      auto got = ParseUnicodeClass(t, cls);
      if (!got) return got.error();
      if (*got) continue;
    }
    if (ParsePerlClassEscape(t, cls)) continue;
    std::string_view rng = t;
    char32_t lo, hi;
    auto st = ParseClassChar(t, s, &lo);
    if (!st) return st.error();
    hi = lo;
    if (t.size() >= 2 && t[0] == '-' && t[1] != ']') {
      t.remove_prefix(1);
      st = ParseClassChar(t, s, &hi);
      if (!st) return st.error();
      if (hi < lo) return ParseError(kErrInvalidCharRange, rng.substr(0, rng.size() - t.size()));
    }
    if (flags_ & kFoldCase) {
      AppendFoldedRange(cls, lo, hi);
    } else {
      AppendRange(cls, lo, hi);
    }
  }
  t.remove_prefix(1);
  CleanClass(cls);
  if (sign < 0) cls = NegateClass(cls);
  re->rune = std::move(cls);
  Push(std::move(re));
  return t;
}

Result<Ptr> Parser::Run() {
  std::string_view t = whole_;
  std::string_view last_repeat;
  while (!t.empty()) {
    std::string_view repeat;
    switch (t[0]) {
      default: {
        char32_t c;
        auto st = NextRune(t, &c);
        if (!st) return st.error();
        Literal(c);
        break;
      }
      case '(':
        if ((flags_ & kPerlX) && t.size() >= 2 && t[1] == '?') {
          auto r = ParsePerlFlags(t);
          if (!r) return r.error();
          t = *r;
          break;
        }
        if (++open_parens_ > kMaxNesting) return ParseError(kErrNestingDepth, whole_);
        ++num_cap_;
        PushOp(kLeftParen)->cap = num_cap_;
        t.remove_prefix(1);
        break;
      case '|':
        ParseVerticalBar();
        t.remove_prefix(1);
        break;
      case ')': {
        auto st = ParseRightParen();
        if (!st) return st.error();
        t.remove_prefix(1);
        break;
      }
      case '^':
        PushOp((flags_ & kOneLine) ? Op::kBeginText : Op::kBeginLine);
        t.remove_prefix(1);
        break;
      case '$':
        if (flags_ & kOneLine) {
          PushOp(Op::kEndText)->flags |= kWasDollar;
        } else {
          PushOp(Op::kEndLine);
        }
        t.remove_prefix(1);
        break;
      case '.':
        PushOp((flags_ & kDotNL) ? Op::kAnyChar : Op::kAnyCharNotNL);
        t.remove_prefix(1);
        break;
      case '[': {
        auto r = ParseClass(t);
        if (!r) return r.error();
        t = *r;
        break;
      }
      case '*':
      case '+':
      case '?': {
        Op op = t[0] == '*' ? Op::kStar : t[0] == '+' ? Op::kPlus : Op::kQuest;
        std::string_view before = t;
        auto r = Repeat(op, 0, 0, before, t.substr(1), last_repeat);
        if (!r) return r.error();
        repeat = before;
        t = *r;
        break;
      }
      case '{': {
        std::string_view before = t, after;
        int min = 0, max = 0;
        if (!ParseRepeat(t, &min, &max, &after)) {
          // An unparsable repeat is a literal {.
          Literal('{');
          t.remove_prefix(1);
          break;
        }
        if (min < 0 || min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && min > max)) {
          return ParseError(kErrInvalidRepeatSize, before.substr(0, before.size() - after.size()));
        }
        auto r = Repeat(Op::kRepeat, min, max, before, after, last_repeat);
        if (!r) return r.error();
        repeat = before;
        t = *r;
        break;
      }
      case '\\': {
        if ((flags_ & kPerlX) && t.size() >= 2) {
          bool done = true;
          switch (t[1]) {
            case 'A':
              PushOp(Op::kBeginText);
              t.remove_prefix(2);
              break;
            case 'b':
              PushOp(Op::kWordBoundary);
              t.remove_prefix(2);
              break;
            case 'B':
              PushOp(Op::kNoWordBoundary);
              t.remove_prefix(2);
              break;
            case 'C':
              // Any byte: not supported, it would split characters.
              return ParseError(kErrInvalidEscape, t.substr(0, 2));
            case 'Q': {
              std::string_view rest = t.substr(2);
              size_t e = rest.find("\\E");
              std::string_view lit = e == std::string_view::npos ? rest : rest.substr(0, e);
              t = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
              while (!lit.empty()) {
                char32_t c;
                auto st = NextRune(lit, &c);
                if (!st) return st.error();
                Literal(c);
              }
              break;
            }
            case 'z':
              PushOp(Op::kEndText);
              t.remove_prefix(2);
              break;
            default:
              done = false;
          }
          if (done) break;
        }
        auto re = NewRegexp(Op::kCharClass);
        if (t.size() >= 2 && (t[1] == 'p' || t[1] == 'P')) {
          auto got = ParseUnicodeClass(t, re->rune);
          if (!got) return got.error();
          if (*got) {
            CleanClass(re->rune);
            Push(std::move(re));
            break;
          }
        }
        if (ParsePerlClassEscape(t, re->rune)) {
          CleanClass(re->rune);
          Push(std::move(re));
          break;
        }
        char32_t c;
        auto st = ParseEscape(t, &c);
        if (!st) return st.error();
        Literal(c);
        break;
      }
    }
    last_repeat = repeat;
  }
  Concat();
  if (SwapVerticalBar()) stack_.pop_back();
  Alternate();
  if (stack_.size() != 1) return ParseError(kErrMissingParen, whole_);
  return std::move(stack_[0]);
}

// ---- printing ----

bool IsMeta(char32_t r) {
  return r < 0x80 && std::string_view("\\.+*?()|[]{}^$").find(static_cast<char>(r)) !=
                         std::string_view::npos;
}

void WriteRune(std::string& b, char32_t r, bool in_class) {
  if (r >= 0x20 && r < 0x7F) {
    bool esc = in_class ? (r == '\\' || r == ']' || r == '[' || r == '^' || r == '-') : IsMeta(r);
    if (esc) b.push_back('\\');
    b.push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\t':
      b += "\\t";
      return;
    case '\n':
      b += "\\n";
      return;
    case '\f':
      b += "\\f";
      return;
    case '\r':
      b += "\\r";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    b += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
  } else {
    b += fmt::format("\\x{{{:X}}}", static_cast<unsigned>(r));
  }
}

void WriteRegexp(std::string& b, const Regexp& re) {
  switch (re.op) {
    case Op::kNoMatch:
      b += "[^\\x00-\\x{10FFFF}]";
      break;
    case Op::kEmptyMatch:
      b += "(?:)";
      break;
    case Op::kLiteral:
      if (re.flags & kFoldCase) b += "(?i:";
      for (char32_t r : re.rune) WriteRune(b, r, false);
      if (re.flags & kFoldCase) b += ")";
      break;
    case Op::kCharClass: {
      if (re.rune.empty()) {
        b += "[^\\x00-\\x{10FFFF}]";
        break;
      }
      b += "[";
      const RuneVec* cls = &re.rune;
      RuneVec neg;
      if (re.rune[0] == 0 && re.rune.back() == kMaxRune && re.rune.size() > 2) {
        // Print the complement when it is shorter.
        neg = NegateClass(re.rune);
        cls = &neg;
        b += "^";
      }
      for (size_t i = 0; i + 1 < cls->size(); i += 2) {
        char32_t lo = (*cls)[i], hi = (*cls)[i + 1];
        WriteRune(b, lo, true);
        if (lo != hi) {
          b += "-";
          WriteRune(b, hi, true);
        }
      }
      b += "]";
      break;
    }
    case Op::kAnyCharNotNL:
      b += "(?-s:.)";
      break;
    case Op::kAnyChar:
      b += "(?s:.)";
      break;
    case Op::kBeginLine:
      b += "(?m:^)";
      break;
    case Op::kEndLine:
      b += "(?m:$)";
      break;
    case Op::kBeginText:
      b += "\\A";
      break;
    case Op::kEndText:
      b += (re.flags & kWasDollar) ? "(?-m:$)" : "\\z";
      break;
    case Op::kWordBoundary:
      b += "\\b";
      break;
    case Op::kNoWordBoundary:
      b += "\\B";
      break;
    case Op::kCapture:
      if (!re.name.empty()) {
        b += "(?P<" + re.name + ">";
      } else {
        b += "(";
      }
      if (re.sub[0]->op != Op::kEmptyMatch) WriteRegexp(b, *re.sub[0]);
      b += ")";
      break;
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
    case Op::kRepeat: {
      const Regexp& sub = *re.sub[0];
      bool wrap = sub.op > Op::kCapture || (sub.op == Op::kLiteral && sub.rune.size() > 1 &&
                                             !(sub.flags & kFoldCase)) ||
                  sub.op == Op::kEmptyMatch;
      if (wrap) b += "(?:";
      WriteRegexp(b, sub);
      if (wrap) b += ")";
      switch (re.op) {
        case Op::kStar:
          b += "*";
          break;
        case Op::kPlus:
          b += "+";
          break;
        case Op::kQuest:
          b += "?";
          break;
        default:
          b += fmt::format("{{{}", re.min);
          if (re.max != re.min) {
            b += ",";
            if (re.max >= 0) b += fmt::format("{}", re.max);
          }
          b += "}";
      }
      if (re.flags & kNonGreedy) b += "?";
      break;
    }
    case Op::kConcat:
      for (const auto& s : re.sub) {
        if (s->op == Op::kAlternate) {
          b += "(?:";
          WriteRegexp(b, *s);
          b += ")";
        } else {
          WriteRegexp(b, *s);
        }
      }
      break;
    case Op::kAlternate:
      for (size_t i = 0; i < re.sub.size(); ++i) {
        if (i > 0) b += "|";
        WriteRegexp(b, *re.sub[i]);
      }
      break;
  }
}

// ---- simplification ----

Ptr Simplify1(Op op, Flags flags, Ptr sub) {
  // Repeating the empty string still matches it once.
  if (sub->op == Op::kEmptyMatch) return sub;
  // The operators are idempotent when the greediness matches.
  if (op == sub->op && (flags & kNonGreedy) == (sub->flags & kNonGreedy)) return sub;
  auto re = std::make_unique<Regexp>();
  re->op = op;
  re->flags = flags;
  re->sub.push_back(std::move(sub));
  return re;
}

Ptr NewNode(Op op) {
  auto re = std::make_unique<Regexp>();
  re->op = op;
  return re;
}

}  // namespace

Result<std::unique_ptr<Regexp>> Parse(std::string_view pattern, Flags flags) {
  if (flags & kLiteral) {
    auto st = CheckUTF8(pattern);
    if (!st) return st.error();
    auto re = std::make_unique<Regexp>();
    re->op = Op::kLiteral;
    re->flags = flags;
    for (size_t i = 0; i < pattern.size();) {
      auto d = unicode::DecodeRune(pattern, i);
      re->rune.push_back(d.rune);
      i += static_cast<size_t>(d.width);
    }
    if (re->rune.empty()) re->op = Op::kEmptyMatch;
    return re;
  }
  Parser p(flags, pattern);
  return p.Run();
}

std::string Regexp::String() const {
  std::string b;
  WriteRegexp(b, *this);
  return b;
}

int Regexp::MaxCap() const {
  int m = op == Op::kCapture ? cap : 0;
  for (const auto& s : sub) m = std::max(m, s->MaxCap());
  return m;
}

namespace {
void CollectNames(const Regexp& re, std::vector<std::string>& names) {
  if (re.op == Op::kCapture && static_cast<size_t>(re.cap) < names.size()) names[re.cap] = re.name;
  for (const auto& s : re.sub) CollectNames(*s, names);
}
}  // namespace

std::vector<std::string> Regexp::CapNames() const {
  std::vector<std::string> names(static_cast<size_t>(MaxCap()) + 1);
  CollectNames(*this, names);
  return names;
}

std::unique_ptr<Regexp> Regexp::Clone() const {
  auto re = std::make_unique<Regexp>();
  re->op = op;
  re->flags = flags;
  re->rune = rune;
  re->min = min;
  re->max = max;
  re->cap = cap;
  re->name = name;
  for (const auto& s : sub) re->sub.push_back(s->Clone());
  return re;
}

bool Regexp::Equal(const Regexp& o) const {
  if (op != o.op || flags != o.flags || rune != o.rune || min != o.min || max != o.max ||
      cap != o.cap || name != o.name || sub.size() != o.sub.size()) {
    return false;
  }
  for (size_t i = 0; i < sub.size(); ++i) {
    if (!sub[i]->Equal(*o.sub[i])) return false;
  }
  return true;
}

std::unique_ptr<Regexp> Simplify(const Regexp& re) {
  switch (re.op) {
    case Op::kCapture:
    case Op::kConcat:
    case Op::kAlternate: {
      auto n = std::make_unique<Regexp>();
      n->op = re.op;
      n->flags = re.flags;
      n->cap = re.cap;
      n->name = re.name;
      for (const auto& s : re.sub) n->sub.push_back(Simplify(*s));
      return n;
    }
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
      return Simplify1(re.op, re.flags, Simplify(*re.sub[0]));
    case Op::kRepeat: {
      if (re.min == 0 && re.max == 0) return NewNode(Op::kEmptyMatch);
      Ptr sub = Simplify(*re.sub[0]);
      if (re.max == -1) {
        if (re.min == 0) return Simplify1(Op::kStar, re.flags, std::move(sub));
        if (re.min == 1) return Simplify1(Op::kPlus, re.flags, std::move(sub));
        // x{4,} is xxxx+.
        auto n = NewNode(Op::kConcat);
        for (int i = 0; i < re.min - 1; ++i) n->sub.push_back(sub->Clone());
        n->sub.push_back(Simplify1(Op::kPlus, re.flags, std::move(sub)));
        return n;
      }
      if (re.min == 1 && re.max == 1) return sub;
      // x{2,5} is xx(x(x(x)?)?)?: nesting the optional copies keeps the
      // machine's work small.
      Ptr prefix;
      if (re.min > 0) {
        prefix = NewNode(Op::kConcat);
        for (int i = 0; i < re.min; ++i) prefix->sub.push_back(sub->Clone());
      }
      if (re.max > re.min) {
        Ptr suffix = Simplify1(Op::kQuest, re.flags, sub->Clone());
        for (int i = re.min + 1; i < re.max; ++i) {
          auto cat = NewNode(Op::kConcat);
          cat->sub.push_back(sub->Clone());
          cat->sub.push_back(std::move(suffix));
          suffix = Simplify1(Op::kQuest, re.flags, std::move(cat));
        }
        if (!prefix) return suffix;
        prefix->sub.push_back(std::move(suffix));
      }
      if (prefix) return prefix;
      return NewNode(Op::kNoMatch);
    }
    default:
      return re.Clone();
  }
}

}  // namespace wispen::regex::syntax
