// JSON field lists of the risk-index records, for the files that encode or
// decode them.
#pragma once

#include <tuple>

#include "internal/intelapi/intelapi.h"
#include "lib/json/mapping.h"

namespace wispen::intelapi {

constexpr auto JsonFields(json::Tag<CheckItem>) {
  return json::List{json::Field{"q", &CheckItem::Q},
                    json::Field{"kind", &CheckItem::Kind, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Summary>) {
  using S = Summary;
  return json::List{json::Field{"entity_key", &S::EntityKey}, json::Field{"kind", &S::Kind},
                    json::Field{"name", &S::Name}, json::Field{"description", &S::Description},
                    json::Field{"repository", &S::Repository}, json::Field{"code_path", &S::CodePath},
                    json::Field{"registries", &S::Registries}, json::Field{"risk", &S::Risk},
                    json::Field{"coverage", &S::Coverage}, json::Field{"guidance", &S::Guidance},
                    json::Field{"analyzed_at", &S::AnalyzedAt},
                    json::Field{"repository_flags", &S::RepositoryFlags},
                    json::Field{"stars", &S::Stars}, json::Field{"url", &S::URL}};
}

constexpr auto JsonFields(json::Tag<LookupQuery>) {
  using Q = LookupQuery;
  return json::List{json::Field{"q", &Q::Q}, json::Field{"kind", &Q::Kind},
                    json::Field{"limit", &Q::Limit}, json::Field{"matched_by", &Q::MatchedBy}};
}

constexpr auto JsonFields(json::Tag<LookupResult>) {
  using L = LookupResult;
  return json::List{json::Field{"query", &L::Query}, json::Field{"results", &L::Results},
                    json::Field{"more", &L::More}, json::Field{"note", &L::Note}};
}

constexpr auto JsonFields(json::Tag<Finding>) {
  using F = Finding;
  return json::List{json::Field{"id", &F::ID}, json::Field{"class", &F::Class},
                    json::Field{"class_label", &F::ClassLabel}, json::Field{"severity", &F::Severity},
                    json::Field{"confidence", &F::Confidence}, json::Field{"level", &F::Level},
                    json::Field{"review", &F::Review}, json::Field{"affects", &F::Affects},
                    json::Field{"path", &F::Path}, json::Field{"lines", &F::Lines},
                    json::Field{"claim", &F::Claim}};
}

constexpr auto JsonFields(json::Tag<Verdict>) {
  using V = Verdict;
  return json::List{json::Field{"risk", &V::Risk}, json::Field{"coverage", &V::Coverage},
                    json::Field{"analyzed_at", &V::AnalyzedAt}, json::Field{"model", &V::Model},
                    json::Field{"commit", &V::Commit}, json::Field{"reasons", &V::Reasons},
                    json::Field{"coverage_reasons", &V::CoverageReasons},
                    json::Field{"unresolved", &V::Unresolved}, json::Field{"findings", &V::Findings},
                    json::Field{"findings_total", &V::FindingsTotal},
                    json::Field{"notes_total", &V::NotesTotal},
                    json::Field{"flags_total", &V::FlagsTotal},
                    json::Field{"refuted_findings", &V::RefutedFindings}};
}

constexpr auto JsonFields(json::Tag<RepositoryLineage>) {
  using R = RepositoryLineage;
  return json::List{json::Field{"full_name", &R::FullName}, json::Field{"flags", &R::Flags},
                    json::Field{"previous_names", &R::PreviousNames}};
}

constexpr auto JsonFields(json::Tag<Advisory>) {
  using A = Advisory;
  return json::List{json::Field{"ecosystem", &A::Ecosystem}, json::Field{"package", &A::Package},
                    json::Field{"version", &A::Version}, json::Field{"advisory_id", &A::AdvisoryID},
                    json::Field{"severity", &A::Severity}, json::Field{"malicious", &A::Malicious},
                    json::Field{"summary", &A::Summary}};
}

constexpr auto JsonFields(json::Tag<RiskyDependency>) {
  return json::List{json::Field{"repository", &RiskyDependency::Repository},
                    json::Field{"flags", &RiskyDependency::Flags}};
}

constexpr auto JsonFields(json::Tag<Artifact>) {
  using A = Artifact;
  return json::List{json::Field{"entity_key", &A::EntityKey}, json::Field{"kind", &A::Kind},
                    json::Field{"name", &A::Name}, json::Field{"description", &A::Description},
                    json::Field{"repository", &A::Repository}, json::Field{"code_path", &A::CodePath},
                    json::Field{"url", &A::URL}, json::Field{"registries", &A::Registries},
                    json::Field{"risk", &A::Risk}, json::Field{"coverage", &A::Coverage},
                    json::Field{"guidance", &A::Guidance}, json::Field{"verdict", &A::Verdict},
                    json::Field{"repository_lineage", &A::RepositoryLineage},
                    json::Field{"advisories", &A::Advisories},
                    json::Field{"advisories_total", &A::AdvisoriesTotal},
                    json::Field{"risky_dependencies", &A::RiskyDependencies},
                    json::Field{"execution_chain", &A::ExecutionChain}, json::Field{"note", &A::Note}};
}

constexpr auto JsonFields(json::Tag<CheckOutcome>) {
  using C = CheckOutcome;
  return json::List{json::Field{"q", &C::Q}, json::Field{"matched_by", &C::MatchedBy},
                    json::Field{"status", &C::Status}, json::Field{"risk", &C::Risk},
                    json::Field{"coverage", &C::Coverage}, json::Field{"guidance", &C::Guidance},
                    json::Field{"matches", &C::Matches}, json::Field{"more", &C::More}};
}

constexpr auto JsonFields(json::Tag<CheckResult>) {
  return json::List{json::Field{"results", &CheckResult::Results},
                    json::Field{"counts", &CheckResult::Counts},
                    json::Field{"note", &CheckResult::Note}};
}

constexpr auto JsonFields(json::Tag<IndexCounts>) {
  using I = IndexCounts;
  return json::List{json::Field{"artifacts", &I::Artifacts}, json::Field{"analyzed", &I::Analyzed},
                    json::Field{"high", &I::High}, json::Field{"medium", &I::Medium},
                    json::Field{"low", &I::Low}, json::Field{"benign", &I::Benign},
                    json::Field{"partial", &I::Partial},
                    json::Field{"other", &I::Other, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Status>) {
  using S = Status;
  return json::List{json::Field{"index", &S::Index},
                    json::Field{"latest_analyzed_at", &S::LatestAnalyzedAt},
                    json::Field{"latest_listed_at", &S::LatestListedAt}};
}

}  // namespace wispen::intelapi
