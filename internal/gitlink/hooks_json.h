// The JSON form of the hook records and the budget overruns; include only
// where one is encoded. An overrun's hook-run members stand beside its own,
// so it is written through a flat view.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <tuple>

#include "internal/gitlink/budget.h"
#include "internal/gitlink/hooks.h"
#include "lib/json/mapping.h"

namespace wispen::gitlink {

template <std::same_as<HooksLocation> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"dir", &T::Dir},
                    json::Field{"hooks_path", &T::HooksPath, json::kOmitEmpty}};
}

template <std::same_as<HookReport> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"hook", &T::Hook}, json::Field{"path", &T::Path},
                    json::Field{"script", &T::Script}, json::Field{"action", &T::Action}};
}

template <std::same_as<InstallResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"hooks", &T::Hooks}, json::Field{"reports", &T::Reports},
                    json::Field{"rewrite_ref_set", &T::RewriteRefSet},
                    json::Field{"fetch_added", &T::FetchAdded, json::kOmitEmpty},
                    json::Field{"fetch_removed", &T::FetchRemoved, json::kOmitEmpty}};
}

template <std::same_as<RemoveResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"hooks", &T::Hooks}, json::Field{"reports", &T::Reports},
                    json::Field{"rewrite_ref_removed", &T::RewriteRefRemoved},
                    json::Field{"fetch_removed", &T::FetchRemoved, json::kOmitEmpty},
                    json::Field{"share_sessions_removed", &T::ShareSessionsRemoved,
                                json::kOmitEmpty}};
}

template <std::same_as<HookState> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"hook", &T::Hook}, json::Field{"installed", &T::Installed},
                    json::Field{"block_present", &T::BlockPresent},
                    json::Field{"script_exists", &T::ScriptExists},
                    json::Field{"outdated", &T::Outdated, json::kOmitEmpty}};
}

// One overrun as written: its hook-run members inline.
struct BudgetOverrunView {
  std::string Timestamp, Repository, Name, Phase;
  int64_t BudgetMS = 0, ElapsedMS = 0, PhaseElapsedMS = 0, GitSpawns = 0;
  bool CutShort = false;
};

template <std::same_as<BudgetOverrunView> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"timestamp", &T::Timestamp},
                    json::Field{"repository", &T::Repository, json::kOmitEmpty},
                    json::Field{"name", &T::Name, json::kOmitEmpty},
                    json::Field{"phase", &T::Phase, json::kOmitEmpty},
                    json::Field{"budget_ms", &T::BudgetMS, json::kOmitEmpty},
                    json::Field{"elapsed_ms", &T::ElapsedMS, json::kOmitEmpty},
                    json::Field{"phase_elapsed_ms", &T::PhaseElapsedMS, json::kOmitEmpty},
                    json::Field{"git_spawns", &T::GitSpawns, json::kOmitEmpty},
                    json::Field{"cut_short", &T::CutShort, json::kOmitEmpty}};
}

struct BudgetOverrunsView {
  std::string Since;
  int64_t Count = 0, CutShort = 0;
  std::optional<BudgetOverrunView> Last;
};

template <std::same_as<BudgetOverrunsView> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"since", &T::Since}, json::Field{"count", &T::Count},
                    json::Field{"cut_short", &T::CutShort},
                    json::Field{"last", &T::Last, json::kOmitEmpty}};
}

inline BudgetOverrunsView ViewOf(const BudgetOverruns& o) {
  BudgetOverrunsView v{o.Since, o.Count, o.CutShort, std::nullopt};
  if (o.Last) {
    const auto& h = o.Last->Hook;
    v.Last = BudgetOverrunView{o.Last->Timestamp, o.Last->Repository, h.name,
                               h.phase,           h.budget_ms,        h.elapsed_ms,
                               h.phase_elapsed_ms, h.git_spawns,      h.cut_short};
  }
  return v;
}

}  // namespace wispen::gitlink
