// The excerpt plan files of the store: the plan of the active rules, written
// after every change beside the rules, in its current form and in the older
// form restricted to the fields older writers know.
#include <fmt/format.h>

#include <cstdio>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/rulestore/store_internal.h"

namespace wispen::morvellanobserve::rulestore {

Result<textscan::Plan> ExcerptPlan(const std::vector<LoadedRule>& rules) {
  // The plan is not yet derived from the rules' own text tests: every set of
  // active rules gets the built-in plan, which names the prompt patterns the
  // writers already cut by. Kept in this one function so that the derived
  // plan replaces it without touching the store's transactions.
  (void)rules;
  textscan::Plan plan = textscan::BuiltinPlan();
  plan.Seal();
  return plan;
}

textscan::Plan OnlyFields(const textscan::Plan& plan, const std::vector<std::string>& names) {
  textscan::Plan out;
  out.engine_spec = plan.engine_spec;
  out.fields.emplace();
  if (plan.fields)
    for (const auto& name : names)
      if (auto it = plan.fields->find(name); it != plan.fields->end())
        (*out.fields)[name] = it->second;
  out.Seal();
  return out;
}

namespace {

Result<std::string> RandomPart() {
  auto bytes = crypto::RandomBytes(8);
  if (!bytes) return bytes.error();
  return crypto::Hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

}  // namespace

Status WriteStorePlan(const fs::path& store_dir, const textscan::Plan& plan) {
  const fs::path current = store_dir / textscan::kPlanFileName;
  const fs::path compat = store_dir / textscan::kCompatPlanFileName;
  textscan::Plan older =
      OnlyFields(plan, {"prompt.text", "gen_ai.tool.call.result_text", "gen_ai.tool.description"});
  struct Staged {
    fs::path tmp;
    fs::path target;
    std::string bytes;
  };
  std::vector<Staged> staged{{{}, current, plan.Encode()}, {{}, compat, older.Encode()}};
  auto cleanup = [&] {
    for (const auto& s : staged)
      if (!s.tmp.empty()) std::remove(s.tmp.c_str());
  };
  for (auto& s : staged) {
    auto part = RandomPart();
    if (!part) {
      cleanup();
      return errors::Wrap(part.error(), "write the excerpt plan {}", s.target.string());
    }
    fs::path tmp = store_dir / (std::string(textscan::kPlanFileName) + ".tmp-" + *part);
    if (auto st = sys::WriteFile(tmp, s.bytes, 0644); !st) {
      std::remove(tmp.c_str());
      cleanup();
      return errors::Wrap(st.error(), "write the excerpt plan {}", s.target.string());
    }
    s.tmp = tmp;
  }
  for (auto& s : staged) {
    if (std::rename(s.tmp.c_str(), s.target.c_str()) != 0) {
      Error e = sys::ErrnoError(errno, "rename", s.tmp);
      cleanup();
      return errors::Wrap(e, "write the excerpt plan {}", s.target.string());
    }
    s.tmp.clear();
  }
  return {};
}

Result<textscan::Plan> ExcerptPlanOf(const fs::path& store_dir) {
  auto active = LoadActiveSkipping(store_dir, "");
  if (!active)
    return errors::Wrap(active.error(), "make the excerpt plan of {}", store_dir.string());
  auto plan = ExcerptPlan(active->rules);
  if (!plan) return errors::Wrap(plan.error(), "make the excerpt plan of {}", store_dir.string());
  return plan;
}

Status WriteExcerptPlan(const fs::path& store_dir) {
  auto plan = ExcerptPlanOf(store_dir);
  if (!plan) return plan.error();
  return WriteStorePlan(store_dir, *plan);
}

Status Replan(const fs::path& store_dir, const std::optional<Error>& before) {
  auto plan = ExcerptPlanOf(store_dir);
  if (plan) return WriteStorePlan(store_dir, *plan);
  if (before) return {};
  return plan.error();
}

}  // namespace wispen::morvellanobserve::rulestore
