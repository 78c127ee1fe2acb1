// Building the predicate library of a pack: decoding its predicate files and
// catalogs, registering predicates, setting aside those that need a newer
// spec, resolving bodies in dependency order, and the library's check; and
// binding rules to it.

#include "pkg/morvellanobserve/threatrules/library.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/core.h>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library_detail.h"
#include "lib/yaml/decode.h"
#include "pkg/morvellanobserve/threatrules/yaml_tree.h"

namespace wispen::morvellanobserve::threatrules {

PredicateLibrary::PredicateLibrary() : state_(std::make_unique<State>()) {}
PredicateLibrary::~PredicateLibrary() = default;

std::vector<concepts::Catalog> PredicateLibrary::Catalogs() const {
  std::vector<concepts::Catalog> out;
  for (const auto& c : state_->catalogs) out.push_back(*c);
  return out;
}

namespace {

using YK = YamlNode::Kind;

// ---------------------------------------------------------------------------
// Strict decoding of a predicates file.

struct PredicateDefinition {
  std::string name;
  std::vector<std::string> params;
  std::string description;
  std::string body;
  std::vector<PredicateTest> tests;
};

struct PredicateFile {
  std::string library;
  int64_t version = 0;
  std::string spec;
  std::string description;
  std::vector<PredicateDefinition> definitions;
};


// Fixture events are read as the fixtures of rules read them.
Status FixtureEvent(const YamlNode& n, Event& out) {
  if (n.kind != YK::kMap && n.kind != YK::kNull) return yaml::TypeError(n, "map[string]interface {}");
  auto v = YamlToJson(n);
  if (!v) return v.error();
  if (v->is_null()) *v = json::Value::Object();
  auto ev = UnmarshalEvent(json::Encode(*v));
  if (!ev) return errors::Wrap(ev.error(), "yaml: line {}: fixture event", n.line);
  out = std::move(*ev);
  return {};
}

Status DecodePredicateFile(std::string_view data, PredicateFile& f) {
  auto doc = ParseYaml(data);
  if (!doc) return doc.error();
  if (doc->kind != YK::kMap) return yaml::TypeError(*doc, "threatrules.PredicateFile");
  return yaml::DecodeMembers(
      *doc, "threatrules.PredicateFile", {"library", "version", "spec", "description", "definitions"},
      [&](std::string_view k, const YamlNode& v) -> Status {
        if (k == "library") return yaml::DecodeText(v, f.library);
        if (k == "version") return yaml::DecodeInt(v, f.version);
        if (k == "spec") return yaml::DecodeText(v, f.spec);
        if (k == "description") return yaml::DecodeText(v, f.description);
        return yaml::DecodeList(v, "[]threatrules.PredicateDefinition", f.definitions,
                    [](const YamlNode& dn, PredicateDefinition& d) {
                      return yaml::DecodeMembers(
                          dn, "threatrules.PredicateDefinition", {"name", "params", "description", "body", "tests"},
                          [&](std::string_view dk, const YamlNode& dv) -> Status {
                            if (dk == "name") return yaml::DecodeText(dv, d.name);
                            if (dk == "params")
                              return yaml::DecodeList(dv, "[]string", d.params,
                                          [](const YamlNode& pn, std::string& s) { return yaml::DecodeText(pn, s); });
                            if (dk == "description") return yaml::DecodeText(dv, d.description);
                            if (dk == "body") return yaml::DecodeText(dv, d.body);
                            return yaml::DecodeList(dv, "[]threatrules.PredicateTest", d.tests,
                                        [](const YamlNode& tn, PredicateTest& t) {
                                          return yaml::DecodeMembers(tn, "threatrules.PredicateTest",
                                                         {"name", "match", "verdict", "events"},
                                                         [&](std::string_view tk, const YamlNode& tv) -> Status {
                                                           if (tk == "name") return yaml::DecodeText(tv, t.name);
                                                           if (tk == "match") return yaml::DecodeText(tv, t.match);
                                                           if (tk == "verdict") return yaml::DecodeText(tv, t.verdict);
                                                           return yaml::DecodeList(tv, "[]map[string]interface {}", t.events,
                                                                       FixtureEvent);
                                                         });
                                        });
                          });
                    });
      });
}

bool ValidParam(std::string_view s) {
  if (s.empty()) return false;
  char c0 = s[0];
  if (!((c0 >= 'a' && c0 <= 'z') || c0 == '_')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Status ValidateDefinition(const PredicateDefinition& d) {
  if (d.params.empty()) return errors::New("no params: a predicate reads only what it is given, so it is given something");
  if (sys::TrimSpace(d.description).empty()) return errors::New("no description");
  if (sys::TrimSpace(d.body).empty()) return errors::New("no body");
  if (d.tests.empty()) return errors::New("at least one test is required");
  for (size_t i = 0; i < d.params.size(); ++i) {
    bool repeat = std::find(d.params.begin(), d.params.begin() + static_cast<long>(i), d.params[i]) !=
                  d.params.begin() + static_cast<long>(i);
    if (!ValidParam(d.params[i]) || repeat)
      return errors::Errorf("param {}: want distinct names like e or path", Quote(d.params[i]));
  }
  bool event_only = d.params.size() == 1 && d.params[0] == kEventVariable;
  std::set<std::string> names;
  for (const auto& t : d.tests) {
    if (t.name.empty() || !names.insert(t.name).second)
      return errors::Errorf("test {}: want a name of its own", Quote(t.name));
    if (t.verdict != "match" && t.verdict != "no_match")
      return errors::Errorf("test {}: verdict {}: want {} or {}", t.name, Quote(t.verdict), "match", "no_match");
    if (t.events.empty()) return errors::Errorf("test {}: no events", t.name);
    if (t.match.empty() && !event_only)
      return errors::Errorf(
          "test {}: no match: say how the predicate is called (only a predicate of the event alone, params: [{}], "
          "has a default)",
          t.name, kEventVariable);
  }
  return {};
}

Status ValidatePredicateFile(const PredicateFile& f) {
  if (!ValidID(f.library)) return errors::Errorf("library {}: want a name like credentials", Quote(f.library));
  if (f.version <= 0) return errors::Errorf("version {}: want 1 or more", f.version);
  if (f.definitions.empty()) return errors::New("no definitions");
  for (const auto& d : f.definitions)
    if (auto st = ValidateDefinition(d); !st) return errors::Wrap(st.error(), "predicate {}", d.name);
  return {};
}

FileKind KindOfName(std::string_view name) {
  for (FileKind k : {FileKind::kRule, FileKind::kCatalog, FileKind::kPredicates})
    if (name.ends_with(Suffix(k))) return k;
  return FileKind::kNone;
}

bool ValidPredicateName(std::string_view s) { return concepts::ValidPredicateName(s); }

std::string CatalogDescription(std::string_view about, std::string_view catalog) {
  return fmt::format("True for {} ({}): of either tier, or of the tier and the kinds given after it.", about, catalog);
}

}  // namespace

std::vector<std::string> DefinitionFile::Declares() const {
  std::vector<std::string> out;
  auto doc = ParseYaml(data);
  if (!doc || doc->kind != YK::kMap) return out;
  if (const YamlNode* preds = doc->Find("predicates"); preds && preds->kind == YK::kMap)
    for (const auto& [k, v] : preds->members)
      if (v.kind == YK::kScalar) out.push_back(v.text);
  if (const YamlNode* defs = doc->Find("definitions"); defs && defs->kind == YK::kSequence)
    for (const auto& d : defs->items)
      if (d.kind == YK::kMap)
        if (const YamlNode* n = d.Find("name"); n && n->kind == YK::kScalar) out.push_back(n->text);
  return out;
}

Result<DefinitionFile> ReadDefinitionFile(std::string_view name, std::string_view data) {
  auto [head, err] = ReadHead(name, data);
  if (err) return *err;
  return DefinitionFile{std::string(name), std::string(data), head};
}

bool DefinitionResult::OK() const { return !err && (catalog || expected == actual); }

std::string DefinitionResult::String() const {
  if (catalog) {
    if (err) return fmt::format("catalog {} ({}): {}", name, source, err->Message());
    return fmt::format("catalog {} ({})", name, source);
  }
  if (err) return fmt::format("predicate {}/{}: error: {}", name, fixture, err->Message());
  return fmt::format("predicate {}/{}: expected {}, got {}", name, fixture, expected, actual);
}

Result<std::shared_ptr<const Library>> NewLibrary(std::vector<DefinitionFile> files,
                                                 std::vector<SkippedRule>* skipped) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  auto lib = std::make_shared<PredicateLibrary>();
  auto& st = lib->mutable_state();
  std::vector<Predicate> info;
  struct Kept {
    std::shared_ptr<detail::Pred> pred;
    PredicateDefinition def;
  };
  std::vector<Kept> kept;
  std::map<std::string, std::string> catalog_files, library_files;
  std::map<std::string, std::string> registered_by;  // every name a loaded file registered

  auto register_pred = [&](const std::string& file, std::shared_ptr<detail::Pred> p, Predicate desc) -> Status {
    if (!ValidPredicateName(p->name))
      return errors::Errorf("{}: predicate {}: want a name like credential_read", file, Quote(p->name));
    if (detail::CelsOwn(p->name)) return errors::Errorf("{}: predicate {}: the name is CEL's own", file, Quote(p->name));
    if (auto it = st.predicates.find(p->name); it != st.predicates.end())
      return errors::Errorf("{}: predicate {} is already defined in {}", file, p->name, it->second->source);
    registered_by[p->name] = file;
    st.predicates[p->name] = std::move(p);
    info.push_back(std::move(desc));
    return {};
  };

  for (const auto& file : files) {
    FileKind kind = KindOfName(file.name);
    if (kind != FileKind::kCatalog && kind != FileKind::kPredicates)
      return errors::Errorf("{}: not a definitions file (want {} or {})", file.name, Suffix(FileKind::kCatalog),
                            Suffix(FileKind::kPredicates));
    std::optional<Head> head = file.head;
    if (!head) {
      auto [h, err] = ReadHead(file.name, file.data);
      if (!err) head = h;
    }
    SpecVersion spec{2, 0};
    if (head) {
      auto v = ParseSpec(head->spec);
      if (!v) return errors::Wrap(v.error(), "{}", file.name);
      if (v->NewerThan(MaxSpecVersion())) {
        UnsupportedSpecError u;
        u.definitions = fmt::format("{} {}", KindWord(kind), head->name.empty() ? "(no name)" : head->name);
        u.required = head->spec;
        if (skipped) skipped->push_back({file.name, u});
        for (const auto& n : file.Declares())
          if (!st.later.contains(n)) st.later[n] = {n, file.name, head->spec};
        continue;
      }
      if (v->NewerThan(spec)) spec = *v;
    }
    if (kind == FileKind::kCatalog) {
      auto cat = concepts::Decode(file.data);
      if (!cat) return errors::Wrap(cat.error(), "{}", file.name);
      if (auto it = catalog_files.find(cat->name); it != catalog_files.end())
        return errors::Errorf("{}: catalog {} is already declared by {}", file.name, cat->name, it->second);
      catalog_files[cat->name] = file.name;
      auto shared = std::make_shared<const concepts::Catalog>(std::move(*cat));
      st.catalogs.push_back(shared);
      lib->sources_.push_back(file.name);
      for (const auto& form : shared->PredicateForms()) {
        if (form.name.empty()) continue;
        auto p = std::make_shared<detail::Pred>();
        p->name = form.name;
        p->source = file.name;
        p->spec = spec;
        p->catalog = shared;
        p->render = form.render;
        Predicate desc{form.name, form.name + "(subject[, tier[, kind...]])", CatalogDescription(form.about, shared->name),
                       file.name, shared->name};
        if (auto rs = register_pred(file.name, std::move(p), std::move(desc)); !rs) return rs.error();
      }
      continue;
    }
    PredicateFile pf;
    if (auto ds = DecodePredicateFile(file.data, pf); !ds) return errors::Wrap(ds.error(), "{}", file.name);
    if (auto vs = ValidatePredicateFile(pf); !vs) return errors::Wrap(vs.error(), "{}", file.name);
    if (auto it = library_files.find(pf.library); it != library_files.end())
      return errors::Errorf("{}: library {} is already declared by {}", file.name, pf.library, it->second);
    library_files[pf.library] = file.name;
    for (auto& d : pf.definitions) {
      auto p = std::make_shared<detail::Pred>();
      p->name = d.name;
      p->source = file.name;
      p->spec = spec;
      p->params = d.params;
      p->text = d.body;
      std::string sig = d.name + "(";
      for (size_t i = 0; i < d.params.size(); ++i) sig += (i ? ", " : "") + d.params[i];
      sig += ")";
      Predicate desc{d.name, sig, std::string(sys::TrimSpace(d.description)), file.name, ""};
      auto keep = p;
      if (auto rs = register_pred(file.name, std::move(p), std::move(desc)); !rs) return rs.error();
      kept.push_back({std::move(keep), std::move(d)});
    }
  }

  const auto& shared = Env();
  if (!shared) return errors::Wrap(shared.error(), "build CEL env");

  // Setting aside: names a loaded file registered are the loaded ones.
  for (const auto& [name, file] : registered_by) st.later.erase(name);
  for (auto& k : kept) {
    auto ast = shared->env.Parse(k.pred->text);
    if (!ast) return errors::Wrap(ast.error(), "{}: predicate {}: body", k.pred->source, k.pred->name);
    k.pred->calls = CallNames(*ast->root);
    k.pred->written = std::make_shared<const cel::Ast>(std::move(*ast));
  }
  std::set<std::string> aside;
  for (bool changed = !st.later.empty(); changed;) {
    changed = false;
    for (auto& k : kept) {
      if (aside.contains(k.pred->name)) continue;
      for (const auto& call : k.pred->calls) {
        auto it = st.later.find(call);
        if (it == st.later.end()) continue;
        detail::LaterPredicate lp{k.pred->name + " -> " + it->second.chain, it->second.source, it->second.required};
        st.later[k.pred->name] = lp;
        aside.insert(k.pred->name);
        st.predicates.erase(k.pred->name);
        changed = true;
        break;
      }
    }
  }
  std::erase_if(kept, [&](const Kept& k) { return aside.contains(k.pred->name); });
  std::erase_if(info, [&](const Predicate& p) { return aside.contains(p.name) && p.catalog.empty(); });
  for (auto& k : kept)
    for (const auto& call : k.pred->calls)
      if (st.predicates.contains(call)) k.pred->uses.push_back(call);

  if (st.predicates.empty() && st.catalogs.empty() && st.later.empty()) return std::shared_ptr<const Library>();

  for (const auto& [name, p] : st.predicates) st.order.push_back(name);
  std::sort(info.begin(), info.end(), [](const Predicate& a, const Predicate& b) { return a.name < b.name; });
  lib->info_ = std::move(info);

  cel::Env env = shared->env;
  std::vector<cel::Macro> macros;
  for (const auto& name : st.order) macros.push_back(detail::MacroOf(st.predicates[name]));
  env.AddMacros(std::move(macros));
  st.scope = std::make_shared<MatchScope>();
  st.scope->env = env;

  // Resolving, depth first in name order.
  enum class Mark { kNone, kBusy, kDone };
  std::map<std::string, Mark> marks;
  // Finishing one predicate whose callees are resolved: its body is parsed
  // with the library's macros, so nested calls expand with resolved bodies.
  auto finish = [&](const std::string& name) -> Status {
    auto& p = *st.predicates.at(name);
    if (p.IsCatalog()) return {};
    auto ast = st.scope->env.Parse(p.text);
    if (!ast) return errors::Wrap(ast.error(), "{}: predicate {}: body", p.source, name);
    std::vector<std::string> reads, binds;
    detail::Hygienic(name, *ast->root, p.params, &reads, &binds);
    std::string params;
    for (size_t i = 0; i < p.params.size(); ++i) params += (i ? ", " : "") + p.params[i];
    for (const auto& r : reads) {
      if (std::find(p.params.begin(), p.params.end(), r) == p.params.end())
        return errors::Errorf(
            "{}: predicate {}: body reads {}, which is not one of its params ({}): a predicate reads only what it is "
            "given",
            p.source, name, Quote(r), params);
      if (std::find(binds.begin(), binds.end(), r) != binds.end())
        return errors::Errorf(
            "{}: predicate {}: param {} is bound by the body and also read outside that binding: a name the predicate "
            "binds for its caller means nothing outside it",
            p.source, name, Quote(r));
    }
    for (const auto& param : p.params) {
      bool used = std::find(reads.begin(), reads.end(), param) != reads.end() ||
                  std::find(binds.begin(), binds.end(), param) != binds.end();
      if (!used) return errors::Errorf("{}: predicate {}: param {} is not used", p.source, name, Quote(param));
    }
    p.body_nodes = detail::CountNodes(*ast->root);
    p.body = std::shared_ptr<const cel::Expr>(std::move(ast->root));
    p.binds = std::move(binds);
    return {};
  };
  // The walk keeps its own stack (a frame per predicate in progress, with
  // the next callee to visit), so a long chain of calls in a pack cannot
  // exhaust the thread's stack.
  struct Frame {
    std::string name;
    size_t next = 0;
  };
  for (const auto& root : st.order) {
    if (marks[root] == Mark::kDone) continue;
    std::vector<Frame> stack{{root, 0}};
    marks[root] = Mark::kBusy;
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& p = *st.predicates.at(top.name);
      if (top.next < p.uses.size()) {
        const std::string& use = p.uses[top.next++];
        Mark& m = marks[use];
        if (m == Mark::kBusy) {
          std::string cycle;
          for (const auto& f : stack) cycle += f.name + " -> ";
          return errors::Errorf("{}: predicate {} calls itself: {}{}", st.predicates.at(use)->source, use, cycle, use);
        }
        if (m == Mark::kNone) {
          m = Mark::kBusy;
          stack.push_back({use, 0});
          continue;
        }
        const auto& called = *st.predicates.at(use);
        if (called.spec.NewerThan(p.spec))
          return errors::Errorf("{}: predicate {} calls {} ({}), which requires spec: {}: declare it in {} too",
                                p.source, top.name, use, called.source, called.spec.String(), p.source);
        continue;
      }
      std::string done = top.name;
      marks[done] = Mark::kDone;
      if (auto rs = finish(done); !rs) return rs.error();
      stack.pop_back();
      if (!stack.empty()) {
        const auto& caller = *st.predicates.at(stack.back().name);
        const auto& called = *st.predicates.at(done);
        if (called.spec.NewerThan(caller.spec))
          return errors::Errorf("{}: predicate {} calls {} ({}), which requires spec: {}: declare it in {} too",
                                caller.source, stack.back().name, done, called.source, called.spec.String(),
                                caller.source);
      }
    }
  }

  for (auto& k : kept)
    for (auto& t : k.def.tests) {
      if (t.match.empty()) t.match = k.pred->name + "(e)";
      st.tests.push_back({k.pred->name, k.pred->source, std::move(t)});
    }

  auto out = std::make_shared<Library>();
  out->scope = st.scope;
  out->defs = std::move(lib);
  return std::shared_ptr<const Library>(std::move(out));
}

Result<std::vector<PredicateUse>> PredicateLibrary::Uses(std::string_view rule_id, std::string_view expr,
                                                         std::optional<UnsupportedSpecError>* unsupported) const {
  std::vector<PredicateUse> out;
  auto ast = AsWritten(expr);
  if (!ast) return out;
  for (const auto& name : CallNames(*ast->root)) {
    if (auto it = state_->later.find(name); it != state_->later.end()) {
      UnsupportedSpecError u;
      u.rule_id = std::string(rule_id);
      u.required = it->second.required;
      u.predicate = it->second.chain;
      u.source = it->second.source;
      if (unsupported) *unsupported = u;
      return u.ToError();
    }
    if (auto it = state_->predicates.find(name); it != state_->predicates.end())
      out.push_back({name, it->second->source, it->second->spec});
  }
  return out;
}

std::vector<std::string> PredicateLibrary::Reachable(const std::vector<std::string>& names) const {
  std::set<std::string> marked;
  std::vector<std::string> stack(names.rbegin(), names.rend());
  while (!stack.empty()) {
    std::string n = stack.back();
    stack.pop_back();
    auto it = state_->predicates.find(n);
    if (it == state_->predicates.end() || !marked.insert(n).second) continue;
    for (auto u = it->second->uses.rbegin(); u != it->second->uses.rend(); ++u) stack.push_back(*u);
  }
  return {marked.begin(), marked.end()};
}

std::vector<DefinitionResult> PredicateLibrary::Check() const {
  std::vector<DefinitionResult> out;
  for (size_t i = 0; i < state_->catalogs.size(); ++i) {
    DefinitionResult r;
    r.catalog = true;
    r.name = state_->catalogs[i]->name;
    r.source = sources_[i];
    if (auto st = state_->catalogs[i]->Check(); !st) r.err = st.error();
    out.push_back(std::move(r));
  }
  std::vector<DefinitionResult> fixtures;
  for (const auto& t : state_->tests) {
    DefinitionResult r;
    r.name = t.predicate;
    r.source = t.source;
    r.fixture = t.test.name;
    r.expected = t.test.verdict;
    r.actual = "no_match";
    auto m = CompileMatcher(state_->scope.get(), t.test.match);
    if (!m) {
      r.err = m.error();
    } else {
      for (const auto& ev : t.test.events) {
        auto hit = EvalAlone(**m, ev);
        if (!hit) {
          r.err = hit.error();
          break;
        }
        if (*hit) {
          r.actual = "match";
          break;
        }
      }
    }
    fixtures.push_back(std::move(r));
  }
  std::stable_sort(fixtures.begin(), fixtures.end(),
                   [](const DefinitionResult& a, const DefinitionResult& b) { return a.name < b.name; });
  for (auto& f : fixtures) out.push_back(std::move(f));
  return out;
}

std::vector<std::pair<std::string, PredicateTest>> PredicateLibrary::Fixtures() const {
  std::vector<std::pair<std::string, PredicateTest>> out;
  out.reserve(state_->tests.size());
  for (const auto& t : state_->tests) out.emplace_back(t.predicate, t.test);
  return out;
}

// ---------------------------------------------------------------------------
// Rules bound to a library.

const PredicateLibrary* DefinitionsOf(const Library* lib) { return lib ? lib->defs.get() : nullptr; }

std::shared_ptr<const Library> Definitions(const Rule& rule) { return rule.lib; }

Result<Rule> DecodeRuleWith(std::shared_ptr<const Library> lib, std::string_view data,
                            std::optional<UnsupportedSpecError>* unsupported) {
  auto r = DecodeRule(data, unsupported);
  if (!r) return r;
  r->lib = std::move(lib);
  return r;
}

Result<Rule> DecodeValid(std::shared_ptr<const Library> lib, std::string_view path, std::string_view data,
                         std::optional<UnsupportedSpecError>* unsupported) {
  auto r = DecodeRuleWith(std::move(lib), data, unsupported);
  if (!r) return errors::Wrap(r.error(), "{}: decode", path);
  if (auto st = r->Validate(unsupported); !st) return errors::Wrap(st.error(), "{}: validate", path);
  return r;
}

Result<Rule> LoadRule(std::shared_ptr<const Library> lib, const std::filesystem::path& path) {
  auto data = sys::ReadRegularFile(path, kPackFileMaxBytes);
  if (!data) return data.error();
  return DecodeValid(std::move(lib), path.string(), *data);
}

std::vector<std::string> Calls(const Rule& rule) {
  const PredicateLibrary* defs = DefinitionsOf(rule.lib.get());
  if (!defs) return {};
  std::vector<std::string> names;
  for (const auto& ast : Written(rule))
    for (auto& n : CallNames(*ast.root)) names.push_back(std::move(n));
  return defs->Reachable(names);
}

Result<std::vector<PredicateUse>> PredicateUses(const Rule& rule, std::string_view expr,
                                                std::optional<UnsupportedSpecError>* unsupported) {
  const PredicateLibrary* defs = DefinitionsOf(rule.lib.get());
  if (!defs) return std::vector<PredicateUse>{};
  return defs->Uses(rule.id, expr, unsupported);
}

Error ExplainCompileError(const Rule& rule, std::string_view expr, Error err) {
  auto ast = AsWritten(expr);
  if (!ast) return err;
  const PredicateLibrary* defs = DefinitionsOf(rule.lib.get());
  for (const auto& name : CallNames(*ast->root)) {
    if (!concepts::ValidPredicateName(name) || detail::BaseFunction(name)) continue;
    if (defs && defs->state().predicates.contains(name)) continue;
    Error hint = errors::Errorf(
        "{} is not a predicate of the definitions this rule was loaded with: a pack's definitions are its {} and {} "
        "files, found when the pack's directory is loaded",
        name, Suffix(FileKind::kCatalog), Suffix(FileKind::kPredicates));
    return errors::Join({std::move(err), std::move(hint)});
  }
  return err;
}

Status CheckPredicateSpecs(const Rule& rule, const std::vector<PredicateUse>& uses) {
  auto v = ParseSpec(rule.spec);
  SpecVersion have = v ? *v : SpecVersion{};
  for (const auto& u : uses)
    if (u.spec.NewerThan(have))
      return errors::Errorf(
          "the predicate {} ({}) requires spec: {} or later (an engine before it does not load the predicate)", u.name,
          u.source, u.spec.String());
  return {};
}

std::vector<cel::Ast> Written(const Rule& rule) {
  std::vector<cel::Ast> out;
  auto add = [&](const std::string& text) {
    if (auto ast = AsWritten(text)) out.push_back(std::move(*ast));
  };
  if (rule.correlation)
    for (const auto& s : rule.correlation->steps) add(s.match);
  else
    add(rule.match);
  return out;
}

}  // namespace wispen::morvellanobserve::threatrules
