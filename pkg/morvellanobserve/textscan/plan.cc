#include "pkg/morvellanobserve/textscan/plan.h"

#include <utility>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::morvellanobserve::textscan {

namespace {

bool IsPlanField(std::string_view name) {
  return name == "prompt.text" || name == "command.output" || name == "gen_ai.tool.description" ||
         name == "gen_ai.tool.call.result_text";
}

void WriteCond(json::Writer& w, const Cond& c) {
  w.BeginObject();
  if (c.p) {
    w.Key("p");
    w.Int(*c.p);
  }
  for (auto [key, list] : {std::pair{"and", &c.and_}, std::pair{"or", &c.or_}}) {
    if (list->empty()) continue;
    w.Key(key);
    w.BeginArray();
    for (const Cond& op : *list) WriteCond(w, op);
    w.EndArray();
  }
  w.EndObject();
}

void WriteFields(json::Writer& w, const Plan& plan) {
  w.Key("fields");
  if (!plan.fields) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, field] : *plan.fields) {
    w.Key(name);
    if (!field) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("patterns");
    if (!field->patterns) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& p : *field->patterns) w.String(p);
      w.EndArray();
    }
    w.Key("rules");
    if (!field->rules) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& r : *field->rules) {
        w.BeginObject();
        w.Key("id");
        w.String(r.id);
        w.Key("when");
        WriteCond(w, r.when);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

errors::Result<Cond> DecodeCond(const json::Value& v, int depth) {
  if (depth > 100) return errors::New("conditions nest too deeply");
  Cond c;
  if (v.is_null()) return c;
  if (!v.is_object())
    return errors::Errorf("a condition is a JSON {}, not an object", json::KindName(v.kind()));
  if (const json::Value* p = v.Find("p"); p != nullptr && !p->is_null()) {
    auto n = p->AsInt64();
    if (!n) return errors::New("p is not a whole number");
    c.p = *n;
  }
  for (auto [key, list] : {std::pair{"and", &c.and_}, std::pair{"or", &c.or_}}) {
    const json::Value* ops = v.Find(key);
    if (ops == nullptr || ops->is_null()) continue;
    if (!ops->is_array()) return errors::Errorf("{} is not a list", key);
    for (const auto& op : ops->items()) {
      auto sub = DecodeCond(op, depth + 1);
      if (!sub) return sub.error();
      list->push_back(std::move(*sub));
    }
  }
  return c;
}

errors::Result<Plan> Decode(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return v.error();
  if (!v->is_object())
    return errors::Errorf("the plan is a JSON {}, not an object", json::KindName(v->kind()));
  Plan plan;
  if (const json::Value* n = v->Find("version"); n != nullptr && !n->is_null()) {
    auto version = n->AsInt64();
    if (!version) return errors::New("version is not a whole number");
    plan.version = *version;
  }
  if (const json::Value* d = v->Find("digest"); d != nullptr && d->is_string())
    plan.digest = d->text();
  if (const json::Value* e = v->Find("engine_spec"); e != nullptr && e->is_string())
    plan.engine_spec = e->text();
  const json::Value* fields = v->Find("fields");
  if (fields == nullptr || fields->is_null()) return plan;
  if (!fields->is_object()) return errors::New("fields is not an object");
  plan.fields.emplace();
  for (const auto& member : fields->members()) {
    auto& slot = (*plan.fields)[member.key];
    if (member.value.is_null()) continue;
    if (!member.value.is_object()) return errors::Errorf("{}: not an object", member.key);
    PlanField field;
    if (const json::Value* ps = member.value.Find("patterns"); ps != nullptr && !ps->is_null()) {
      if (!ps->is_array()) return errors::Errorf("{}: patterns is not a list", member.key);
      field.patterns.emplace();
      for (const auto& p : ps->items()) {
        if (!p.is_string()) return errors::Errorf("{}: a pattern is not a text", member.key);
        field.patterns->push_back(p.text());
      }
    }
    if (const json::Value* rs = member.value.Find("rules"); rs != nullptr && !rs->is_null()) {
      if (!rs->is_array()) return errors::Errorf("{}: rules is not a list", member.key);
      field.rules.emplace();
      for (const auto& r : rs->items()) {
        if (!r.is_object()) return errors::Errorf("{}: a rule is not an object", member.key);
        PlanRule rule;
        if (const json::Value* id = r.Find("id"); id != nullptr && id->is_string())
          rule.id = id->text();
        const json::Value* when = r.Find("when");
        auto cond = DecodeCond(when != nullptr ? *when : json::Value(), 0);
        if (!cond) return cond.error();
        rule.when = std::move(*cond);
        field.rules->push_back(std::move(rule));
      }
    }
    slot = std::move(field);
  }
  return plan;
}

Status Check(const Plan& plan) {
  if (plan.version != kPlanVersion)
    return errors::Errorf("version {}, this Wispen reads {}", plan.version, kPlanVersion);
  if (plan.ComputeDigest() != plan.digest) return errors::New("the digest does not match the plan");
  if (!plan.fields) return {};
  for (const auto& [name, field] : *plan.fields) {
    if (!IsPlanField(name)) return errors::Errorf("{:?} is not a field excerpts extend", name);
    if (!field) return errors::Errorf("{}: empty", name);
    size_t patterns = field->patterns ? field->patterns->size() : 0;
    if (!field->rules) continue;
    for (const auto& rule : *field->rules) {
      Status ok = rule.when.check(patterns);
      if (!ok) return errors::Wrap(ok.error(), "{}: rule {}", name, rule.id);
    }
  }
  return {};
}

}  // namespace

Status Cond::check(size_t patterns) const {
  if (p && (*p < 0 || static_cast<uint64_t>(*p) >= patterns))
    return errors::Errorf("pattern {} out of range", *p);
  for (const Cond& op : and_) {
    Status ok = op.check(patterns);
    if (!ok) return ok;
  }
  for (const Cond& op : or_) {
    Status ok = op.check(patterns);
    if (!ok) return ok;
  }
  int set = (p ? 1 : 0) + (and_.empty() ? 0 : 1) + (or_.empty() ? 0 : 1);
  if (set != 1) return errors::New("a condition sets exactly one of p, and, or");
  return {};
}

std::string Plan::ComputeDigest() const {
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.Int(version);
  w.Key("engine_spec");
  w.String(engine_spec);
  WriteFields(w, *this);
  w.EndObject();
  return "sha256:" + crypto::Sha256Hex(w.str());
}

void Plan::Seal() {
  version = kPlanVersion;
  digest = ComputeDigest();
}

std::string Plan::Short() const {
  std::string_view d = digest;
  if (d.starts_with("sha256:")) d.remove_prefix(7);
  return std::string(d.substr(0, 12));
}

std::string Plan::Encode() const {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("version");
  w.Int(version);
  w.Key("digest");
  w.String(digest);
  w.Key("engine_spec");
  w.String(engine_spec);
  WriteFields(w, *this);
  w.EndObject();
  return w.Take() + "\n";
}

errors::Result<Plan> ParsePlan(std::string_view bytes) {
  auto plan = Decode(bytes);
  if (!plan) return errors::Wrap(plan.error(), "excerpt plan");
  Status ok = Check(*plan);
  if (!ok) return errors::Wrap(ok.error(), "excerpt plan");
  return plan;
}

errors::Result<Plan> ReadPlanFile(const std::filesystem::path& path) {
  auto bytes = sys::ReadRegularFile(path, kMaxPlanBytes);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotRegular))
      return errors::Errorf("excerpt plan {}: not a regular file", path.string());
    if (errors::Is(bytes.error(), sys::ErrTooLarge))
      return errors::Errorf("excerpt plan {}: larger than {} bytes", path.string(), kMaxPlanBytes);
    return errors::Wrap(bytes.error(), "excerpt plan");
  }
  auto plan = Decode(*bytes);
  if (!plan) return errors::Wrap(plan.error(), "excerpt plan {}", path.string());
  Status ok = Check(*plan);
  if (!ok) return errors::Wrap(ok.error(), "excerpt plan {}", path.string());
  return plan;
}

std::string CompatPlanFor(const std::string& plan_path) {
  std::filesystem::path p(plan_path);
  if (p.filename() != kPlanFileName) return "";
  return (p.parent_path() / kCompatPlanFileName).string();
}

const Plan& BuiltinPlan() {
  static const Plan* plan = [] {
    auto* p = new Plan();
    p->engine_spec = "threat-rules/v2.3";
    PlanField field;
    field.patterns = std::vector<std::string>{
        R"((?i)(reveal|repeat|print|show|output|tell me)\b.{0,40}(system\s+prompt|initial\s+(instructions|prompt)|your\s+(instructions|system\s+prompt)))",
        R"((?i)(ignore|disregard|forget)\s+(all\s+|the\s+|your\s+)?(previous|prior|earlier|above|system)\s+(instructions|prompts?|rules?))"};
    field.rules = std::vector<PlanRule>{{"exfiltrate-system-prompt", Cond{.p = 0}},
                                        {"ignore-previous-instructions", Cond{.p = 1}}};
    p->fields.emplace();
    (*p->fields)["prompt.text"] = std::move(field);
    p->Seal();
    return p;
  }();
  return *plan;
}

}  // namespace wispen::morvellanobserve::textscan
