// The seeded pattern machine: a rule's whole pattern run once over a text by
// a Pike VM that starts threads only inside windows from a seed source
// (needle-hit starts, line windows, or hits in the text's folded form) and
// skips the text whenever no thread is alive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/regex/syntax.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {

struct seedWindow {
  int first = 0;
  int last = 0;
};

// A source of seed windows in ascending order.
class redactSeeds {
 public:
  virtual ~redactSeeds() = default;
  // Restarts the source: no seed below `bound` is returned.
  virtual void seek(int bound) = 0;
  // The next window whose last position is at or after `a`.
  virtual std::optional<seedWindow> next(int a) = 0;
  // Whether every window is a single position, so that each start can be
  // tried alone, in order, by the backtracking search.
  virtual bool points() const { return false; }
  // What the backtracking search may still spend over this source's text
  // (-1 before its first use); once spent, the Pike machine takes over, so
  // the work stays linear in the text however many starts fail late.
  long long backtrackBudget = -1;
};

struct redactMachine;

struct redactProgram {
  const regex::syntax::Prog* prog = nullptr;
  uint8_t cond = 0;
  int ncap = 2;
  int nmatch = 2;
  std::vector<std::array<uint64_t, 2>> takes;  // per instruction, ASCII acceptance
  // Per empty-width context (the conditions that hold at a position): the
  // ASCII bytes the first step of a thread started there can take, and
  // whether such a thread can match at once (then a start is always made).
  // A start whose thread can neither take the byte at its position nor
  // match there adds nothing the search could keep, so it is not made.
  std::array<std::array<uint64_t, 2>, 64> firstTakes{};
  uint64_t matchesEmpty = 0;
  // Whether a thread started at a position with context `ctx`, before the
  // rune `r` (-1 at the end), can survive its first step.
  bool mayStart(uint8_t ctx, int32_t r) const {
    if ((matchesEmpty >> (ctx & 63)) & 1) return true;
    if (r < 0) return false;
    if (r >= 128) return true;
    return (firstTakes[ctx & 63][static_cast<size_t>(r) >> 6] >> (r & 63)) & 1;
  }

  // Per instruction, what a thread there can do at its position without
  // consuming: the ASCII bytes some rune instruction of its closure takes
  // (empty-width conditions taken as holding) and whether the closure holds
  // a match. A branch that can neither take the byte at hand nor match dies
  // there, so the backtracking search does not walk it.
  std::vector<std::array<uint64_t, 2>> reachTakes;
  std::vector<uint8_t> reachMatch;
  bool viable(uint32_t pc, int32_t c) const {
    if (pc == 0) return false;
    if (reachMatch[pc] != 0 || c >= 128) return true;
    if (c < 0) return false;
    return (reachTakes[pc][static_cast<size_t>(c) >> 6] >> (c & 63)) & 1;
  }

  // The program laid out for the backtracking search: per instruction its
  // kind, successors, and `viable` by position class (the ASCII byte,
  // kNonASCII for a larger rune, kAtEnd at the text's end), in 32 bytes, so
  // a step reads one small record instead of the full instruction. For a
  // rune instruction the ASCII bits are the bytes it takes.
  static constexpr unsigned kNonASCII = 128;
  static constexpr unsigned kAtEnd = 129;
  struct step {
    // Classes 0-129, one bit each; above them in the last word, the
    // instruction's kind (bits 136-143 overall).
    std::array<uint64_t, 3> bits{};
    uint32_t out = 0;
    uint32_t arg = 0;
    bool viableAt(unsigned cls) const { return ((bits[cls >> 6] >> (cls & 63)) & 1) != 0; }
    uint8_t op() const { return static_cast<uint8_t>(bits[2] >> 8); }
  };
  std::vector<step> steps;

  std::unique_ptr<redactMachine> machine() const;
  void put(std::unique_ptr<redactMachine> m) const;
  // Hands every match, in order, to `consumer` until it returns false.
  void all(std::string_view text, redactSeeds& seeds,
           const std::function<bool(const regex::Match&)>& consumer) const;

  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<redactMachine>> pool;
};

// The cached program of a pattern text; an invalid pattern is fatal.
const redactProgram& redactProgramFor(const std::string& pattern);

bool takesRune(const regex::syntax::Inst& inst, int32_t r);

// How many seeded searches on this thread were still running when they read
// the last byte of their text (their answer could change were the text
// longer). A caller that hands the machine a part of a larger text reads it
// before and after to know whether the part's end was felt.
size_t& seededRunsToEnd();

// The leftmost-first match at or after `a` whose start lies in a seed window.
// Single-position windows are tried one by one with a bounded backtracking
// search (the same answer as the Pike machine, which shares no work between
// starts but pays no thread list per byte); a start whose search would run
// past the backtracker's reach, or a source whose budget is spent, goes
// through the Pike machine.
std::optional<regex::Match> findSeeded(const redactProgram& p, std::string_view text, int a,
                                       redactSeeds& seeds);

namespace detail {
// findSeeded through the Pike machine alone, whatever the windows.
std::optional<regex::Match> findSeededPike(const redactProgram& p, std::string_view text, int a,
                                           redactSeeds& seeds);
// Whether findSeeded may use the backtracking search on this thread (true
// unless a test turns it off to compare the two).
bool& seededBacktracking();
// The budget a seed source starts with on this thread; -1 (the default)
// gives 16 states per byte of its text plus 65,536. Tests set a small one
// to see the Pike machine take over part way.
long long& seededBacktrackBudget();
}  // namespace detail

// Line starts asked in ascending order, in one pass over the text.
class redactLineStarts {
 public:
  explicit redactLineStarts(std::string_view t) : t_(t) {}
  int before(int p);
  void reset() {
    scanned_ = -1;
    lineAt_ = 0;
  }

 private:
  std::string_view t_;
  int scanned_ = -1;
  int lineAt_ = 0;
};

// Where the line start of a whole-line match is sought for a hit at `s`.
int lineStartBound(std::string_view text, int s);

class redactPlaces : public redactSeeds {
 public:
  redactPlaces(const redactionRule& rule, const redactEngine& engine, std::string_view t,
               const std::vector<redactHit>& hits, idSet mask, bool boundary)
      : rule_(rule), engine_(engine), t_(t), hits_(hits), mask_(mask), boundary_(boundary) {}
  void seek(int bound) override;
  std::optional<seedWindow> next(int a) override;
  bool points() const override { return true; }

 private:
  const redactionRule& rule_;
  const redactEngine& engine_;
  std::string_view t_;
  const std::vector<redactHit>& hits_;
  idSet mask_;
  bool boundary_;
  int from_ = 0;
  size_t i_ = 0;
  int label_ = -1;
  // The first hit at or above the last bound sought, once one was.
  bool sought_ = false;
  size_t first_ = 0;
};

class redactLines : public redactSeeds {
 public:
  redactLines(const redactEngine& engine, std::string_view t, const std::vector<redactHit>& hits,
              idSet mask, const redactNeedles& set)
      : engine_(engine), t_(t), hits_(hits), mask_(mask), set_(set), lines_(t) {}
  void seek(int bound) override;
  std::optional<seedWindow> next(int a) override;

 private:
  const redactEngine& engine_;
  std::string_view t_;
  const std::vector<redactHit>& hits_;
  idSet mask_;
  const redactNeedles& set_;
  int from_ = 0;
  size_t i_ = 0;
  bool sought_ = false;
  size_t first_ = 0;
  redactLineStarts lines_;
};

int stretchFor(const redactionRule& rule, std::string_view folded, const redactHit& hit,
               redactLineStarts& lines);

class redactFoldedPlaces : public redactSeeds {
 public:
  redactFoldedPlaces(const redactionRule& rule, const redactEngine& engine,
                     const redactFolded& folded, idSet mask)
      : rule_(rule), engine_(engine), folded_(folded), mask_(mask), lines_(folded.text) {}
  void seek(int bound) override;
  std::optional<seedWindow> next(int a) override;

 private:
  const redactionRule& rule_;
  const redactEngine& engine_;
  const redactFolded& folded_;
  idSet mask_;
  int from_ = 0;
  size_t i_ = 0;
  redactLineStarts lines_;
};

// Every match of a gated rule over the gate's text, in order, run the way the
// rule's needles and start kind ask (anchored tries from each start, or the
// seeded machine); `consumer` may stop the walk by returning false.
void ruleMatches(redactGate& gate, const redactionRule& rule, redactSlot& slot,
                 const std::function<bool(const regex::Match&)>& consumer);

}  // namespace wispen::morvellanobserve
