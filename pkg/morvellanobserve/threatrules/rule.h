// Rule records read from "*.rule.yaml" files: decoding (head spec check, then
// a strict decode where an unknown key is an error), validation with its
// ordered checks, fixture events, and the maturity check of linting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::threatrules {

class PredicateLibrary;

// The predicate library a rule was decoded with. Without predicate files a
// pack's library is empty and conditions compile in the shared environment.
struct Library {
  // Null: the shared environment and process-wide cache.
  std::shared_ptr<MatchScope> scope;
  // The pack's predicates and catalogs (library.h); null without any.
  std::shared_ptr<const PredicateLibrary> defs;
};

struct Emit {
  std::string reason;
};

struct CorrelationStep {
  std::string id;
  std::string match;
};

struct Correlation {
  std::string scope;
  std::string window;
  std::string order;
  std::vector<CorrelationStep> steps;
  bool AnyOrder() const { return order == "any"; }
  // The window in nanoseconds, or the parse error.
  Result<int64_t> ParseWindow() const;
};

struct Fixture {
  std::string name;
  std::string verdict;  // "match" or "no_match"
  std::vector<Event> events;
  const std::vector<Event>& EventList() const { return events; }
};

struct Rule {
  std::string id;
  std::string spec;
  int64_t version = 0;
  std::string title;
  std::string description;
  std::string severity;
  std::string status;
  std::string posture;
  std::map<std::string, std::string> taxonomy;
  std::string match;
  std::optional<Correlation> correlation;
  Emit emit;
  std::vector<Fixture> tests;

  std::shared_ptr<const Library> lib;
  bool validated = false;

  // Runs the checks in order and records the outcome in `validated`; the
  // first failure is returned. An UnsupportedSpecError found on the way is
  // also stored in `unsupported` when given.
  Status Validate(std::optional<UnsupportedSpecError>* unsupported = nullptr);
};

// A Go-style duration ("10m", "1h30m", "300ms", "-2s", "0") in nanoseconds.
Result<int64_t> ParseDuration(std::string_view text);

// Decodes the first YAML document of `data` into a new rule (not validated).
// A head whose spec is newer than the engine's gives an UnsupportedSpecError
// (also stored in `unsupported`) before any strict decoding.
Result<Rule> DecodeRule(std::string_view data,
                        std::optional<UnsupportedSpecError>* unsupported = nullptr);

// Whether a rule's status and fixtures go together (linting).
Status CheckMaturity(const Rule& rule);

}  // namespace wispen::morvellanobserve::threatrules
