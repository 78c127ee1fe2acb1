#include "lib/yamlnode/yamlnode.h"

#include <fmt/core.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>

namespace wispen::yamlnode {

namespace {

constexpr int kMaxDepth = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }

std::string NormalizeTag(std::string tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.starts_with("!<") && tag.ends_with(">")) tag = tag.substr(2, tag.size() - 3);
  if (tag.starts_with(kLong)) return "!!" + tag.substr(kLong.size());
  return tag;
}

void AppendComment(std::string& to, std::string_view text) {
  if (!to.empty()) to += "\n";
  to += text;
}

}  // namespace

std::string ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  if (s == "<<") return "!!merge";
  static const std::regex kInt("[-+]?([0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  const std::string text(s);
  if (std::regex_match(text, kInt)) return "!!int";
  if (std::regex_match(text, kFloat)) return "!!float";
  return "!!str";
}

NodePtr NewString(std::string_view value) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kScalar;
  n->tag = "!!str";
  n->value = std::string(value);
  return n;
}

NodePtr NewInt(long long value) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kScalar;
  n->tag = "!!int";
  n->value = std::to_string(value);
  return n;
}

NodePtr NewMapping() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kMapping;
  n->tag = "!!map";
  return n;
}

NodePtr NewSequence() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSequence;
  n->tag = "!!seq";
  return n;
}

NodePtr CopyNode(const Node& node) {
  auto n = std::make_shared<Node>(node);
  for (NodePtr& child : n->content) {
    if (child) child = CopyNode(*child);
  }
  return n;
}

Node* MappingValue(const Node& mapping, std::string_view key) {
  if (mapping.kind != Kind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < mapping.content.size(); i += 2) {
    const Node& k = *mapping.content[i];
    if (k.kind == Kind::kScalar && k.tag != "!!merge" && k.value == key) {
      return mapping.content[i + 1].get();
    }
  }
  return nullptr;
}

// ---- reader ----

struct Decoder::Impl {
  struct Pending {
    int column;
    std::string text;
    bool blank_before;
  };

  std::string text;
  size_t pos = 0;
  int line = 1;
  size_t line_start = 0;
  bool done = false;
  std::vector<Pending> pending;
  // Set when a block scalar that drops its trailing empty lines read some:
  // they separate it from what follows, so the next comment has a blank
  // line before it.
  bool blank_after_scalar = false;
  std::map<std::string, Node*> anchors;
  int depth = 0;

  explicit Impl(std::string_view t) : text(t) {}

  char At(size_t p) const { return p < text.size() ? text[p] : '\0'; }
  char Cur() const { return At(pos); }
  bool Eof() const { return pos >= text.size(); }
  int Column() const { return static_cast<int>(pos - line_start); }
  bool AtEol() const { return Eof() || IsBreak(Cur()); }

  Error Fail(std::string_view message) const {
    return errors::Errorf("yaml: line {}: {}", line, message);
  }

  void Advance() {
    if (Eof()) return;
    char c = text[pos++];
    if (c == '\r' && Cur() == '\n') ++pos;
    if (IsBreak(c)) {
      ++line;
      line_start = pos;
    }
  }

  void SkipInline() {
    while (!Eof() && IsBlank(Cur())) ++pos;
  }

  // A "---" or "..." line start at the current position (column 0).
  bool AtDocumentMarker() const {
    if (Column() != 0) return false;
    if (text.compare(pos, 3, "---") != 0 && text.compare(pos, 3, "...") != 0) return false;
    char c = At(pos + 3);
    return c == '\0' || IsBlank(c) || IsBreak(c);
  }

  // Reads a comment at '#' to the end of the line.
  std::string ReadComment() {
    size_t start = pos;
    while (!AtEol()) ++pos;
    std::string c = text.substr(start, pos - start);
    while (!c.empty() && IsBlank(c.back())) c.pop_back();
    return c;
  }

  // Whether a comment on the rest of a node's last line is its line comment:
  // a block collection or block scalar ends at a line start, so a comment
  // after it is on a line of its own.
  static bool TakesLineComment(const Node& n) {
    if ((n.style & (kLiteral | kFolded)) != 0) return false;
    return n.kind == Kind::kScalar || n.kind == Kind::kAlias || (n.style & kFlow) != 0;
  }

  // Skips blanks, line breaks and comments. A comment before the first line
  // break goes to `line_owner` (when given) as its line comment; the others
  // are kept as pending comments for the next node.
  void SkipSeparation(Node* line_owner) {
    bool crossed = false;
    bool blank_line = blank_after_scalar;
    blank_after_scalar = false;
    bool line_has_content = true;
    while (!Eof()) {
      char c = Cur();
      if (IsBlank(c)) {
        ++pos;
      } else if (IsBreak(c)) {
        if (!line_has_content && crossed) blank_line = true;
        Advance();
        crossed = true;
        line_has_content = false;
      } else if (c == '#' && (pos == line_start || IsBlank(At(pos - 1)) || IsBreak(At(pos - 1)))) {
        int col = Column();
        std::string comment = ReadComment();
        if (!crossed && line_owner != nullptr && line_has_content) {
          AppendComment(line_owner->line_comment, comment);
        } else {
          pending.push_back({col, std::move(comment), blank_line});
          blank_line = false;
        }
        line_has_content = true;
      } else {
        break;
      }
    }
  }

  // Pending comments as a head comment (blank lines between groups kept).
  std::string TakeHead() {
    std::string out;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0 && pending[i].blank_before) out += "\n";
      AppendComment(out, pending[i].text);
    }
    pending.clear();
    return out;
  }

  // Leading pending comments at `column` or deeper; with `to_blank`, only
  // those before the first blank line.
  std::string TakeFoot(int column, bool to_blank) {
    std::string out;
    size_t n = 0;
    while (n < pending.size() && pending[n].column >= column &&
           !(to_blank && pending[n].blank_before)) {
      AppendComment(out, pending[n].text);
      ++n;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
    return out;
  }

  // ---- properties ----

  struct Props {
    std::string anchor;
    std::string tag;
    bool any = false;
  };

  std::string ReadName() {
    size_t start = pos;
    while (!Eof() && !IsBlank(Cur()) && !IsBreak(Cur()) && Cur() != ',' && Cur() != '[' &&
           Cur() != ']' && Cur() != '{' && Cur() != '}') {
      ++pos;
    }
    return text.substr(start, pos - start);
  }

  Result<Props> ReadProps() {
    Props p;
    for (;;) {
      if (Cur() == '&') {
        ++pos;
        p.anchor = ReadName();
        if (p.anchor.empty()) return Fail("did not find expected alphabetic or numeric character");
        p.any = true;
      } else if (Cur() == '!') {
        size_t start = pos;
        if (At(pos + 1) == '<') {
          // A verbatim tag ends at its '>': without one the tag is not
          // read (it would render as a different tag than it was written).
          while (!AtEol() && Cur() != '>') ++pos;
          if (Cur() != '>') return Fail("did not find the expected '>'");
          if (pos == start + 2) return Fail("did not find expected tag URI");
          ++pos;
        } else {
          // '>' is no tag character, and a tag holding one could not be
          // written back in either form.
          while (!Eof() && !IsBlank(Cur()) && !IsBreak(Cur())) {
            if (Cur() == '>') return Fail("found a character that cannot be in a tag: '>'");
            ++pos;
          }
        }
        p.tag = NormalizeTag(text.substr(start, pos - start));
        p.any = true;
      } else {
        break;
      }
      SkipInline();
    }
    return p;
  }

  NodePtr NewNode(Kind kind, int at_line, int at_column) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = at_line;
    n->column = at_column + 1;
    return n;
  }

  Status Apply(Node& n, const Props& p) {
    if (!p.anchor.empty()) {
      n.anchor = p.anchor;
      anchors[p.anchor] = &n;
    }
    if (!p.tag.empty()) n.tag = p.tag;
    return {};
  }

  void ResolveScalarTag(Node& n) {
    if (!n.tag.empty() && n.tag != "!") return;
    n.tag = (n.style & (kDoubleQuoted | kSingleQuoted | kLiteral | kFolded)) != 0 || n.tag == "!"
                ? "!!str"
                : ResolvePlain(n.value);
  }

  // ---- implicit key detection ----

  // Where a quoted scalar starting at `p` ends on its line, or npos.
  size_t QuotedEnd(size_t p) const {
    char q = At(p);
    size_t i = p + 1;
    while (i < text.size() && !IsBreak(text[i])) {
      if (q == '\'' && text[i] == '\'') {
        if (At(i + 1) == '\'') {
          i += 2;
          continue;
        }
        return i + 1;
      }
      if (q == '"' && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (q == '"' && text[i] == '"') return i + 1;
      ++i;
    }
    return std::string::npos;
  }

  bool IsValueIndicator(size_t p, bool flow) const {
    if (At(p) != ':') return false;
    char n = At(p + 1);
    return n == '\0' || IsBlank(n) || IsBreak(n) || (flow && (n == ',' || n == ']' || n == '}'));
  }

  // True when the line from `p` holds an implicit mapping key.
  bool LineHasKey(size_t p) const {
    // Skip properties.
    while (At(p) == '&' || At(p) == '!') {
      while (p < text.size() && !IsBlank(text[p]) && !IsBreak(text[p])) ++p;
      while (p < text.size() && IsBlank(text[p])) ++p;
    }
    char c = At(p);
    if (c == '"' || c == '\'') {
      size_t e = QuotedEnd(p);
      if (e == std::string::npos) return false;
      while (e < text.size() && IsBlank(text[e])) ++e;
      return IsValueIndicator(e, false);
    }
    if (c == '[' || c == '{' || c == '#' || c == '\0' || IsBreak(c)) return false;
    if (c == '*') {
      while (p < text.size() && !IsBlank(text[p]) && !IsBreak(text[p])) ++p;
      while (p < text.size() && IsBlank(text[p])) ++p;
      return IsValueIndicator(p, false);
    }
    for (size_t i = p; i < text.size() && !IsBreak(text[i]); ++i) {
      if (text[i] == '#' && i > p && IsBlank(text[i - 1])) return false;
      if (IsValueIndicator(i, false)) return true;
    }
    return false;
  }

  // ---- scalars ----

  Result<std::string> ReadDoubleQuoted() {
    ++pos;  // opening quote
    std::string out;
    std::string pending_space;
    for (;;) {
      if (Eof()) return Fail("found unexpected end of stream while scanning a quoted scalar");
      char c = Cur();
      if (c == '"') {
        ++pos;
        out += pending_space;
        return out;
      }
      if (IsBreak(c)) {
        // Trailing blanks before a break are dropped; a single break folds
        // to a space, more breaks give line feeds.
        while (!out.empty() && IsBlank(out.back())) out.pop_back();
        int breaks = 0;
        while (!Eof() && (IsBreak(Cur()) || IsBlank(Cur()))) {
          if (IsBreak(Cur())) ++breaks;
          Advance();
          if (AtDocumentMarker()) return Fail("found unexpected document indicator");
        }
        out += breaks == 1 ? std::string(" ") : std::string(static_cast<size_t>(breaks - 1), '\n');
        continue;
      }
      if (c == '\\') {
        char e = At(pos + 1);
        pos += 2;
        switch (e) {
          case '0': out += '\0'; break;
          case 'a': out += '\a'; break;
          case 'b': out += '\b'; break;
          case 't': case '\t': out += '\t'; break;
          case 'n': out += '\n'; break;
          case 'v': out += '\v'; break;
          case 'f': out += '\f'; break;
          case 'r': out += '\r'; break;
          case 'e': out += '\x1b'; break;
          case ' ': out += ' '; break;
          case '"': out += '"'; break;
          case '/': out += '/'; break;
          case '\\': out += '\\'; break;
          case 'N': out += "\xc2\x85"; break;
          case '_': out += "\xc2\xa0"; break;
          case 'L': out += "\xe2\x80\xa8"; break;
          case 'P': out += "\xe2\x80\xa9"; break;
          case 'x': case 'u': case 'U': {
            size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            uint32_t cp = 0;
            for (size_t i = 0; i < len; ++i) {
              char h = At(pos + i);
              int d = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
              if (d < 0) return Fail("did not find expected hexdecimal number");
              cp = cp * 16 + static_cast<uint32_t>(d);
            }
            pos += len;
            if (cp < 0x80) {
              out += static_cast<char>(cp);
            } else if (cp < 0x800) {
              out += static_cast<char>(0xc0 | (cp >> 6));
              out += static_cast<char>(0x80 | (cp & 0x3f));
            } else if (cp < 0x10000) {
              out += static_cast<char>(0xe0 | (cp >> 12));
              out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
              out += static_cast<char>(0x80 | (cp & 0x3f));
            } else {
              out += static_cast<char>(0xf0 | (cp >> 18));
              out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
              out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
              out += static_cast<char>(0x80 | (cp & 0x3f));
            }
            break;
          }
          case '\n': case '\r':
            --pos;
            Advance();
            SkipInline();
            break;
          default:
            return Fail("found unknown escape character while parsing a quoted scalar");
        }
        continue;
      }
      out += c;
      ++pos;
    }
  }

  Result<std::string> ReadSingleQuoted() {
    ++pos;
    std::string out;
    for (;;) {
      if (Eof()) return Fail("found unexpected end of stream while scanning a quoted scalar");
      char c = Cur();
      if (c == '\'') {
        if (At(pos + 1) == '\'') {
          out += '\'';
          pos += 2;
          continue;
        }
        ++pos;
        return out;
      }
      if (IsBreak(c)) {
        while (!out.empty() && IsBlank(out.back())) out.pop_back();
        int breaks = 0;
        while (!Eof() && (IsBreak(Cur()) || IsBlank(Cur()))) {
          if (IsBreak(Cur())) ++breaks;
          Advance();
          if (AtDocumentMarker()) return Fail("found unexpected document indicator");
        }
        out += breaks == 1 ? std::string(" ") : std::string(static_cast<size_t>(breaks - 1), '\n');
        continue;
      }
      out += c;
      ++pos;
    }
  }

  // One line of a plain scalar from the current position; stops before
  // ": ", " #", the end of the line and, in flow context, flow indicators.
  std::string ReadPlainLine(bool flow) {
    size_t start = pos;
    while (!AtEol()) {
      char c = Cur();
      if (c == '#' && pos > start && IsBlank(At(pos - 1))) break;
      if (IsValueIndicator(pos, flow)) break;
      if (flow && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) break;
      ++pos;
    }
    std::string s = text.substr(start, pos - start);
    while (!s.empty() && IsBlank(s.back())) s.pop_back();
    // Leave the position right after the text so a line comment is seen.
    pos = start + s.size();
    return s;
  }

  // A plain scalar in block context; continuation lines must be indented
  // deeper than `parent_indent`.
  std::string ReadPlainBlock(int parent_indent, bool allow_multiline) {
    std::string out = ReadPlainLine(false);
    if (!allow_multiline) return out;
    for (;;) {
      size_t save_pos = pos, save_ls = line_start;
      int save_line = line;
      SkipInline();
      if (!AtEol()) break;  // something else follows on this line
      int breaks = 0;
      while (!Eof()) {
        if (IsBreak(Cur())) {
          ++breaks;
          Advance();
        } else if (IsBlank(Cur())) {
          ++pos;
        } else {
          break;
        }
      }
      bool continues = !Eof() && Column() > parent_indent && Cur() != '#' && !AtDocumentMarker() &&
                       !IsValueIndicatorLine();
      if (!continues) {
        pos = save_pos;
        line_start = save_ls;
        line = save_line;
        break;
      }
      out += breaks == 1 ? std::string(" ") : std::string(static_cast<size_t>(breaks - 1), '\n');
      out += ReadPlainLine(false);
    }
    return out;
  }

  // A continuation line that would start a key or an item ends a plain scalar.
  bool IsValueIndicatorLine() const {
    if (Cur() == '-' && (IsBlank(At(pos + 1)) || IsBreak(At(pos + 1)) || At(pos + 1) == '\0')) {
      return true;
    }
    return LineHasKey(pos);
  }

  // `comment`: the header's comment, if any.
  Result<std::string> ReadBlockScalar(int parent_indent, unsigned& style, std::string& comment) {
    style = Cur() == '|' ? kLiteral : kFolded;
    ++pos;
    char chomp = ' ';
    int explicit_indent = 0;
    for (int i = 0; i < 2; ++i) {
      if (Cur() == '+' || Cur() == '-') {
        chomp = Cur();
        ++pos;
      } else if (Cur() >= '1' && Cur() <= '9') {
        explicit_indent = Cur() - '0';
        ++pos;
      }
    }
    SkipInline();
    if (Cur() == '#') comment = ReadComment();
    if (!AtEol()) return Fail("did not find expected comment or line break");
    if (!Eof()) Advance();
    const int base = parent_indent < 0 ? 0 : parent_indent;
    int indent = explicit_indent > 0 ? (parent_indent < 0 ? 0 : parent_indent) + explicit_indent : 0;
    if (indent == 0) {
      // The first non-empty line sets the indentation.
      size_t p = pos;
      int best = 0;
      while (p < text.size()) {
        size_t ls = p;
        while (p < text.size() && text[p] == ' ') ++p;
        if (p < text.size() && !IsBreak(text[p])) {
          best = static_cast<int>(p - ls);
          break;
        }
        best = std::max(best, static_cast<int>(p - ls));
        while (p < text.size() && IsBreak(text[p])) {
          if (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ++p;
          ++p;
          break;
        }
      }
      indent = std::max(best, base + 1);
      if (parent_indent < 0) indent = std::max(best, 0);
    }
    std::vector<std::string> lines;
    for (;;) {
      if (Eof()) break;
      size_t ls = pos;
      int spaces = 0;
      while (At(pos) == ' ' && spaces < indent) {
        ++pos;
        ++spaces;
      }
      if (AtEol()) {
        lines.emplace_back();
        if (Eof()) break;
        Advance();
        continue;
      }
      if (spaces < indent || (Column() == 0 && AtDocumentMarker())) {
        pos = ls;
        break;
      }
      size_t start = pos;
      while (!AtEol()) ++pos;
      lines.push_back(text.substr(start, pos - start));
      if (Eof()) {
        lines.back() += '\x01';  // marks a last line without a break
        break;
      }
      Advance();
    }
    bool last_unterminated = !lines.empty() && !lines.back().empty() && lines.back().back() == '\x01';
    if (last_unterminated) lines.back().pop_back();
    // Trailing empty lines.
    size_t content_end = lines.size();
    while (content_end > 0 && lines[content_end - 1].empty()) --content_end;
    std::string out;
    if (style == kLiteral) {
      for (size_t i = 0; i < content_end; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
      }
    } else {
      // Folding: a break between two plain lines becomes a space, each empty
      // line a line feed, and breaks next to more-indented lines stay.
      bool have = false, last_more = false;
      size_t empties = 0;
      for (size_t i = 0; i < content_end; ++i) {
        const std::string& l = lines[i];
        if (l.empty()) {
          ++empties;
          continue;
        }
        const bool more = l[0] == ' ' || l[0] == '\t';
        if (!have) {
          out += std::string(empties, '\n');
        } else if (empties == 0) {
          out += (last_more || more) ? '\n' : ' ';
        } else {
          out += std::string(empties + ((last_more || more) ? 1 : 0), '\n');
        }
        empties = 0;
        out += l;
        have = true;
        last_more = more;
      }
    }
    size_t trailing = lines.size() - content_end;
    bool has_content = content_end > 0;
    blank_after_scalar = chomp != '+' && trailing > 0;
    if (chomp == '-') {
      // nothing
    } else if (chomp == '+') {
      if (has_content && !(last_unterminated && trailing == 0)) out += '\n';
      out += std::string(trailing, '\n');
    } else if (has_content && !(last_unterminated && trailing == 0)) {
      out += '\n';
    }
    return out;
  }

  // ---- flow collections ----

  Result<NodePtr> ParseFlow() {
    if (++depth > kMaxDepth) return Fail("exceeded max depth");
    auto r = ParseFlowInner();
    --depth;
    return r;
  }

  void SkipFlowSpace() {
    for (;;) {
      while (!Eof() && (IsBlank(Cur()) || IsBreak(Cur()))) Advance();
      if (Cur() == '#') {
        ReadComment();
        continue;
      }
      break;
    }
  }

  Result<NodePtr> ParseFlowNode() {
    SkipFlowSpace();
    int l = line, c = Column();
    auto props = ReadProps();
    if (!props) return props.error();
    SkipFlowSpace();
    NodePtr n;
    char ch = Cur();
    if (ch == '[' || ch == '{') {
      auto f = ParseFlow();
      if (!f) return f;
      n = *f;
    } else if (ch == '*') {
      ++pos;
      n = NewNode(Kind::kAlias, l, c);
      n->value = ReadName();
      auto it = anchors.find(n->value);
      if (it == anchors.end()) return Fail("unknown anchor '" + n->value + "' referenced");
      n->alias = it->second;
      return n;
    } else if (ch == '"' || ch == '\'') {
      n = NewNode(Kind::kScalar, l, c);
      auto s = ch == '"' ? ReadDoubleQuoted() : ReadSingleQuoted();
      if (!s) return s.error();
      n->value = *s;
      n->style = ch == '"' ? kDoubleQuoted : kSingleQuoted;
    } else {
      n = NewNode(Kind::kScalar, l, c);
      std::string s = ReadPlainLine(true);
      // Plain scalars may continue on following lines inside a flow.
      for (;;) {
        size_t sp = pos;
        int sl = line;
        size_t sls = line_start;
        SkipFlowSpace();
        if (line != sl && !Eof() && Cur() != ',' && Cur() != ']' && Cur() != '}' &&
            !IsValueIndicator(pos, true) && !s.empty()) {
          s += " " + ReadPlainLine(true);
          continue;
        }
        pos = sp;
        line = sl;
        line_start = sls;
        break;
      }
      n->value = s;
    }
    if (auto st = Apply(*n, *props); !st) return st.error();
    if (n->kind == Kind::kScalar) ResolveScalarTag(*n);
    return n;
  }

  Result<NodePtr> ParseFlowInner() {
    int l = line, c = Column();
    char open = Cur();
    ++pos;
    NodePtr n = NewNode(open == '[' ? Kind::kSequence : Kind::kMapping, l, c);
    n->style = kFlow;
    n->tag = open == '[' ? "!!seq" : "!!map";
    char close = open == '[' ? ']' : '}';
    for (;;) {
      SkipFlowSpace();
      if (Eof()) return Fail("did not find expected ',' or '" + std::string(1, close) + "'");
      if (Cur() == close) {
        ++pos;
        return n;
      }
      auto item = ParseFlowNode();
      if (!item) return item;
      SkipFlowSpace();
      if (IsValueIndicator(pos, true)) {
        ++pos;
        SkipFlowSpace();
        NodePtr value;
        if (Cur() == ',' || Cur() == close) {
          value = NewNode(Kind::kScalar, line, Column());
          value->tag = "!!null";
        } else {
          auto v = ParseFlowNode();
          if (!v) return v;
          value = *v;
        }
        if (open == '{') {
          n->content.push_back(*item);
          n->content.push_back(value);
        } else {
          NodePtr pair = NewNode(Kind::kMapping, (*item)->line, (*item)->column - 1);
          pair->style = kFlow;
          pair->tag = "!!map";
          pair->content = {*item, value};
          n->content.push_back(pair);
        }
      } else if (open == '{') {
        NodePtr value = NewNode(Kind::kScalar, line, Column());
        value->tag = "!!null";
        n->content.push_back(*item);
        n->content.push_back(value);
      } else {
        n->content.push_back(*item);
      }
      SkipFlowSpace();
      if (Cur() == ',') {
        ++pos;
        continue;
      }
      if (Cur() != close) return Fail("did not find expected ',' or '" + std::string(1, close) + "'");
    }
  }

  // ---- block structure ----

  NodePtr EmptyNode(const Props& p, int l, int c) {
    NodePtr n = NewNode(Kind::kScalar, l, c);
    (void)Apply(*n, p);
    ResolveScalarTag(*n);
    return n;
  }

  // A node in block context. `parent_indent` is the column of the parent
  // key or dash (-1 at the top); `indentless` lets a sequence start at the
  // parent's column (a list under a mapping key). `inline_start` is true
  // when the node may begin on the line of its parent's indicator.
  Result<NodePtr> ParseBlock(int parent_indent, bool indentless, Node* line_owner) {
    if (++depth > kMaxDepth) return Fail("exceeded max depth");
    auto r = ParseBlockInner(parent_indent, indentless, line_owner);
    --depth;
    return r;
  }

  // A comment after properties that end their line is the node's line
  // comment (unless `line_owner` takes it), where the writer puts it.
  Result<NodePtr> ParseBlockInner(int parent_indent, bool indentless, Node* line_owner) {
    Node props_line;
    auto r = ParseBlockProps(parent_indent, indentless, line_owner, props_line);
    if (r && !props_line.line_comment.empty()) {
      AppendComment((*r)->line_comment, props_line.line_comment);
    }
    return r;
  }

  Result<NodePtr> ParseBlockProps(int parent_indent, bool indentless, Node* line_owner,
                                  Node& props_line) {
    int start_line = line, start_col = Column();
    Props props;
    bool same_line = !AtEol() && Cur() != '#';
    if (same_line && (Cur() == '&' || Cur() == '!') && !LineHasKey(pos)) {
      auto p = ReadProps();
      if (!p) return p.error();
      props = *p;
    }
    if (AtEol() || Cur() == '#') {
      SkipSeparation(line_owner == nullptr && props.any ? &props_line : line_owner);
      same_line = false;
    }
    if (Eof() || AtDocumentMarker() ||
        (!same_line && Column() <= parent_indent &&
         !(indentless && Column() == parent_indent && IsDash()))) {
      return EmptyNode(props, start_line, start_col);
    }
    const int col = Column();
    const int l = line;
    char ch = Cur();
    if (IsDash()) {
      auto s = ParseBlockSequence(col, col == parent_indent ? col + 1 : col, parent_indent < 0);
      if (!s) return s;
      if (auto st = Apply(**s, props); !st) return st.error();
      return s;
    }
    if (ch == '?' && (IsBlank(At(pos + 1)) || IsBreak(At(pos + 1)))) {
      return Fail("complex mapping keys are not supported");
    }
    if (LineHasKey(pos)) {
      auto m = ParseBlockMapping(col, parent_indent < 0);
      if (!m) return m;
      if (auto st = Apply(**m, props); !st) return st.error();
      return m;
    }
    if (!props.any && (ch == '&' || ch == '!')) {
      auto p = ReadProps();
      if (!p) return p.error();
      props = *p;
      ch = Cur();
      if (AtEol() || ch == '#') {
        SkipSeparation(line_owner);
        if (Eof() || AtDocumentMarker() || Column() <= parent_indent) {
          return EmptyNode(props, l, col);
        }
        auto inner = ParseBlock(parent_indent, indentless, nullptr);
        if (!inner) return inner;
        if (auto st = Apply(**inner, props); !st) return st.error();
        // The inner scalar resolved its tag before these properties gave it
        // one: a non-specific "!" resolves as on the scalar's own line.
        if ((*inner)->kind == Kind::kScalar && (*inner)->tag == "!") ResolveScalarTag(**inner);
        return inner;
      }
    }
    NodePtr n;
    if (ch == '*') {
      ++pos;
      n = NewNode(Kind::kAlias, l, col);
      n->value = ReadName();
      auto it = anchors.find(n->value);
      if (it == anchors.end()) return Fail("unknown anchor '" + n->value + "' referenced");
      n->alias = it->second;
      return n;
    }
    if (ch == '[' || ch == '{') {
      auto f = ParseFlow();
      if (!f) return f;
      n = *f;
      SkipInline();
      if (IsValueIndicator(pos, false)) return Fail("flow collections as keys are not supported");
    } else if (ch == '|' || ch == '>') {
      n = NewNode(Kind::kScalar, l, col);
      unsigned style = 0;
      std::string comment;
      auto s = ReadBlockScalar(parent_indent, style, comment);
      if (!s) return s.error();
      n->value = *s;
      n->style = style;
      if (!comment.empty()) AppendComment(n->line_comment, comment);
    } else if (ch == '"' || ch == '\'') {
      n = NewNode(Kind::kScalar, l, col);
      auto s = ch == '"' ? ReadDoubleQuoted() : ReadSingleQuoted();
      if (!s) return s.error();
      n->value = *s;
      n->style = ch == '"' ? kDoubleQuoted : kSingleQuoted;
    } else {
      n = NewNode(Kind::kScalar, l, col);
      n->value = ReadPlainBlock(parent_indent, true);
    }
    if (auto st = Apply(*n, props); !st) return st.error();
    if (n->kind == Kind::kScalar) ResolveScalarTag(*n);
    return n;
  }

  bool IsDash() const {
    char n = At(pos + 1);
    return Cur() == '-' && (n == '\0' || IsBlank(n) || IsBreak(n));
  }

  Result<NodePtr> ParseKey() {
    int l = line, c = Column();
    auto props = ReadProps();
    if (!props) return props.error();
    NodePtr k;
    char ch = Cur();
    if (ch == '*') {
      ++pos;
      k = NewNode(Kind::kAlias, l, c);
      k->value = ReadName();
      auto it = anchors.find(k->value);
      if (it == anchors.end()) return Fail("unknown anchor '" + k->value + "' referenced");
      k->alias = it->second;
      SkipInline();
      return k;
    }
    k = NewNode(Kind::kScalar, l, c);
    if (ch == '"' || ch == '\'') {
      auto s = ch == '"' ? ReadDoubleQuoted() : ReadSingleQuoted();
      if (!s) return s.error();
      k->value = *s;
      k->style = ch == '"' ? kDoubleQuoted : kSingleQuoted;
    } else {
      k->value = ReadPlainLine(false);
    }
    if (auto st = Apply(*k, *props); !st) return st.error();
    ResolveScalarTag(*k);
    SkipInline();
    return k;
  }

  // `top`: the document's own content. Comments after its last entry that
  // follow a blank line are the document's foot, as the writer puts them, so
  // that a document read, written and read again keeps them in one place.
  Result<NodePtr> ParseBlockMapping(int col, bool top) {
    NodePtr m = NewNode(Kind::kMapping, line, col);
    m->tag = "!!map";
    for (;;) {
      std::string head = TakeHead();
      auto key = ParseKey();
      if (!key) return key;
      (*key)->head_comment = std::move(head);
      if (!IsValueIndicator(pos, false)) return Fail("could not find expected ':'");
      ++pos;
      SkipInline();
      NodePtr value;
      if (AtEol() || Cur() == '#') {
        auto v = ParseBlock(col, true, key->get());
        if (!v) return v;
        value = *v;
      } else {
        auto v = ParseBlock(col, false, nullptr);
        if (!v) return v;
        value = *v;
      }
      m->content.push_back(*key);
      m->content.push_back(value);
      SkipSeparation(TakesLineComment(*value) ? value.get() : nullptr);
      if (Eof() || AtDocumentMarker()) break;
      if (Column() == col) {
        if (IsDash()) return Fail("did not find expected key");
        if (!LineHasKey(pos)) return Fail("could not find expected ':'");
        continue;
      }
      if (Column() > col) return Fail("mapping values are not allowed in this context");
      break;
    }
    m->foot_comment = TakeFoot(col, top);
    return m;
  }

  // `foot_col`: the least column of a comment after the last item that still
  // belongs to the list (deeper than the key for a list under a key that
  // starts at the key's column). `top`: as for a mapping.
  Result<NodePtr> ParseBlockSequence(int col, int foot_col, bool top) {
    NodePtr s = NewNode(Kind::kSequence, line, col);
    s->tag = "!!seq";
    for (;;) {
      std::string head = TakeHead();
      ++pos;  // the dash
      SkipInline();
      Node holder;
      NodePtr item;
      if (AtEol() || Cur() == '#') {
        auto v = ParseBlock(col, false, &holder);
        if (!v) return v;
        item = *v;
      } else {
        auto v = ParseBlock(col, false, nullptr);
        if (!v) return v;
        item = *v;
      }
      item->head_comment = head.empty() ? item->head_comment
                                        : (item->head_comment.empty()
                                               ? head
                                               : head + "\n" + item->head_comment);
      if (!holder.line_comment.empty()) AppendComment(item->line_comment, holder.line_comment);
      s->content.push_back(item);
      SkipSeparation(TakesLineComment(*item) ? item.get() : nullptr);
      if (Eof() || AtDocumentMarker()) break;
      if (Column() == col && IsDash()) continue;
      if (Column() > col) return Fail("did not find expected '-' indicator");
      break;
    }
    s->foot_comment = TakeFoot(foot_col, top);
    return s;
  }

  // ---- documents ----

  Result<NodePtr> Next() {
    if (done) return ErrEndOfInput;
    pending.clear();
    // Anchors belong to their own document: an alias in a later one does
    // not reach them (and the earlier document may already be gone).
    anchors.clear();
    SkipSeparation(nullptr);
    // Directives.
    while (!Eof() && Column() == 0 && Cur() == '%') {
      ReadComment();
      SkipSeparation(nullptr);
    }
    if (AtDocumentMarker() && text.compare(pos, 3, "...") == 0) {
      pos += 3;
      SkipSeparation(nullptr);
    }
    if (Eof()) {
      done = true;
      return ErrEndOfInput;
    }
    NodePtr doc = NewNode(Kind::kDocument, line, Column());
    if (AtDocumentMarker() && text.compare(pos, 3, "---") == 0) {
      pos += 3;
      SkipInline();
    }
    // Comments before the content separated by a blank line belong to the
    // document; those right above it to the content node.
    if (AtEol() || Cur() == '#') SkipSeparation(nullptr);
    size_t split = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].blank_before) split = i;
    }
    if (Eof() || AtDocumentMarker()) split = pending.size();
    if (split > 0) {
      std::vector<Pending> rest(pending.begin() + static_cast<long>(split), pending.end());
      pending.resize(split);
      doc->head_comment = TakeHead();
      pending = std::move(rest);
      if (!pending.empty()) pending.front().blank_before = false;
    }
    NodePtr content;
    if (Eof() || AtDocumentMarker()) {
      content = NewNode(Kind::kScalar, line, Column());
      content->tag = "!!null";
    } else {
      // A collection gives the comments above it to its first key or item.
      std::string head = IsDash() || LineHasKey(pos) ? std::string() : TakeHead();
      auto c = ParseBlock(-1, false, nullptr);
      if (!c) return c;
      content = *c;
      if (!head.empty()) {
        content->head_comment =
            content->head_comment.empty() ? head : head + "\n" + content->head_comment;
      }
      SkipSeparation(TakesLineComment(*content) ? content.get() : nullptr);
    }
    doc->content.push_back(content);
    doc->foot_comment = TakeHead();
    if (!Eof() && !AtDocumentMarker()) return Fail("did not find expected <document start>");
    if (AtDocumentMarker() && text.compare(pos, 3, "...") == 0) {
      pos += 3;
      SkipSeparation(nullptr);
      if (!doc->foot_comment.empty() && !pending.empty()) AppendComment(doc->foot_comment, TakeHead());
    }
    if (Eof()) done = true;
    return doc;
  }
};

Decoder::Decoder(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Decoder::~Decoder() = default;

Result<NodePtr> Decoder::Next() {
  auto r = impl_->Next();
  if (!r) impl_->done = true;
  return r;
}

// ---- writer ----

namespace {

bool IsPrintableText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // U+0085, U+2028 and U+2029 are line breaks to a YAML reader.
  return s.find("\xc2\x85") == std::string_view::npos &&
         s.find("\xe2\x80\xa8") == std::string_view::npos &&
         s.find("\xe2\x80\xa9") == std::string_view::npos && s.find("\xef\xbb\xbf") == std::string_view::npos;
}

// Words some YAML 1.1 readers take for booleans.
bool IsLegacyBool(std::string_view s) {
  static const char* const kWords[] = {"yes", "Yes", "YES", "no", "No", "NO",
                                       "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool CanBePlain(std::string_view s, bool flow) {
  if (s.empty() || !IsPrintableText(s)) return false;
  if (IsBlank(s.front()) || IsBlank(s.back())) return false;
  const char c = s.front();
  if (std::string_view("-?:").find(c) != std::string_view::npos) {
    if (s.size() == 1 || IsBlank(s[1]) || flow) return false;
  } else if (std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) {
    return false;
  }
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return false;
  }
  if (flow && s.find_first_of(",[]{}") != std::string_view::npos) return false;
  if (flow && s.find(':') != std::string_view::npos) return false;
  return true;
}

std::string DoubleQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string SingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += "'";
  return out;
}

class Writer {
 public:
  explicit Writer(int indent) : step_(indent < 1 ? 2 : indent) {}
  std::string out;

  void Comment(const std::string& comment, int indent) {
    if (comment.empty()) return;
    size_t start = 0;
    for (;;) {
      size_t nl = comment.find('\n', start);
      std::string_view l(comment.data() + start,
                         (nl == std::string::npos ? comment.size() : nl) - start);
      if (!l.empty()) out += std::string(static_cast<size_t>(indent), ' ') + std::string(l);
      out += "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }

  void LineComment(const Node* a, const Node* b) {
    std::string c;
    if (a != nullptr && !a->line_comment.empty()) c = a->line_comment;
    if (b != nullptr && !b->line_comment.empty()) AppendComment(c, b->line_comment);
    if (c.empty()) return;
    // A line comment of several lines keeps only its lines joined by blanks.
    for (char& ch : c) {
      if (ch == '\n') ch = ' ';
    }
    out += " " + c;
  }

  static std::string Props(const Node& n) {
    std::string p;
    if (!n.anchor.empty()) p += "&" + n.anchor;
    std::string tag = ExplicitTag(n);
    if (!tag.empty()) {
      if (!p.empty()) p += " ";
      p += tag;
    }
    return p;
  }

  // The tag that must be written for the node to read back the same.
  static std::string ExplicitTag(const Node& n) {
    if (n.tag.empty()) return "";
    if (n.kind == Kind::kMapping) return n.tag == "!!map" ? "" : TagText(n.tag);
    if (n.kind == Kind::kSequence) return n.tag == "!!seq" ? "" : TagText(n.tag);
    if (n.kind != Kind::kScalar) return "";
    if (n.tag == "!!str") return "";  // quoting keeps it a string
    if ((n.style & (kDoubleQuoted | kSingleQuoted | kLiteral | kFolded)) == 0 &&
        ResolvePlain(n.value) == n.tag && CanBePlainOrEmpty(n.value)) {
      return "";
    }
    return TagText(n.tag);
  }

  static bool CanBePlainOrEmpty(std::string_view v) { return v.empty() || CanBePlain(v, false); }

  // The short form is kept where it reads back as the same tag: it must not
  // open a verbatim tag ("!<") nor end early at a blank or a flow character.
  static std::string TagText(const std::string& tag) {
    if (tag.starts_with("!") && !tag.starts_with("!<") &&
        tag.find_first_of(" \t,[]{}") == std::string::npos) {
      return tag;
    }
    return "!<" + tag + ">";
  }

  // The scalar's text on one line.
  static std::string ScalarText(const Node& n, bool flow) {
    if (n.kind == Kind::kAlias) return "*" + n.value;
    const std::string& v = n.value;
    const bool is_str = n.tag == "!!str" || n.tag.empty();
    if (n.style & kDoubleQuoted) return DoubleQuote(v);
    if ((n.style & kSingleQuoted) && IsPrintableText(v)) return SingleQuote(v);
    if (!is_str && ExplicitTag(n).empty()) {
      return v;  // plain, resolves to its own tag
    }
    if (v.empty()) return is_str ? "\"\"" : "";
    if (CanBePlain(v, flow) && (!is_str || (ResolvePlain(v) == "!!str" && !IsLegacyBool(v)))) {
      return v;
    }
    if (IsPrintableText(v) && v.find('\'') == std::string::npos) return SingleQuote(v);
    return DoubleQuote(v);
  }

  std::string Flow(const Node& n) {
    if (n.kind == Kind::kAlias) return "*" + n.value;
    std::string p = Props(n);
    std::string body;
    if (n.kind == Kind::kScalar) {
      body = ScalarText(n, true);
    } else if (n.kind == Kind::kSequence) {
      body = "[";
      for (size_t i = 0; i < n.content.size(); ++i) {
        if (i > 0) body += ", ";
        body += Flow(*n.content[i]);
      }
      body += "]";
    } else if (n.kind == Kind::kMapping) {
      body = "{";
      for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
        if (i > 0) body += ", ";
        // An alias, anchor or tag name may hold ':': a key that ends in
        // one is set apart from it.
        const Node& k = *n.content[i];
        const std::string key = Flow(k);
        const bool apart = k.kind == Kind::kAlias ||
                           (k.kind == Kind::kScalar && !key.empty() && ScalarText(k, true).empty());
        body += key + (apart ? " : " : ": ") + Flow(*n.content[i + 1]);
      }
      body += "}";
    }
    if (p.empty()) return body;
    if (body.empty()) return p;
    return p + " " + body;
  }

  static bool IsBlockCollection(const Node& n) {
    return (n.kind == Kind::kMapping || n.kind == Kind::kSequence) && (n.style & kFlow) == 0 &&
           !n.content.empty();
  }

  static bool WantsBlockScalar(const Node& n) {
    if (n.kind != Kind::kScalar || (n.style & (kLiteral | kFolded)) == 0) return false;
    const std::string& v = n.value;
    if (v.find('\n') == std::string::npos || v.find('\r') != std::string::npos) return false;
    std::string_view body(v);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (body.empty()) return false;
    for (unsigned char c : v) {
      if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    }
    return true;
  }

  // Writes a block scalar header and its lines at `content_indent`.
  void BlockScalar(const Node& n, const Node* key, int content_indent) {
    const std::string& v = n.value;
    size_t trailing = 0;
    while (trailing < v.size() && v[v.size() - 1 - trailing] == '\n') ++trailing;
    std::string header = "|";
    if (!v.empty() && (v[0] == ' ' || v[0] == '\n')) header += std::to_string(step_);
    if (trailing == 0) header += "-";
    if (trailing > 1) header += "+";
    out += header;
    LineComment(key, &n);
    out += "\n";
    std::string_view body(v);
    if (trailing > 0) body.remove_suffix(1);
    size_t start = 0;
    for (;;) {
      size_t nl = body.find('\n', start);
      std::string_view l = body.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                           : nl - start);
      if (!l.empty()) out += std::string(static_cast<size_t>(content_indent), ' ') + std::string(l);
      out += "\n";
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  void Mapping(const Node& m, int indent, bool first_inline) {
    for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
      const Node& k = *m.content[i];
      const Node& v = *m.content[i + 1];
      if (!(i == 0 && first_inline)) {
        Comment(k.head_comment, indent);
        out += std::string(static_cast<size_t>(indent), ' ');
      }
      std::string kp = Props(k);
      if (!kp.empty()) out += kp + " ";
      out += k.kind == Kind::kScalar && k.value.empty() && k.tag != "!!str" ? "\"\""
                                                                             : ScalarText(k, true);
      // An alias name may hold ':', so an alias key is set apart from it.
      out += k.kind == Kind::kAlias ? " :" : ":";
      Value(k, v, indent);
      Comment(k.foot_comment, indent);
    }
    Comment(m.foot_comment, indent);
  }

  // A mapping value after "key:".
  void Value(const Node& k, const Node& v, int indent) {
    std::string vp = Props(v);
    if (IsBlockCollection(v)) {
      if (!vp.empty()) out += " " + vp;
      LineComment(&k, &v);
      out += "\n";
      Comment(v.head_comment, indent + step_);
      if (v.kind == Kind::kMapping) {
        Mapping(v, indent + step_, false);
      } else {
        Sequence(v, indent + step_, false);
      }
      return;
    }
    if (WantsBlockScalar(v)) {
      out += " ";
      if (!vp.empty()) out += vp + " ";
      BlockScalar(v, &k, indent + step_);
      Comment(v.foot_comment, indent);
      return;
    }
    std::string text = (v.kind == Kind::kMapping || v.kind == Kind::kSequence) ? Flow(v)
                       : v.kind == Kind::kAlias                               ? "*" + v.value
                                                                              : ScalarOrEmpty(v);
    if (v.kind == Kind::kScalar && !vp.empty()) text = text.empty() ? vp : vp + " " + text;
    if (!text.empty()) out += " " + text;
    LineComment(&k, &v);
    out += "\n";
    Comment(v.foot_comment, indent);
  }

  static std::string ScalarOrEmpty(const Node& v) {
    if (v.IsNull() && v.value.empty() && (v.style & (kDoubleQuoted | kSingleQuoted)) == 0) {
      return "";
    }
    return ScalarText(v, false);
  }

  void Sequence(const Node& s, int indent, bool first_inline) {
    for (size_t i = 0; i < s.content.size(); ++i) {
      const Node& item = *s.content[i];
      // A nested list whose first item carries comments starts on a line
      // of its own, so the comments stay above that item.
      const bool inline_map =
          IsBlockCollection(item) && Props(item).empty() && item.line_comment.empty() &&
          (item.kind == Kind::kMapping || item.content[0]->head_comment.empty());
      if (!(i == 0 && first_inline)) {
        Comment(item.head_comment, indent);
        if (inline_map && item.kind == Kind::kMapping) {
          Comment(item.content[0]->head_comment, indent);
        }
        out += std::string(static_cast<size_t>(indent), ' ');
      }
      out += "-";
      Item(item, indent, inline_map);
    }
    Comment(s.foot_comment, indent);
  }

  void Item(const Node& item, int indent, bool inline_map) {
    if (IsBlockCollection(item)) {
      if (inline_map) {
        out += " ";
        if (item.kind == Kind::kMapping) {
          Mapping(item, indent + step_, true);
        } else {
          Sequence(item, indent + step_, true);
        }
        return;
      }
      std::string p = Props(item);
      if (!p.empty()) out += " " + p;
      LineComment(&item, nullptr);
      out += "\n";
      if (item.kind == Kind::kMapping) {
        Mapping(item, indent + step_, false);
      } else {
        Sequence(item, indent + step_, false);
      }
      return;
    }
    std::string p = Props(item);
    if (WantsBlockScalar(item)) {
      out += " ";
      if (!p.empty()) out += p + " ";
      BlockScalar(item, nullptr, indent + step_);
      Comment(item.foot_comment, indent);
      return;
    }
    std::string text = (item.kind == Kind::kMapping || item.kind == Kind::kSequence) ? Flow(item)
                       : item.kind == Kind::kAlias ? "*" + item.value
                                                   : ScalarOrEmpty(item);
    if (item.kind == Kind::kScalar && !p.empty()) text = text.empty() ? p : p + " " + text;
    if (!text.empty()) out += " " + text;
    LineComment(&item, nullptr);
    out += "\n";
    Comment(item.foot_comment, indent);
  }

  // A node Top writes no text for (its comments aside).
  static bool RendersEmpty(const Node& n) {
    return n.IsNull() && n.value.empty() && Props(n).empty();
  }

  void Top(const Node& n) {
    if (n.kind == Kind::kDocument) {
      const size_t start = out.size();
      const bool bare = n.content.empty() || RendersEmpty(*n.content[0]);
      Comment(n.head_comment, 0);
      if (!n.head_comment.empty() && !bare) out += "\n";
      if (!n.content.empty()) Top(*n.content[0]);
      if (!n.foot_comment.empty()) {
        // Content that already ends in an empty line ends in a block scalar
        // keeping its trailing line feeds: a further blank line would read
        // back as one more of them.
        if (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) out += "\n";
        Comment(n.foot_comment, 0);
      }
      // Comments alone read as no document at all: an empty document with
      // comments starts with its marker.
      if (bare && out.size() > start) out.insert(start, "---\n");
      return;
    }
    Comment(n.head_comment, 0);
    if (IsBlockCollection(n)) {
      std::string p = Props(n);
      if (!p.empty()) {
        out += p;
        LineComment(&n, nullptr);
        out += "\n";
      }
      if (n.kind == Kind::kMapping) {
        Mapping(n, 0, false);
      } else {
        Sequence(n, 0, false);
      }
      return;
    }
    if (n.IsNull() && n.value.empty() && Props(n).empty()) return;
    std::string p = Props(n);
    std::string text = (n.kind == Kind::kMapping || n.kind == Kind::kSequence) ? Flow(n)
                       : n.kind == Kind::kAlias                               ? "*" + n.value
                                                                              : ScalarText(n, false);
    if (n.kind == Kind::kScalar && !p.empty()) text = p + " " + text;
    out += text;
    LineComment(&n, nullptr);
    out += "\n";
    Comment(n.foot_comment, 0);
  }

 private:
  int step_;
};

}  // namespace

std::string Encode(const Node& node, int indent) {
  Writer w(indent);
  w.Top(node);
  return w.out;
}

}  // namespace wispen::yamlnode
