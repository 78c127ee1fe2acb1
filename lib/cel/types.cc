#include "lib/cel/types.h"

#include <fmt/core.h>

namespace wispen::cel {

std::string Type::ToString() const {
  switch (kind) {
    case Kind::kDyn:
      return "dyn";
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "list(" + params[0].ToString() + ")";
    case Kind::kMap:
      return "map(" + params[0].ToString() + ", " + params[1].ToString() + ")";
    case Kind::kMessage:
    case Kind::kParam:
      return name;
    case Kind::kType:
      return params.empty() ? "type" : "type(" + params[0].ToString() + ")";
    case Kind::kTimestamp:
      return "google.protobuf.Timestamp";
    case Kind::kDuration:
      return "google.protobuf.Duration";
    case Kind::kError:
      return "*error*";
  }
  return "?";
}

namespace {

struct TypeReader {
  std::string_view s;
  size_t pos = 0;

  void Space() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  std::string Word() {
    Space();
    size_t start = pos;
    while (pos < s.size() && (isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_' ||
                              s[pos] == '.'))
      ++pos;
    return std::string(s.substr(start, pos - start));
  }
  bool Eat(char c) {
    Space();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  std::optional<Type> Read() {
    std::string w = Word();
    if (w.empty()) return std::nullopt;
    static const std::pair<const char*, Type::Kind> kSimple[] = {
        {"dyn", Type::Kind::kDyn},       {"null_type", Type::Kind::kNull},
        {"bool", Type::Kind::kBool},     {"int", Type::Kind::kInt},
        {"uint", Type::Kind::kUint},     {"double", Type::Kind::kDouble},
        {"string", Type::Kind::kString}, {"bytes", Type::Kind::kBytes},
        {"timestamp", Type::Kind::kTimestamp}, {"google.protobuf.Timestamp", Type::Kind::kTimestamp},
        {"duration", Type::Kind::kDuration},   {"google.protobuf.Duration", Type::Kind::kDuration},
    };
    for (const auto& [n, k] : kSimple)
      if (w == n) return Type::Of(k);
    if (w == "list" || w == "type") {
      if (!Eat('(')) return w == "type" ? std::optional<Type>(Type::Of(Type::Kind::kType))
                                        : std::nullopt;
      auto e = Read();
      if (!e || !Eat(')')) return std::nullopt;
      return w == "list" ? Type::List(*e) : Type::TypeOf(*e);
    }
    if (w == "map") {
      if (!Eat('(')) return std::nullopt;
      auto k = Read();
      if (!k || !Eat(',')) return std::nullopt;
      auto v = Read();
      if (!v || !Eat(')')) return std::nullopt;
      return Type::Map(*k, *v);
    }
    if (w.size() == 1 && w[0] >= 'A' && w[0] <= 'Z') return Type::Param(w);
    return Type::Message(w);
  }
};

}  // namespace

std::optional<Type> ParseType(std::string_view text) {
  TypeReader r{text};
  auto t = r.Read();
  r.Space();
  if (!t || r.pos != text.size()) return std::nullopt;
  return t;
}

Value TypeProvider::NewValue(std::string_view message,
                             std::vector<std::pair<std::string, Value>>) const {
  return Value::Error(fmt::format("cannot create message '{}'", message));
}

}  // namespace wispen::cel
