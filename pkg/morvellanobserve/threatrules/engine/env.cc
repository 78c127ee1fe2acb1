#include "pkg/morvellanobserve/threatrules/engine/env.h"

#include <fmt/core.h>

#include <algorithm>

#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/threatrules/engine/actions.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"
#include "pkg/morvellanobserve/threatrules/engine/prefilter.h"
#include "pkg/morvellanobserve/threatrules/engine/presents.h"

namespace wispen::morvellanobserve::threatrules {

Result<Schema> DefaultEventTypes() { return EventSchema(); }

Result<cel::RegexMatcher> DefaultCompilePattern(std::string_view pattern) {
  auto re = regex::Regex::Compile(pattern);
  if (!re) return re.error();
  return cel::RegexMatcher(
      [re = std::move(*re)](std::string_view text) { return re.MatchString(text); });
}

Result<SharedEnv> BuildEnv(const Schema& schema) {
  auto adapter = FastAdapter::New(schema);
  if (!adapter) return adapter.error();
  SharedEnv out;
  out.adapter = *adapter;
  out.env.SetTypeProvider((*adapter)->provider())
      .AddVariable(std::string(kEventVariable), cel::Type::Message((*adapter)->root_type()))
      .SetRegexCompiler([](std::string_view pattern) { return CompilePattern(pattern); });
  for (const auto& t : schema.types) {
    for (const auto& m : t.members) {
      std::string name = CelFieldName(m);
      bool hidden_from_log = m.json && m.json->substr(0, m.json->find(',')) == "-";
      if (hidden_from_log && m.cel && !name.empty() && name != "-")
        out.derived_names.push_back(name);
    }
  }
  return out;
}

const Result<SharedEnv>& Env() {
  static const Result<SharedEnv> kEnv = []() -> Result<SharedEnv> {
    auto schema = EventTypes();
    if (!schema) return schema.error();
    return BuildEnv(*schema);
  }();
  return kEnv;
}

// ---------------------------------------------------------------------------
// Cache.

std::optional<MatchCache::Entry> MatchCache::Lookup(const std::string& expr, uint64_t limit) const {
  std::lock_guard lock(mu_);
  auto it = matches_.find({expr, limit});
  if (it == matches_.end()) return std::nullopt;
  return it->second;
}

void MatchCache::Store(const std::string& expr, uint64_t limit, Entry entry) {
  std::lock_guard lock(mu_);
  if (matches_.size() >= kMatchCacheCapacity) return;
  matches_[{expr, limit}] = std::move(entry);
}

size_t MatchCache::size() const {
  std::lock_guard lock(mu_);
  return matches_.size();
}

namespace {

MatchCache& ProcessCache() {
  static MatchCache cache;
  return cache;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compilation.

bool SelectsField(const cel::CheckedAst& ast, std::string_view name) {
  bool found = false;
  cel::VisitExpr(*ast.ast.root, [&](const cel::Expr& e) {
    if (e.kind == cel::ExprKind::kSelect && e.name == name) found = true;
  });
  return found;
}

Result<std::shared_ptr<const Matcher>> CompileMatcherUncached(const cel::Env& env,
                                                              std::string_view expr) {
  auto checked = env.Compile(expr);
  if (!checked) return errors::Wrap(checked.error(), "compile match");
  if (checked->type.kind != cel::Type::Kind::kBool)
    return errors::Errorf("match expression must evaluate to bool, got {}",
                          checked->type.ToString());
  cel::ProgramOptions options;
  options.cost_limit = kCostLimit;
  options.constant_patterns = PrefilteredPattern;
  auto prog = env.NewProgram(*checked, options);
  if (!prog) return errors::Wrap(prog.error(), "build CEL program");
  auto m = std::make_shared<Matcher>();
  m->prog = std::move(*prog);
  m->ast = std::make_shared<const cel::CheckedAst>(std::move(*checked));
  auto untracked = Untracked::New(env, m->ast, kCostLimit);
  if (!untracked) return errors::Wrap(untracked.error(), "build CEL program");
  m->untracked = std::move(*untracked);
  m->actions = EventActions(*m->ast->ast.root);
  // The long fields the expression reads only by constant patterns excerpts
  // can serve: on an event that keeps excerpts of them it sees the logged
  // text followed by the excerpts.
  m->presents = PresentedTo(*m->ast);
  if (const auto& shared = Env()) {
    for (const auto& name : shared->derived_names)
      if (SelectsField(*m->ast, name)) m->derived = true;
  }
  return std::shared_ptr<const Matcher>(std::move(m));
}

Result<std::shared_ptr<const Matcher>> CompileMatcher(MatchScope* scope, std::string_view expr) {
  return CompileMatcherIn(Env(), ProcessCache(), scope, expr);
}

Result<std::shared_ptr<const Matcher>> CompileMatcherIn(const Result<SharedEnv>& shared,
                                                        MatchCache& process_cache,
                                                        MatchScope* scope, std::string_view expr) {
  if (sys::TrimSpace(expr).empty()) return Error("empty match expression");
  MatchCache& cache = scope ? scope->matches : process_cache;
  std::string key(expr);
  if (auto hit = cache.Lookup(key, kCostLimit)) {
    if (hit->err) return *hit->err;
    return hit->match;
  }
  Result<std::shared_ptr<const Matcher>> result = [&]() -> Result<std::shared_ptr<const Matcher>> {
    if (scope) return CompileMatcherUncached(scope->env, expr);
    if (!shared) return errors::Wrap(shared.error(), "build CEL env");
    return CompileMatcherUncached(shared->env, expr);
  }();
  MatchCache::Entry entry;
  if (result) {
    entry.match = *result;
  } else {
    entry.err = result.error();
  }
  cache.Store(key, kCostLimit, std::move(entry));
  return result;
}

Result<CompiledMatch> CompileMatch(MatchScope* scope, std::string_view expr) {
  auto m = CompileMatcher(scope, expr);
  if (!m) return m.error();
  return CompiledMatch{MatchProgram{(*m)->prog, (*m)->presents}, (*m)->ast};
}

// ---------------------------------------------------------------------------
// Activations and evaluation.

EventActivation::EventActivation(std::shared_ptr<const FastAdapter> adapter,
                                 std::shared_ptr<const HostRecord> event)
    : adapter_(std::move(adapter)), e_(adapter_->Wrap(std::move(event))) {}

std::optional<cel::Value> EventActivation::ResolveName(std::string_view name) const {
  if (name == kEventVariable) return e_;
  return std::nullopt;
}

std::optional<int> EventActivation::Class() const {
  if (!measured_) {
    measured_ = true;
    sizes_ = adapter_->SizeClass(e_).value_or(-1);
  }
  if (sizes_ < 0) return std::nullopt;
  return sizes_;
}

const TextAtoms* EventActivation::AtomsOf(std::string_view text) const {
  if (last_text_ && last_text_->text.data() == text.data() &&
      last_text_->text.size() == text.size())
    return last_text_;
  auto it = texts_.find(text);
  const TextAtoms* found;
  if (it != texts_.end()) {
    found = it->second;
  } else {
    found = ReadText(text);
    if (!found) return nullptr;
  }
  last_text_ = found;
  return found;
}

const TextAtoms* EventActivation::ReadText(std::string_view text) const {
  if (!atoms_taken_) {
    atoms_taken_ = true;
    atoms_ = CurrentAtoms();
  }
  if (!atoms_) return nullptr;
  size_t words = (atoms_->AtomCount() + 63) / 64;
  if (slab_left_ == 0) {
    size_t b = std::clamp<size_t>(texts_.size(), 4, 32);
    text_slabs_.push_back(std::make_unique<TextAtoms[]>(b));
    bit_slabs_.push_back(std::make_unique<uint64_t[]>(b * words));
    next_text_ = text_slabs_.back().get();
    next_bits_ = bit_slabs_.back().get();
    slab_left_ = b;
  }
  TextAtoms* rec = next_text_++;
  rec->present = std::span<uint64_t>(next_bits_, words);
  next_bits_ += words;
  --slab_left_;
  // The record keeps its own copy of the text as the map key.
  auto [it, inserted] = texts_.emplace(std::string(text), rec);
  rec->text = it->first;
  rec->automaton = atoms_.get();
  if (!atoms_->Read(rec->text, true, rec->present)) {
    std::fill(rec->present.begin(), rec->present.end(), 0);
    if (!rec->canon_ok) {
      auto c = Canon(rec->text);
      rec->canon = c ? std::move(*c) : std::string(rec->text);
      rec->canon_ok = true;
    }
    atoms_->Read(rec->canon, false, rec->present);
  }
  return rec;
}

EventInput::EventInput(std::shared_ptr<const FastAdapter> adapter,
                       std::shared_ptr<const HostRecord> event)
    : adapter_(std::move(adapter)), event_(std::move(event)) {}

const EventActivation& EventInput::Activation(const Matcher& m) {
  return Activation(m.presents, m.derived);
}

const EventActivation& EventInput::Activation(uint8_t presents, bool derived) {
  if (presents != 0) {
    if (!excerpts_) excerpts_ = ExcerptSet(*event_);
    uint8_t both = static_cast<uint8_t>(*excerpts_ & presents);
    if (both != 0) {
      auto& slot = presented_[both];
      if (!slot) slot = std::make_unique<EventActivation>(adapter_, WithPresented(event_, both));
      return *slot;
    }
  }
  if (derived) {
    if (!derived_)
      derived_ = std::make_unique<EventActivation>(adapter_, WithDerivedFields(event_));
    return *derived_;
  }
  if (!plain_) plain_ = std::make_unique<EventActivation>(adapter_, event_);
  return *plain_;
}

Result<bool> EvalMatchOn(const cel::Program& prog, const cel::Activation& activation) {
  ActivationScope scope(activation);
  cel::Value v = prog.EvalValue(activation);
  if (v.IsError()) return errors::Wrap(Error(v.str()), "eval match");
  if (v.kind() != cel::Kind::kBool)
    return errors::Errorf("match expression returned {}, want bool", v.TypeName());
  return v.bool_value();
}

Result<bool> EvalMatch(const MatchProgram& program, std::shared_ptr<const HostRecord> event) {
  const auto& shared = Env();
  if (!shared) return errors::Wrap(shared.error(), "build CEL env");
  EventInput input(shared->adapter, std::move(event));
  return EvalMatchOn(program.prog, input.Activation(program.presents, true));
}

// The replaceable entry points declared in env.h, defined once here
// rather than in every file that includes it.
std::function<Result<Schema>()> EventTypes = DefaultEventTypes;
std::function<Result<cel::RegexMatcher>(std::string_view)> CompilePattern = DefaultCompilePattern;
std::function<std::shared_ptr<const HostRecord>(const std::shared_ptr<const HostRecord>&)>
    WithDerivedFields = DefaultWithDerivedFields;
std::function<uint8_t(const HostRecord&)> ExcerptSet = DefaultExcerptSet;
std::function<std::shared_ptr<const HostRecord>(const std::shared_ptr<const HostRecord>&,
                                                uint8_t presented)>
    WithPresented = DefaultWithPresented;
std::function<std::shared_ptr<const AtomAutomaton>()> CurrentAtoms = DefaultCurrentAtoms;
std::function<std::optional<std::string>(std::string_view)> Canon = DefaultCanon;

}  // namespace wispen::morvellanobserve::threatrules
