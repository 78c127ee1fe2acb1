#include "lib/toml/toml.h"

// The reader is compiled into this file, without exceptions: its failures
// come back as values, so no exception ever has to cross from a shared
// library into a program that carries its own copy of the C++ runtime.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
// The tree reads TOML with the reader and writes it with code of its own, so
// the reader's writers are left out (they would also bring the maths library
// into `wispen`, which links none).
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <cmath>
#include <sstream>

#include "lib/json/writer.h"
#include "lib/textquote/textquote.h"

namespace wispen::toml {

namespace {

constexpr int kMaxDepth = 256;

std::string FloatDigits(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = json::FormatDouble(d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

Result<json::Value> FromNode(const ::toml::node& node, int depth) {
  if (depth > kMaxDepth) return errors::New("toml: nesting deeper than 256 levels");
  if (const auto* t = node.as_table()) {
    json::Value out = json::Value::Object();
    for (const auto& [k, v] : *t) {
      auto item = FromNode(v, depth + 1);
      if (!item) return item.error();
      out.Set(std::string(k.str()), std::move(*item));
    }
    return out;
  }
  if (const auto* a = node.as_array()) {
    json::Value out = json::Value::Array();
    for (const auto& v : *a) {
      auto item = FromNode(v, depth + 1);
      if (!item) return item.error();
      out.Append(std::move(*item));
    }
    return out;
  }
  if (const auto* s = node.as_string()) return json::Value::String(s->get());
  if (const auto* i = node.as_integer()) return json::Value::Int(i->get());
  if (const auto* f = node.as_floating_point()) return json::Value::Number(FloatDigits(f->get()));
  if (const auto* b = node.as_boolean()) return json::Value::Bool(b->get());
  std::ostringstream text;
  node.visit([&](const auto& v) {
    if constexpr (::toml::is_date<decltype(v)> || ::toml::is_time<decltype(v)> ||
                  ::toml::is_date_time<decltype(v)>) {
      text << v.get();
    }
  });
  return json::Value::Number(text.str());
}

bool ValidUtf8(std::string_view s) { return json::ValidUtf8(s); }

void AppendHex4(std::string& out, unsigned c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u00";
  out.push_back(kHex[(c >> 4) & 0xF]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

Result<json::Value> Decode(std::string_view text) {
  ::toml::parse_result parsed = ::toml::parse(text);
  if (!parsed) {
    const ::toml::parse_error& err = parsed.error();
    const auto& where = err.source().begin;
    return errors::Errorf("toml: line {} column {}: {}", where.line, where.column,
                          std::string(err.description()));
  }
  return FromNode(parsed.table(), 0);
}

bool AsInteger(const json::Value& v, int64_t& out) {
  if (!v.is_number()) return false;
  const std::string& d = v.text();
  if (d.empty()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '-')) return false;
  }
  auto n = v.AsInt64();
  if (!n) return false;
  out = *n;
  return true;
}

Result<std::string> RenderString(std::string_view text) {
  if (!ValidUtf8(text)) {
    return errors::Errorf("could not render {} as a TOML string", textquote::Quote(text));
  }
  bool basic = false;
  for (unsigned char c : text) {
    if (c == '\'' || c == '\r' || c == '\n' || c == 0x7F || (c < 0x20 && c != '\t')) {
      basic = true;
      break;
    }
  }
  std::string out;
  out.reserve(text.size() + 2);
  if (!basic) {
    out.push_back('\'');
    out.append(text);
    out.push_back('\'');
    return out;
  }
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHex4(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace wispen::toml
