// The expression environment of the threat rules: one shared environment per
// process with the event seen as the variable `e`, the cached compile path
// every rule condition goes through, the evaluation entry points over an
// event, and the per-event activations (plain, derived, presented).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/cel/cel.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/threatrules/engine/adapter.h"
#include "pkg/morvellanobserve/threatrules/engine/cost.h"
#include "pkg/morvellanobserve/threatrules/engine/schema.h"

namespace wispen::morvellanobserve::threatrules {

// Each run of a program may spend this many cost units.
inline constexpr uint64_t kCostLimit = 5000000;
// Entries one compile cache holds; past it results are not stored.
inline constexpr size_t kMatchCacheCapacity = 4096;
// The one variable of the environment.
inline constexpr std::string_view kEventVariable = "e";

// The shape of the event record and every record reachable from it.
// Replaceable; the default is the event record of event_record.h.
Result<Schema> DefaultEventTypes();
extern std::function<Result<Schema>()> EventTypes;

// The regular-expression engine behind `matches` (RE2 syntax, unanchored
// search). Replaceable; the default is the system's own engine, lib/regex.
Result<cel::RegexMatcher> DefaultCompilePattern(std::string_view pattern);
extern std::function<Result<cel::RegexMatcher>(std::string_view)> CompilePattern;

// The shared environment: the standard library and macros, the event's
// record types, the variable `e`, and the adapter its values go through.
struct SharedEnv {
  cel::Env env;
  std::shared_ptr<const FastAdapter> adapter;
  // Expression names of the members computed only for rules (declared with
  // json "-" and a cel name).
  std::vector<std::string> derived_names;
};

// Builds an environment over `schema` (what Env does once per process).
Result<SharedEnv> BuildEnv(const Schema& schema);

// The shared environment, built on first use and never rebuilt; every
// caller gets the same environment or the same error.
const Result<SharedEnv>& Env();

// The result of compiling one expression.
struct Matcher {
  cel::Program prog;
  std::shared_ptr<const cel::CheckedAst> ast;
  // The event actions the expression can only match; none = any action.
  std::optional<std::set<std::string>> actions;
  // Whether the expression selects a member computed only for rules.
  bool derived = false;
  // The presented-text members the expression reads (a bit set).
  uint8_t presents = 0;
  // The program without cost accounting and its bounds, or null.
  std::shared_ptr<const Untracked> untracked;
};

// A compile cache: expression text exactly as given (not trimmed) and cost
// limit to the compiled matcher or the compile error. Holds at most
// kMatchCacheCapacity entries and never evicts.
class MatchCache {
 public:
  struct Entry {
    std::shared_ptr<const Matcher> match;
    std::optional<Error> err;
  };
  std::optional<Entry> Lookup(const std::string& expr, uint64_t limit) const;
  // Stores only while the cache holds fewer than kMatchCacheCapacity entries.
  void Store(const std::string& expr, uint64_t limit, Entry entry);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, uint64_t>, Entry> matches_;
};

// A compile scope with its own environment and cache: what a predicate
// library contributes (the shared environment extended with its macros).
struct MatchScope {
  cel::Env env;
  MatchCache matches;
};

// The cached compile path: `scope` null means the shared environment and the
// process-wide cache. Errors: "empty match expression" (for a blank text; not
// cached), "build CEL env: ...", "compile match: ...", "match expression must
// evaluate to bool, got <type>", "build CEL program: ...".
Result<std::shared_ptr<const Matcher>> CompileMatcher(MatchScope* scope, std::string_view expr);

// The same over a given shared environment (or its build error) and
// process-wide cache; CompileMatcher passes Env() and its own cache.
Result<std::shared_ptr<const Matcher>> CompileMatcherIn(const Result<SharedEnv>& shared,
                                                        MatchCache& process_cache,
                                                        MatchScope* scope, std::string_view expr);

// The compile without the cache, in `env`.
Result<std::shared_ptr<const Matcher>> CompileMatcherUncached(const cel::Env& env,
                                                              std::string_view expr);

// A runnable program with the presented members it needs.
struct MatchProgram {
  cel::Program prog;
  uint8_t presents = 0;
};

struct CompiledMatch {
  MatchProgram program;
  std::shared_ptr<const cel::CheckedAst> ast;
};
Result<CompiledMatch> CompileMatch(MatchScope* scope, std::string_view expr);

// True when the checked expression selects a member named `name` anywhere
// (also in has() tests and macro bodies), whatever it is selected from.
bool SelectsField(const cel::CheckedAst& ast, std::string_view name);

// Fillers of the members computed only for rules and of the presented
// texts, over the event behind the record (a record of another kind is
// handed back unchanged). Replaceable.
std::shared_ptr<const HostRecord> DefaultWithDerivedFields(const std::shared_ptr<const HostRecord>& e);
uint8_t DefaultExcerptSet(const HostRecord& e);
std::shared_ptr<const HostRecord> DefaultWithPresented(const std::shared_ptr<const HostRecord>& e,
                                                       uint8_t presented);
extern std::function<std::shared_ptr<const HostRecord>(const std::shared_ptr<const HostRecord>&)>
    WithDerivedFields;
extern std::function<uint8_t(const HostRecord&)> ExcerptSet;
extern std::function<std::shared_ptr<const HostRecord>(const std::shared_ptr<const HostRecord>&,
                                                       uint8_t presented)>
    WithPresented;

// The automaton over the prefilter atoms of `matches` patterns. Read sets
// the bit of every atom found in `text` in `present`; in byte mode it gives
// up (returning false) at the first byte of 0x80 or above.
class AtomAutomaton {
 public:
  virtual ~AtomAutomaton() = default;
  virtual size_t AtomCount() const = 0;
  virtual bool Read(std::string_view text, bool byte_mode, std::span<uint64_t> present) const = 0;
};

// The current atom automaton, taken by an activation on first need, and the
// canonical form of a text for matching (nullopt when it has none).
// Replaceable; the defaults are the automaton over the atoms of every cached
// `matches` pattern and the canonical case of the text.
std::shared_ptr<const AtomAutomaton> DefaultCurrentAtoms();
std::optional<std::string> DefaultCanon(std::string_view text);
extern std::function<std::shared_ptr<const AtomAutomaton>()> CurrentAtoms;
extern std::function<std::optional<std::string>(std::string_view)> Canon;

// The atoms found in one text of one activation.
struct TextAtoms {
  std::string_view text;
  const AtomAutomaton* automaton = nullptr;
  std::span<uint64_t> present;
  // Filled on first need by whoever asks (the canonical form, and each
  // pattern's result on this text, by pattern identity).
  mutable std::string canon;
  mutable bool canon_ok = false;
  mutable std::vector<std::pair<const void*, bool>> ran;
};

// One variant of one event: resolves `e` and nothing else.
class EventActivation : public cel::Activation {
 public:
  EventActivation(std::shared_ptr<const FastAdapter> adapter,
                  std::shared_ptr<const HostRecord> event);
  std::optional<cel::Value> ResolveName(std::string_view name) const override;
  // The variant's size class, computed once; nullopt for none.
  std::optional<int> Class() const;
  const cel::Value& value() const { return e_; }

  // The atoms of `text`, read once per distinct content; asking again for the
  // very text returned last (same storage and length) costs nothing. Null
  // when no automaton is available.
  const TextAtoms* AtomsOf(std::string_view text) const;

 private:
  const TextAtoms* ReadText(std::string_view text) const;

  std::shared_ptr<const FastAdapter> adapter_;
  cel::Value e_;
  mutable bool measured_ = false;
  mutable int sizes_ = -1;
  // Text atoms: records and bit words come from slabs of 4 to 32 entries.
  mutable std::shared_ptr<const AtomAutomaton> atoms_;
  mutable bool atoms_taken_ = false;
  mutable std::unordered_map<std::string, TextAtoms*, NameHash, std::equal_to<>> texts_;
  mutable const TextAtoms* last_text_ = nullptr;
  mutable std::vector<std::unique_ptr<TextAtoms[]>> text_slabs_;
  mutable std::vector<std::unique_ptr<uint64_t[]>> bit_slabs_;
  mutable size_t slab_left_ = 0;
  mutable TextAtoms* next_text_ = nullptr;
  mutable uint64_t* next_bits_ = nullptr;
};

// One event under evaluation: its variants, each made on first need and kept.
// Used by one evaluation task at a time.
class EventInput {
 public:
  EventInput(std::shared_ptr<const FastAdapter> adapter, std::shared_ptr<const HostRecord> event);
  // The variant `m` needs: presented (when it reads presented texts the
  // event keeps excerpts for), else derived (when it selects a derived
  // member), else plain.
  const EventActivation& Activation(const Matcher& m);
  const EventActivation& Activation(uint8_t presents, bool derived);

 private:
  std::shared_ptr<const FastAdapter> adapter_;
  std::shared_ptr<const HostRecord> event_;
  std::unique_ptr<EventActivation> plain_, derived_;
  std::optional<uint8_t> excerpts_;
  std::map<uint8_t, std::unique_ptr<EventActivation>> presented_;
};

// Runs a program on an activation: an evaluation error becomes
// "eval match: ..."; a non-bool result "match expression returned <type>,
// want bool".
Result<bool> EvalMatchOn(const cel::Program& prog, const cel::Activation& activation);

// Evaluates a compiled program against one event, with its derived members
// (and presented texts when the program reads them). The event is not
// changed.
Result<bool> EvalMatch(const MatchProgram& program, std::shared_ptr<const HostRecord> event);

}  // namespace wispen::morvellanobserve::threatrules
