// Table headers, table removal and line endings of TOML text.
#include "internal/tomledit/tomledit.h"

#include <string>
#include <vector>

#include "internal/tomledit/tomledit_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::tomledit {

namespace {

bool IsBare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view DropBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

KeyPart keyPart(std::string_view text) {
  KeyPart part;
  if (text.empty()) return part;
  if (text.front() == '"') {
    size_t i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) return part;
    auto decoded = detail::DecodeBasicString(text.substr(0, i + 1));
    if (!decoded) return part;
    part.key = std::move(*decoded);
    part.rest = text.substr(i + 1);
    part.ok = true;
    return part;
  }
  if (text.front() == '\'') {
    const size_t close = text.find('\'', 1);
    if (close == std::string_view::npos) return part;
    part.key = std::string(text.substr(1, close - 1));
    part.rest = text.substr(close + 1);
    part.ok = true;
    return part;
  }
  size_t n = 0;
  while (n < text.size() && IsBare(text[n])) ++n;
  if (n == 0) return part;
  part.key = std::string(text.substr(0, n));
  part.rest = text.substr(n);
  part.ok = true;
  return part;
}

HeaderLine Header(std::string_view line) {
  HeaderLine none;
  std::string_view rest = TrimWhite(line);
  if (rest.empty() || rest.front() != '[') return none;
  rest.remove_prefix(1);
  HeaderLine header;
  if (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
    header.array = true;
  }
  while (true) {
    rest = DropBlanks(rest);
    KeyPart part = keyPart(rest);
    if (!part.ok) return none;
    header.path.push_back(std::move(part.key));
    rest = DropBlanks(part.rest);
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      continue;
    }
    break;
  }
  const std::string_view close = header.array ? "]]" : "]";
  if (rest.substr(0, close.size()) != close) return none;
  rest = DropBlanks(rest.substr(close.size()));
  if (!rest.empty() && rest.front() != '#') return none;
  header.ok = true;
  return header;
}

Removed RemoveTable(std::string_view text, const std::vector<std::string>& path) {
  Removed result;
  std::vector<std::string_view> kept;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (HeaderLine h = Header(line); h.ok) {
      inside = h.path.size() >= path.size() && std::equal(path.begin(), path.end(), h.path.begin());
      if (inside) result.removed = true;
    }
    if (!inside) kept.push_back(line);
  }
  if (inside) {
    while (!kept.empty() && TrimWhite(kept.back()).empty()) kept.pop_back();
  }
  result.text.reserve(text.size());
  for (std::string_view line : kept) result.text.append(line);
  return result;
}

std::string LineEnding(std::string_view text, std::string_view fallback) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos) return "\n";
  return std::string(fallback);
}

Result<std::string> ApplyRequest(std::string_view request_text) {
  auto request = json::Parse(request_text);
  if (!request) return errors::Wrap(request.error(), "read the request");
  if (!request->is_object()) return errors::New("the request is not a JSON object");
  auto text_of = [&](std::string_view key) {
    const json::Value* v = request->Find(key);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  const std::string op = text_of("op");
  json::Writer w;
  w.BeginObject();
  if (op == "header") {
    const HeaderLine h = Header(text_of("line"));
    w.Key("ok");
    w.Bool(h.ok);
    w.Key("path");
    w.BeginArray();
    for (const std::string& part : h.path) w.String(part);
    w.EndArray();
    w.Key("array");
    w.Bool(h.array);
  } else if (op == "remove-table") {
    std::vector<std::string> path;
    if (const json::Value* p = request->Find("path"); p != nullptr) {
      for (const json::Value& item : p->items()) {
        if (!item.is_string()) return errors::New("\"path\" holds a value that is not a text");
        path.push_back(item.text());
      }
    }
    const Removed r = RemoveTable(text_of("text"), path);
    w.Key("text");
    w.String(r.text);
    w.Key("removed");
    w.Bool(r.removed);
  } else if (op == "line-ending") {
    w.Key("line_ending");
    w.String(LineEnding(text_of("text"), text_of("fallback")));
  } else {
    return errors::Errorf("unknown op \"{}\"", op);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::tomledit
