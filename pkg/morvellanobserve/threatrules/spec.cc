#include "pkg/morvellanobserve/threatrules/spec.h"

#include <charconv>

#include <fmt/core.h>

#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/threatrules/yaml_tree.h"

namespace wispen::morvellanobserve::threatrules {

std::string_view Suffix(FileKind kind) {
  switch (kind) {
    case FileKind::kRule:
      return ".rule.yaml";
    case FileKind::kCatalog:
      return ".catalog.yaml";
    case FileKind::kPredicates:
      return ".predicates.yaml";
    default:
      return "";
  }
}

std::string_view KindWord(FileKind kind) {
  switch (kind) {
    case FileKind::kRule:
      return "rule";
    case FileKind::kCatalog:
      return "catalog";
    case FileKind::kPredicates:
      return "library";
    default:
      return "";
  }
}

bool Definitions(FileKind kind) { return kind == FileKind::kCatalog || kind == FileKind::kPredicates; }

bool ValidID(std::string_view id) {
  if (id.empty() || id[0] == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string Quote(std::string_view s) { return textquote::QuoteBytes(s); }

std::string SpecVersion::String() const { return fmt::format("threat-rules/v{}.{}", major, minor); }

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<int64_t> ToInt(std::string_view spec, std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size())
    return errors::Errorf("spec {}: strconv.ParseInt: parsing {}: value out of range", Quote(spec),
                          Quote(digits));
  return v;
}

}  // namespace

Result<SpecVersion> ParseSpec(std::string_view spec) {
  if (spec.empty()) return SpecVersion{};
  constexpr std::string_view kPrefix = "threat-rules/v";
  auto bad = [&] { return errors::Errorf("spec {} must look like {}", Quote(spec), Quote(kMaxSpec)); };
  if (!spec.starts_with(kPrefix)) return bad();
  std::string_view rest = spec.substr(kPrefix.size());
  std::string_view major = rest, minor;
  bool has_minor = false;
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    major = rest.substr(0, dot);
    minor = rest.substr(dot + 1);
    has_minor = true;
  }
  if (!AllDigits(major) || (has_minor && !AllDigits(minor))) return bad();
  SpecVersion v;
  auto ma = ToInt(spec, major);
  if (!ma) return ma.error();
  v.major = *ma;
  v.minor = 0;
  if (has_minor) {
    auto mi = ToInt(spec, minor);
    if (!mi) return mi.error();
    v.minor = *mi;
  }
  return v;
}

SpecVersion MaxSpecVersion() {
  static const SpecVersion kMax = [] {
    auto v = ParseSpec(kMaxSpec);
    if (!v) {
      fmt::print(stderr, "fatal: the highest rule spec does not parse: {}\n", v.error().Message());
      std::abort();
    }
    return *v;
  }();
  return kMax;
}

std::string UnsupportedSpecError::Message() const {
  if (!definitions.empty())
    return fmt::format(
        "the definitions ({}) require {}, but this Wispen supports up to {}; upgrade Wispen to "
        "load them and the rules that call their predicates",
        definitions, required, kMaxSpec);
  std::string id = rule_id.empty() ? "(no id)" : rule_id;
  if (!predicate.empty())
    return fmt::format(
        "rule {} calls the predicate {} ({}), which requires {}, but this Wispen supports up to "
        "{}; upgrade Wispen to load it",
        Quote(id), predicate, source, required, kMaxSpec);
  return fmt::format("rule {} requires {}, but this Wispen supports up to {}; upgrade Wispen to load it",
                     Quote(id), required, kMaxSpec);
}

Error UnsupportedSpecError::ToError() const { return Error::FromErrno(0, Message(), &ErrUnsupportedSpec); }

Status CheckSpecSupported(std::string_view rule_id, std::string_view spec,
                          std::optional<UnsupportedSpecError>* unsupported) {
  auto v = ParseSpec(spec);
  if (!v) return v.error();
  if (v->NewerThan(MaxSpecVersion())) {
    UnsupportedSpecError u{std::string(rule_id), std::string(spec), "", "", ""};
    if (unsupported) *unsupported = u;
    return u.ToError();
  }
  return {};
}

FileKind PackFileKind(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem == "__MACOSX" || elem.starts_with("._")) return FileKind::kNone;
    start = end + 1;
  }
  for (FileKind k : {FileKind::kRule, FileKind::kCatalog, FileKind::kPredicates})
    if (path.ends_with(Suffix(k))) return k;
  return FileKind::kNone;
}

std::optional<UnsupportedSpecError> Head::Unsupported() const {
  auto v = ParseSpec(spec);
  if (!v || !v->NewerThan(MaxSpecVersion())) return std::nullopt;
  UnsupportedSpecError u;
  u.required = spec;
  if (kind == FileKind::kRule) {
    u.rule_id = name;
  } else {
    u.definitions = fmt::format("{} {}", KindWord(kind), name.empty() ? "(no name)" : name);
  }
  return u;
}

std::string Head::String() const {
  return fmt::format("{} {}", KindWord(kind), name.empty() ? "(no name)" : name);
}

Result<std::string> Head::StoreName() const {
  if (!Definitions(kind))
    return errors::Errorf("not a definitions file (want {} or {})", Suffix(FileKind::kCatalog),
                          Suffix(FileKind::kPredicates));
  if (!ValidID(name)) return errors::Errorf("the definitions have no name ({})", String());
  return name + std::string(Suffix(kind));
}

std::pair<Head, std::optional<Error>> ReadHead(std::string_view path, std::string_view data) {
  Head h;
  for (FileKind k : {FileKind::kRule, FileKind::kCatalog, FileKind::kPredicates})
    if (path.ends_with(Suffix(k))) h.kind = k;
  if (h.kind == FileKind::kNone)
    return {h, errors::Errorf("{}: not a pack file (want {}, {} or {})", path, Suffix(FileKind::kRule),
                              Suffix(FileKind::kCatalog), Suffix(FileKind::kPredicates))};
  auto doc = ParseYaml(data);
  if (!doc) return {h, doc.error()};
  if (doc->kind != YamlNode::Kind::kMap)
    return {h, errors::Errorf("yaml: line {}: the document is not a map", doc->line)};
  auto text = [&](std::string_view key, std::string& out) -> std::optional<Error> {
    const YamlNode* n = doc->Find(key);
    if (!n || n->kind == YamlNode::Kind::kNull) return std::nullopt;
    if (n->kind != YamlNode::Kind::kScalar)
      return errors::Errorf("yaml: line {}: {} must be a text", n->line, key);
    out = n->text;
    return std::nullopt;
  };
  std::string id, catalog, library;
  std::optional<Error> err;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &id},
                          {"catalog", &catalog}, {"library", &library}, {"spec", &h.spec}}) {
    auto e = text(key, *out);
    if (e && !err) err = e;
  }
  h.name = h.kind == FileKind::kRule ? id : h.kind == FileKind::kCatalog ? catalog : library;
  return {h, err};
}

}  // namespace wispen::morvellanobserve::threatrules
