#include "internal/endpoint/harness/textedit.h"

#include <optional>
#include <string>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness::textedit {

namespace {

// A scanner over JSON-with-comments text that finds where values begin and
// end, so an edit can replace exactly one value's bytes.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= text_.size();
  }
  char Peek() {
    SkipSpace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // Skips white space and comments; false on an unterminated block comment.
  bool SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          pos_ = text_.size();
          return false;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Reads a string at pos (which must be '"'); returns its decoded text.
  Result<std::string> String() {
    size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\n') break;
      if (text_[pos_] == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("unterminated string");
    ++pos_;
    auto v = json::Parse(text_.substr(start, pos_ - start));
    if (!v) return v.error();
    return v->text();
  }

  // Skips one value; true when well formed.
  Status Value(int depth = 0) {
    if (depth > 500) return Fail("document is nested too deeply");
    char c = Peek();
    if (c == '"') {
      auto s = String();
      if (!s) return s.error();
      return {};
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      for (;;) {
        char n = Peek();
        if (n == close) {
          ++pos_;
          return {};
        }
        if (n == '\0') return Fail("unexpected end of document");
        if (c == '{') {
          if (n != '"') return Fail("expected a quoted key");
          auto k = String();
          if (!k) return k.error();
          if (Peek() != ':') return Fail("expected ':'");
          ++pos_;
        }
        if (auto st = Value(depth + 1); !st) return st;
        char after = Peek();
        if (after == ',') {
          ++pos_;
          continue;
        }
        if (after != close) return Fail("expected ',' or a closing bracket");
      }
    }
    size_t start = pos_;
    while (pos_ < text_.size()) {
      char ch = text_[pos_];
      if (ch == ',' || ch == '}' || ch == ']' || ch == ' ' || ch == '\t' || ch == '\n' ||
          ch == '\r' || ch == '/') {
        break;
      }
      ++pos_;
    }
    if (pos_ == start) return Fail("unexpected character");
    auto v = json::Parse(text_.substr(start, pos_ - start));
    if (!v) return Fail("invalid value");
    return {};
  }

  Error Fail(std::string_view what) const {
    int line = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line;
    }
    return errors::Errorf("line {}: {}", line, what);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The text with comments blanked out and trailing commas removed, so the
// strict reader can take it.
std::string StrictForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  auto skip_blank = [&](size_t j) {
    for (;;) {
      while (j < text.size() &&
             (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) {
        ++j;
      }
      if (j + 1 < text.size() && text[j] == '/' && text[j + 1] == '/') {
        while (j < text.size() && text[j] != '\n') ++j;
        continue;
      }
      if (j + 1 < text.size() && text[j] == '/' && text[j + 1] == '*') {
        size_t end = text.find("*/", j + 2);
        j = end == std::string_view::npos ? text.size() : end + 2;
        continue;
      }
      return j;
    }
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\') ++j;
        ++j;
      }
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      size_t j = skip_blank(i);
      out.push_back(' ');
      i = j;
    } else if (c == ',') {
      size_t j = skip_blank(i + 1);
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        out.push_back(' ');
      } else {
        out.push_back(',');
      }
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

struct TopMember {
  std::string key;
  size_t value_begin = 0;
  size_t value_end = 0;
  size_t key_begin = 0;
};

struct TopLayout {
  bool empty_document = false;
  size_t open = 0;   // offset of '{'
  size_t close = 0;  // offset of '}'
  std::vector<TopMember> members;
};

Result<TopLayout> ScanTop(std::string_view text) {
  Scanner s(text);
  TopLayout layout;
  if (!s.SkipSpace()) return s.Fail("unterminated comment");
  if (s.AtEnd()) {
    layout.empty_document = true;
    return layout;
  }
  if (s.Peek() != '{') return errors::New("the document is not a JSON object");
  layout.open = s.pos();
  s.set_pos(s.pos() + 1);
  for (;;) {
    char n = s.Peek();
    if (n == '}') {
      layout.close = s.pos();
      s.set_pos(s.pos() + 1);
      break;
    }
    if (n != '"') return s.Fail("expected a quoted key");
    TopMember m;
    m.key_begin = s.pos();
    auto key = s.String();
    if (!key) return key.error();
    m.key = *key;
    if (s.Peek() != ':') return s.Fail("expected ':'");
    s.set_pos(s.pos() + 1);
    s.Peek();
    m.value_begin = s.pos();
    if (auto st = s.Value(1); !st) return st.error();
    m.value_end = s.pos();
    layout.members.push_back(std::move(m));
    char after = s.Peek();
    if (after == ',') {
      s.set_pos(s.pos() + 1);
      continue;
    }
    if (after != '}') return s.Fail("expected ',' or '}'");
  }
  if (!s.AtEnd()) return s.Fail("unexpected text after the document");
  return layout;
}

std::string LineIndent(std::string_view text, size_t offset) {
  size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t i = line_start;
  while (i < offset && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(line_start, i - line_start));
}

}  // namespace

Result<json::Value> DecodeJSONC(std::string_view text) {
  auto layout = ScanTop(text);
  if (!layout) return layout.error();
  if (layout->empty_document) return json::Value::Object();
  auto v = json::Parse(StrictForm(text));
  if (!v) return v.error();
  if (!v->is_object()) return errors::New("the document is not a JSON object");
  return std::move(*v);
}

Result<std::string> SetMember(std::string_view text, std::string_view key,
                              std::string_view value_json) {
  auto layout = ScanTop(text);
  if (!layout) return layout.error();
  std::string quoted_key;
  json::AppendQuoted(quoted_key, key);
  std::string le(LineEnding(text, "\n"));
  if (layout->empty_document) {
    return "{" + le + "    " + quoted_key + ": " + std::string(value_json) + le + "}" + le;
  }
  const TopMember* found = nullptr;
  for (const TopMember& m : layout->members) {
    if (m.key != key) continue;
    if (found != nullptr) return errors::Errorf("{} appears more than once", quoted_key);
    found = &m;
  }
  std::string out(text);
  if (found != nullptr) {
    out.replace(found->value_begin, found->value_end - found->value_begin, value_json);
    return out;
  }
  if (layout->members.empty()) {
    std::string inner = le + "    " + quoted_key + ": " + std::string(value_json) + le;
    out.replace(layout->open + 1, layout->close - layout->open - 1, inner);
    return out;
  }
  const TopMember& first = layout->members.front();
  const TopMember& last = layout->members.back();
  std::string indent = LineIndent(text, first.key_begin);
  bool same_line = text.substr(layout->open, first.key_begin - layout->open).find('\n') ==
                   std::string_view::npos;
  std::string insert = same_line ? ", " + quoted_key + ": " + std::string(value_json)
                                 : "," + le + indent + quoted_key + ": " + std::string(value_json);
  out.insert(last.value_end, insert);
  return out;
}

namespace {

// The key path of a TOML table header line, or nullopt for any other line.
std::optional<std::vector<std::string>> HeaderPath(std::string_view line) {
  std::string_view t = sys::TrimSpace(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  bool array = t.size() > 1 && t[1] == '[';
  size_t i = array ? 2 : 1;
  std::vector<std::string> path;
  std::string part;
  bool quoted = false;
  char quote = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '\\' && quote == '"' && i + 1 < t.size()) {
        part.push_back(t[++i]);
      } else if (c == quote) {
        quoted = false;
      } else {
        part.push_back(c);
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quoted = true;
      quote = c;
    } else if (c == '.') {
      path.emplace_back(sys::TrimSpace(part));
      part.clear();
    } else if (c == ']') {
      path.emplace_back(sys::TrimSpace(part));
      return path;
    } else {
      part.push_back(c);
    }
  }
  return std::nullopt;
}

bool HasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

RemoveResult RemoveTable(std::string_view text, const std::vector<std::string>& path) {
  RemoveResult result;
  bool removing = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    if (auto header = HeaderPath(line)) removing = HasPrefix(*header, path);
    if (removing) {
      result.removed = true;
      continue;
    }
    result.text.append(line);
  }
  if (removing) {
    // The text ended inside a removed table: drop the blank lines left at
    // the end of what remains.
    std::vector<std::string_view> lines;
    std::string_view rest = result.text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      end = end == std::string_view::npos ? rest.size() : end + 1;
      lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    size_t keep = lines.size();
    while (keep > 0 && sys::TrimSpace(lines[keep - 1]).empty()) --keep;
    std::string kept;
    for (size_t i = 0; i < keep; ++i) kept.append(lines[i]);
    result.text = std::move(kept);
  }
  return result;
}

std::string_view LineEnding(std::string_view text, std::string_view fallback) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos) return "\n";
  return fallback;
}

}  // namespace wispen::endpoint::harness::textedit
