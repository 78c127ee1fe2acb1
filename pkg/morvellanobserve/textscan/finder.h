// The excerpt finder: compiled from a scan plan, it searches one field's full
// text past the part an event keeps (the head), decides rule by rule whether
// a rule would match there, and returns short excerpts around the matches,
// all within bounds on how far it reads, how much it confirms and how many
// escaped bytes the excerpts may take.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/textscan/automaton.h"
#include "pkg/morvellanobserve/textscan/plan.h"
#include "pkg/morvellanobserve/textscan/prefilter.h"

namespace wispen::morvellanobserve::textscan {

namespace detail {
struct FinderAccess;
}

struct Excerpt {
  std::string field;
  int64_t offset = 0;  // byte offset of the excerpt in the full text
  std::string text;
  bool folded = false;  // whitespace runs were shortened
};

struct Result {
  std::vector<Excerpt> excerpts;
  int64_t scanned = 0;
  bool complete = false;
  bool matched = false;
  int64_t candidates = 0;
};

// Never changed once built; shared freely between threads.
class Finder {
 public:
  // Fails with "<field>: pattern <i>: <compile error>".
  static wispen::Result<std::shared_ptr<const Finder>> New(const Plan& plan);

  // The plan's label (short digest).
  const std::string& Plan() const { return plan_; }
  // Whether the plan has rules for the field.
  bool Reads(std::string_view field) const;
  // Searches `text` past `head`, reading at most `budget` bytes past the
  // head's length (0 or less: all) and keeping excerpts within `room`
  // escaped bytes. False, with an empty result, for a field without rules.
  // Anchored patterns are searched only in the regions around their anchor
  // literals that hold every required atom; the others over the whole
  // scanned text.
  bool Find(std::string_view field, std::string_view head, std::string_view text, int64_t budget,
            int64_t room, Result* out) const;

  // One compiled pattern of a field.
  struct ScanPattern {
    regex::Regex re;
    PrefilterPtr pf;     // atoms numbered locally
    Automaton local;     // over the prefilter's atoms, ids in local number order
    int64_t span = 0;    // the most steps a match takes (anchored patterns only)
    bool token = false;  // holds an unbounded run of non-whitespace characters
    bool whole = false;  // no anchor set or no bounded reach: searched whole
  };
  struct FieldScan {
    std::vector<ScanPattern> patterns;
    std::vector<PlanRule> rules;
    Automaton anchors;  // the anchor literals of every anchored pattern, each once
    std::vector<std::vector<uint32_t>> anchor_of;  // per literal: the patterns it anchors
    std::vector<int64_t> anchor_runes;             // per literal: its length in characters
  };

 private:
  friend struct detail::FinderAccess;
  bool find(std::string_view field, std::string_view head, std::string_view text, int64_t budget,
            int64_t room, bool plain, Result* out) const;

  std::string plan_;
  std::map<std::string, FieldScan, std::less<>> fields_;
};

// Bytes the text takes inside a JSON string as the system writes JSON.
int64_t EscapedLen(std::string_view text);

// Every whitespace run cut to its first 64 bytes; `folded` says whether
// anything was removed.
std::string foldSpaces(std::string_view text, bool* folded);

}  // namespace wispen::morvellanobserve::textscan
