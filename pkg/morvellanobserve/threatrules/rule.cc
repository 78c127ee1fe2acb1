#include "pkg/morvellanobserve/threatrules/rule.h"

#include <charconv>
#include <set>

#include <fmt/core.h>

#include "lib/json/writer.h"
#include "lib/yaml/decode.h"
#include "pkg/morvellanobserve/threatrules/fields.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/yaml_tree.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

using YK = YamlNode::Kind;

template <class T, class F>
Status RuleList(const YamlNode& n, std::vector<T>& out, F&& each) {
  return yaml::DecodeList(n, "[]threatrules.T", out, std::forward<F>(each));
}

Status DecodeFixtureEvent(const YamlNode& n, Event& out) {
  if (n.kind != YK::kMap && n.kind != YK::kNull) return yaml::TypeError(n, "map[string]interface {}");
  auto v = YamlToJson(n);
  if (!v) return v.error();
  if (v->is_null()) *v = json::Value::Object();
  auto ev = UnmarshalEvent(json::Encode(*v));
  if (!ev) return errors::Wrap(ev.error(), "yaml: line {}: fixture event", n.line);
  out = std::move(*ev);
  return {};
}

Status DecodeFixture(const YamlNode& n, Fixture& f) {
  return yaml::DecodeMembers(n, "threatrules.Fixture", {"name", "verdict", "events"},
                 [&](std::string_view k, const YamlNode& v) -> Status {
                   if (k == "name") return yaml::DecodeText(v, f.name);
                   if (k == "verdict") return yaml::DecodeText(v, f.verdict);
                   return RuleList(v, f.events, DecodeFixtureEvent);
                 });
}

Status DecodeCorrelation(const YamlNode& n, Correlation& c) {
  return yaml::DecodeMembers(
      n, "threatrules.Correlation", {"scope", "window", "order", "steps"},
      [&](std::string_view k, const YamlNode& v) -> Status {
        if (k == "scope") return yaml::DecodeText(v, c.scope);
        if (k == "window") return yaml::DecodeText(v, c.window);
        if (k == "order") return yaml::DecodeText(v, c.order);
        return RuleList(v, c.steps, [](const YamlNode& sn, CorrelationStep& s) {
          return yaml::DecodeMembers(sn, "threatrules.CorrelationStep", {"id", "match"},
                         [&](std::string_view sk, const YamlNode& sv) -> Status {
                           return sk == "id" ? yaml::DecodeText(sv, s.id) : yaml::DecodeText(sv, s.match);
                         });
        });
      });
}

Status DecodeInto(const YamlNode& doc, Rule& r) {
  if (doc.kind != YK::kMap) return yaml::TypeError(doc, "threatrules.Rule");
  return yaml::DecodeMembers(
      doc, "threatrules.Rule",
      {"id", "spec", "version", "title", "description", "severity", "status", "posture", "taxonomy",
       "match", "correlation", "emit", "tests"},
      [&](std::string_view k, const YamlNode& v) -> Status {
        if (k == "id") return yaml::DecodeText(v, r.id);
        if (k == "spec") return yaml::DecodeText(v, r.spec);
        if (k == "version") return yaml::DecodeInt(v, r.version);
        if (k == "title") return yaml::DecodeText(v, r.title);
        if (k == "description") return yaml::DecodeText(v, r.description);
        if (k == "severity") return yaml::DecodeText(v, r.severity);
        if (k == "status") return yaml::DecodeText(v, r.status);
        if (k == "posture") return yaml::DecodeText(v, r.posture);
        if (k == "match") return yaml::DecodeText(v, r.match);
        if (k == "taxonomy") {
          if (v.kind == YK::kNull) return {};
          if (v.kind != YK::kMap) return yaml::TypeError(v, "map[string]string");
          for (const auto& [tk, tv] : v.members) {
            std::string val;
            auto st = yaml::DecodeText(tv, val);
            if (!st) return st;
            r.taxonomy[tk.text] = val;
          }
          return {};
        }
        if (k == "correlation") {
          if (v.kind == YK::kNull) return {};
          r.correlation.emplace();
          return DecodeCorrelation(v, *r.correlation);
        }
        if (k == "emit")
          return yaml::DecodeMembers(v, "threatrules.Emit", {"reason"},
                         [&](std::string_view, const YamlNode& ev) { return yaml::DecodeText(ev, r.emit.reason); });
        return RuleList(v, r.tests, DecodeFixture);
      });
}

Status ValidateExpression(const Rule& r, std::string_view text,
                          std::optional<UnsupportedSpecError>* unsupported) {
  auto uses = PredicateUses(r, text, unsupported);
  if (!uses) return uses.error();
  MatchScope* scope = r.lib ? r.lib->scope.get() : nullptr;
  auto m = CompileMatcher(scope, text);
  if (!m) return ExplainCompileError(r, text, m.error());
  if (auto st = CheckPredicateSpecs(r, *uses); !st) return st;
  auto rule_spec = ParseSpec(r.spec);
  SpecVersion have = rule_spec ? *rule_spec : SpecVersion{};
  if ((*m)->ast) {
    // Newest version first, so a condition that selects several newer
    // members is refused for the one that needs the newest spec.
    for (const auto& f : SpecFieldList()) {
      if (f.since.NewerThan(have) && SelectsField(*(*m)->ast, f.name))
        return errors::Errorf("e.{} requires spec: {} or later (engines before {} reject the field)", f.path,
                              f.spec, f.version);
    }
  }
  return {};
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view s) {
  std::string orig(s);
  auto bad = [&] { return errors::Errorf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string num(s.substr(0, i));
    if (num == ".") return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return errors::Errorf("time: missing unit in duration {}", Quote(orig));
    else return errors::Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    total += std::stold(num) * mult;
    if (total > 9.2233720368547758e18L) return bad();
  }
  int64_t v = static_cast<int64_t>(total);
  return neg ? -v : v;
}

Result<int64_t> Correlation::ParseWindow() const { return ParseDuration(window); }

Result<Rule> DecodeRule(std::string_view data, std::optional<UnsupportedSpecError>* unsupported) {
  auto [head, head_err] = ReadHead("x.rule.yaml", data);
  if (!head_err) {
    auto st = CheckSpecSupported(head.name, head.spec, unsupported);
    if (!st) return st.error();
  }
  auto doc = ParseYaml(data);
  if (!doc) return doc.error();
  Rule r;
  auto st = DecodeInto(*doc, r);
  if (!st) return st.error();
  return r;
}

Status Rule::Validate(std::optional<UnsupportedSpecError>* unsupported) {
  validated = false;
  auto check = [&]() -> Status {
    if (!ValidID(id)) return errors::Errorf("id {} must match {}", Quote(id), kIDPattern);
    if (auto st = CheckSpecSupported(id, spec, unsupported); !st) return st;
    if (version < 1) return errors::Errorf("version must be >= 1, got {}", version);
    if (title.empty()) return errors::New("title is required");
    static const std::set<std::string_view> kSev{"info", "low", "medium", "high", "critical"};
    if (!kSev.contains(severity)) return errors::Errorf("invalid severity {}", Quote(severity));
    if (status != "stable" && status != "experimental" && status != "deprecated")
      return errors::Errorf("invalid status {}", Quote(status));
    if (posture != "detect" && posture != "enforce-capable")
      return errors::Errorf("invalid posture {}", Quote(posture));
    if (emit.reason.empty()) return errors::New("emit.reason is required");
    if (tests.empty()) return errors::New("at least one test fixture is required");
    bool has_match = !match.empty(), has_corr = correlation.has_value();
    if (has_match && has_corr)
      return errors::New("exactly one of match or correlation may be set, both are present");
    if (!has_match && !has_corr)
      return errors::New("exactly one of match or correlation must be set, neither is present");
    if (has_match)
      if (auto st = ValidateExpression(*this, match, unsupported); !st) return errors::Wrap(st.error(), "match");
    if (has_corr) {
      for (size_t i = 0; i < correlation->steps.size(); ++i) {
        const auto& s = correlation->steps[i];
        if (auto st = ValidateExpression(*this, s.match, unsupported); !st)
          return errors::Wrap(st.error(), "correlation.steps[{}] ({})", i, s.id);
      }
      const Correlation& c = *correlation;
      if (c.scope != "session")
        return errors::Errorf("correlation.scope {} unsupported (only {})", Quote(c.scope), Quote("session"));
      if (auto w = c.ParseWindow(); !w)
        return errors::Wrap(w.error(), "correlation.window {}", Quote(c.window));
      if (!c.order.empty()) {
        if (c.order != "any" && c.order != "sequence")
          return errors::Errorf("correlation.order {} unsupported ({} or {})", Quote(c.order),
                                Quote("sequence"), Quote("any"));
        auto v = ParseSpec(spec);
        if (v && SpecVersion{1, 1}.NewerThan(*v))
          return errors::New(
              "correlation.order requires spec: threat-rules/v1.1 or later (engines before v1.1 "
              "reject the field)");
      }
      if (c.steps.size() < 2) return errors::Errorf("correlation requires >= 2 steps, got {}", c.steps.size());
      for (size_t i = 0; i < c.steps.size(); ++i)
        if (c.steps[i].id.empty()) return errors::Errorf("correlation.steps[{}] missing id", i);
    }
    for (size_t i = 0; i < tests.size(); ++i) {
      const Fixture& f = tests[i];
      if (f.name.empty()) return errors::Errorf("tests[{}] missing name", i);
      if (f.verdict != "match" && f.verdict != "no_match")
        return errors::Errorf("tests[{}] ({}) invalid verdict {}", i, f.name, Quote(f.verdict));
      if (f.events.empty()) return errors::Errorf("tests[{}] ({}) requires at least one event", i, f.name);
    }
    return {};
  };
  auto st = check();
  validated = st.has_value();
  return st;
}

Status CheckMaturity(const Rule& r) {
  if (r.status == "stable") {
    bool m = false, n = false;
    for (const auto& f : r.tests) {
      m = m || f.verdict == "match";
      n = n || f.verdict == "no_match";
    }
    if (!m || !n)
      return errors::Errorf("stable rule {} must have at least one {} and one {} fixture", Quote(r.id),
                            Quote("match"), Quote("no_match"));
    return {};
  }
  if (r.status == "experimental" || r.status == "deprecated") return {};
  return errors::Errorf("rule {} has invalid status {}", Quote(r.id), Quote(r.status));
}

}  // namespace wispen::morvellanobserve::threatrules
