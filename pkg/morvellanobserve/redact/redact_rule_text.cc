// The tests of the text around a match that the rules make: separators
// after a label or a flag, authorization schemes, code references, escaped
// line breaks, and values that are already redacted or must be kept.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && detail::isRuleBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !detail::isRuleBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool isTokenByte(uint8_t c) { return IsAlnum(static_cast<char>(c)) || c == '_' || c == '-'; }
bool isLabelByte(uint8_t c) { return isTokenByte(c) || c == '.'; }
bool isSchemeByte(uint8_t c) { return isLabelByte(c) || c == '+'; }

std::pair<std::string_view, bool> skipLabelSeparator(std::string_view rest, bool arrow) {
  // Read by index over the bytes: this test runs for every needle hit and
  // every rule whose needles it holds.
  const char* p = rest.data();
  const size_t n = rest.size();
  size_t i = 0;
  if (n > 0 && p[0] == '\\') {
    if (n < 2 || !detail::isRuleQuote(p[1])) return {rest, false};
    i = 2;
  } else if (n > 0 && detail::isRuleQuote(p[0])) {
    i = 1;
  }
  while (i < n && detail::isRuleBlank(p[i])) ++i;
  // The longest assignment operator that opens the rest (":::=", "::=",
  // ":=", "=>" only with `arrow`, "?=", "+="), else a lone ':' or '='.
  auto at = [&](size_t k) { return i + k < n ? p[i + k] : '\0'; };
  size_t len = 0;
  switch (at(0)) {
    case ':':
      if (at(1) == ':' && at(2) == ':' && at(3) == '=') {
        len = 4;
      } else if (at(1) == ':' && at(2) == '=') {
        len = 3;
      } else if (at(1) == '=') {
        len = 2;
      } else {
        len = 1;
      }
      break;
    case '=':
      len = arrow && at(1) == '>' ? 2 : 1;
      break;
    case '?':
    case '+':
      if (at(1) == '=') len = 2;
      break;
    default:
      break;
  }
  if (len == 0) return {rest.substr(i), false};
  i += len;
  while (i < n && detail::isRuleBlank(p[i])) ++i;
  return {rest.substr(i), true};
}

std::pair<std::string_view, bool> skipFlagSeparator(std::string_view rest) {
  if (!rest.empty() && rest[0] == '=') return {rest.substr(1), true};
  std::string_view t = detail::trimLeftRuleBlanks(rest);
  return {t, t.size() < rest.size()};
}

int flagStart(std::string_view text) {
  size_t i = text.size();
  while (i > 0) {
    char c = text[i - 1];
    if (!IsAlnum(c) && c != '_' && c != '-') break;
    --i;
  }
  if (i == text.size() || text[i] != '-') return -1;
  return static_cast<int>(i);
}

bool startsFlag(std::string_view before) {
  int s = flagStart(before);
  return s >= 0 && (s == 0 || detail::isRuleBlank(before[static_cast<size_t>(s) - 1]));
}

bool isAuthSchemeName(std::string_view text) {
  return EqualFold(text, "bearer") || EqualFold(text, "basic") || EqualFold(text, "token") ||
         EqualFold(text, "digest");
}

bool isAuthScheme(std::string_view text) {
  // The blank-separated fields of the text, as Fields gives them, read up
  // to a third without building the list: this runs for every value.
  std::string_view f[2];
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && detail::isRuleBlank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !detail::isRuleBlank(text[j])) ++j;
    if (j > i) {
      if (count == 2) return false;
      f[count++] = text.substr(i, j - i);
    }
    i = j;
  }
  if (count == 0) return false;
  if (count == 2 && f[1] != "[REDACTED]") return false;
  return isAuthSchemeName(f[0]);
}

bool isRedactedJWTPrefix(std::string_view text) { return text == "eyJ"; }
bool isRedactedValue(std::string_view text) { return text == "[REDACTED]"; }

bool isLiteralOrAuthScheme(std::string_view text) {
  return text == "null" || text == "true" || text == "false" || isAuthScheme(text);
}

namespace {

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentByte(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Objects whose members are settings or the environment, not literals.
bool IsReferenceRoot(std::string_view s) {
  for (std::string_view r :
       {"process", "os",     "env",      "ENV",  "environ", "Deno",      "Bun",  "System",
        "import",  "config", "settings", "cfg",  "conf",    "options",   "opts", "args",
        "params",  "props",  "self",     "this", "window",  "globalThis"}) {
    if (s == r) return true;
  }
  return false;
}

// Trailing statement punctuation after a reference ("x.y;", "f());").
std::string_view TrimStatementEnd(std::string_view v) {
  while (!v.empty() && (v.back() == ';' || v.back() == ')')) v.remove_suffix(1);
  return v;
}

}  // namespace

bool markEscapedBreaks(std::string& text) {
  // Two single-byte searches: find_first_of would search the set once per byte.
  if (text.find(kEscapedNewlineMark) != std::string::npos ||
      text.find(kEscapedReturnMark) != std::string::npos) {
    return false;
  }
  bool any = false;
  for (size_t i = text.find('\\'); i != std::string::npos; i = text.find('\\', i)) {
    size_t run = i;
    while (run < text.size() && text[run] == '\\') ++run;
    // An odd run of backslashes escapes the byte after it.
    if ((run - i) % 2 == 1 && run < text.size() && (text[run] == 'n' || text[run] == 'r')) {
      text[run] = text[run] == 'n' ? kEscapedNewlineMark : kEscapedReturnMark;
      any = true;
    }
    i = run;
  }
  return any;
}

void unmarkEscapedBreaks(std::string& text) {
  for (char& c : text) {
    if (c == kEscapedNewlineMark) {
      c = 'n';
    } else if (c == kEscapedReturnMark) {
      c = 'r';
    }
  }
}

bool isCodeReference(std::string_view v) {
  if (v.size() >= 3 && v.front() == '<') {
    std::string_view inner = TrimStatementEnd(v);
    if (inner.size() < 3 || inner.back() != '>') return false;
    inner = inner.substr(1, inner.size() - 2);
    return inner.find_first_of("<> \t") == std::string_view::npos;
  }
  // An identifier path: segments joined by ".", "::" or "->".
  size_t i = 0;
  int segments = 0;
  bool digits = false;
  std::string_view first;
  for (;;) {
    if (i >= v.size() || !IsIdentStart(v[i])) return false;
    size_t s = i++;
    while (i < v.size() && IsIdentByte(v[i]) && v[i] != '$') digits |= IsDigit(v[i++]);
    if (segments++ == 0) first = v.substr(s, i - s);
    if (v.substr(i).starts_with("::") || v.substr(i).starts_with("->")) {
      i += 2;
    } else if (i < v.size() && v[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  std::string_view rest = v.substr(i);
  if (!rest.empty() && (rest[0] == '(' || rest[0] == '[')) {
    // A call or an index: its argument starts past the value (a quoted
    // argument) or closes at the value's end.
    char close = rest[0] == '(' ? ')' : ']';
    if (rest.size() == 1) return true;
    std::string_view body = TrimStatementEnd(rest);
    if (close == ')') return rest.find(')') != std::string_view::npos && body.size() < rest.size();
    return !body.empty() && body.back() == ']';
  }
  if (!TrimStatementEnd(rest).empty() || segments < 2) return false;
  // A member path: one of a settings object, or of identifiers that hold no
  // digit (a literal with dots and digits is more likely a secret).
  return IsReferenceRoot(first) || !digits;
}

bool isAuthSchemeOrReference(std::string_view text) {
  return isAuthScheme(text) || isCodeReference(text);
}

bool isLiteralOrReference(std::string_view text) {
  return isLiteralOrAuthScheme(text) || isCodeReference(text);
}

bool keepAuthorizationValue(std::string_view text) {
  auto f = Fields(text);
  if (f.empty()) return false;
  if (isAuthSchemeName(f[0])) return true;
  if (f.size() == 1 || text.find(',') != std::string_view::npos) return false;
  std::string_view second = f[1];
  if (second[0] == '#') return true;
  if (second.size() == 2 && second[0] == '-' && second[1] != '-') return true;
  if (IsSecretFlag(second.substr(0, second.find('=')))) return true;
  size_t op = second.find_first_of(":=");
  if (op != std::string_view::npos && op > 0) return labelEndsAt(second.substr(0, op + 1));
  return false;
}

bool bareAssignmentMayStart(std::string_view t, size_t s) {
  // The parameter form opens with '?' or '&'. In the label form the label
  // is a run of label bytes and the operator follows it at once: no label
  // byte can open the operator (blanks, then one of ":::=", "::=", ":=",
  // "?=", "+=", ":", "="), so the label ends where the run does. After the
  // operator come blanks and a run of ":=>?+", which the value must take
  // whole, and then the value's first byte: not a quote, comma, blank or
  // backslash, or a backslash before a byte other than a quote, 'n', 'r'
  // and the two escaped-break marks. Only ASCII label runs are judged (case
  // folding lets two larger letters stand for 's' and 'k').
  const size_t n = t.size();
  if (s >= n || t[s] == '?' || t[s] == '&') return true;
  size_t r = s;
  while (r < n && isLabelByte(static_cast<uint8_t>(t[r]))) ++r;
  if (r >= n || static_cast<uint8_t>(t[r]) >= 0x80) return true;
  size_t i = r;
  while (i < n && detail::isRuleBlank(t[i])) ++i;
  if (i >= n) return true;
  auto in = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  for (std::string_view op : {":::=", "::=", ":=", "?=", "+=", ":", "="}) {
    if (t.compare(i, op.size(), op) != 0) {
      // An operator cut by the end of the text might be whole in a longer one.
      if (n - i < op.size() && op.starts_with(t.substr(i))) return true;
      continue;
    }
    size_t k = i + op.size();
    while (k < n && detail::isRuleBlank(t[k])) ++k;
    while (k < n && in(t[k], ":=>?+")) ++k;
    if (k >= n) return true;
    if (t[k] == '\\') {
      if (k + 1 >= n) return true;
      if (!in(t[k + 1], std::string_view("\"'`nr\x01\x02", 7))) return true;
      continue;
    }
    if (!in(t[k], "\"'`,") && !detail::isRuleBlank(t[k])) return true;
  }
  return false;
}

}  // namespace wispen::morvellanobserve
