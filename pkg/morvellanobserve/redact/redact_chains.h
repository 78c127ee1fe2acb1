// Secrets that touch each other: the tables of vendor token shapes and of
// follower rules (a scheme, a keyword followed by its value, a curl line),
// and a chain over one text that answers, with answers remembered per
// position, which token or follower starts at a place and where a run of
// glued tokens ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/regex/regex.h"
#include "lib/regex/syntax.h"
#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {

enum redactFollowKind : uint8_t { followRun = 0, followScheme = 1, followLine = 2 };

struct redactShape {
  int rule = 0;
  idSet needles;
  int offset = 0;
  // The byte set of the pattern's final unbounded repetition, if any.
  bool hasTail = false;
  std::array<bool, 256> tail{};
  int tailMin = 0;
  // The greatest length before the tail (-1 unbounded), and the window a
  // token is first matched in.
  int head = 0;
  int bound = 0;
  bool jwt = false;
  // The group the replacement keeps after the secret, 0 when none.
  int trailing = 0;
};

// The greatest match length of a parsed pattern in bytes, -1 unbounded.
int maxLength(const regex::syntax::Regexp& re);

struct redactFollower {
  int rule = 0;
  idSet needles;
  redactFollowKind kind = followRun;
};

// The shape and follower tables of the rule table, built once on first use.
// A follower row after the first shape row is fatal.
class redactAdjacency {
 public:
  std::vector<int> byRule;
  std::vector<redactShape> shapes;
  std::vector<redactFollower> followers;
  // Rows of the line followers, in table order.
  const std::vector<int>& lineFollowers() const { return lines_; }
  // Whether the needle of a line follower's rule begins at `p`, ignoring
  // ASCII letter case.
  bool startsLine(std::string_view text, size_t p) const;

 private:
  friend const redactAdjacency& adjacency();
  std::vector<int> lines_;
};

const redactAdjacency& adjacency();

// The pattern and rule that produced a match.
struct redactUse {
  const regex::Regex* pattern = nullptr;
  const redactionRule* rule = nullptr;
};

struct redactSecret {
  int shape = -1;
  regex::Match match;
};

struct redactFollowerMatch {
  regex::Match match;
  redactUse use;
};

// One chain over one text and its needle hits (sorted by start).
class redactChain {
 public:
  redactChain(const redactEngine& engine, std::string_view text, const std::vector<redactHit>& hits,
              copyIndex* copies = nullptr);
  // The anchored pattern and rule of shape `s`.
  redactUse use(int s) const;
  // The first shape's token that starts at `a`, remembered per position.
  std::optional<redactSecret> secretAt(size_t a);
  // The first run or scheme follower whose match at `a` its rule does not
  // keep.
  std::optional<redactFollowerMatch> followerAt(size_t a);
  // The match of follower `f` at `a` (kept matches included), or none.
  std::optional<regex::Match> followerMatch(const redactFollower& f, size_t a);
  // Whether a run, scheme or line follower matches at `a`.
  bool followerStarts(size_t a);
  // A follower swallowed by the end of the match from `a` to `p` (a token
  // glued to "curl ..." or to a keyword and its value): its start and end.
  std::optional<std::pair<size_t, size_t>> followerCrossing(size_t a, size_t p);
  // Hands `m` (of shape `s`) and every token glued directly after it to
  // `consumer`, each with its own pattern and rule; returns the end of the
  // last match handed on.
  size_t run(int s, const regex::Match& m,
             const std::function<bool(const redactUse&, const regex::Match&)>& consumer);
  // A bounded token of shape `s` at `n` whose closing assertion fails only
  // because another secret follows directly: the match up to that secret.
  std::optional<regex::Match> rescue(int s, size_t n);
  // The first rescued token of shape `s` that starts at a word boundary in
  // [d, e).
  std::optional<regex::Match> rescueBefore(int s, size_t d, size_t e);
  // Whether a hit of a needle in `mask` starts at `p`.
  bool hasNeedleAt(const idSet& mask, size_t p) const;

  bool hid = false;
  bool slashed = false;

 private:
  std::optional<regex::Match> find(int row, size_t a, size_t b) const;
  struct shaped {
    regex::Match match;
    bool whole = true;
  };
  std::optional<shaped> shapeAt(int s, size_t a);
  int jwtEnd(size_t a, size_t b) const;
  size_t least(int s, const regex::Match& m) const;
  struct crossed {
    size_t start = 0;
    int shape = -1;
    regex::Match match;
  };
  std::optional<crossed> crossing(size_t a, size_t p);
  regex::Match overCopy(const regex::Match& m);
  const redactEngine& engine_;
  const redactAdjacency& adj_;
  std::string_view t_;
  const std::vector<redactHit>& hits_;
  std::unordered_map<size_t, std::optional<redactSecret>> secrets_;
  copyIndex* copies_ = nullptr;
};

}  // namespace wispen::morvellanobserve
