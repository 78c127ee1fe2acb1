#include "pkg/morvellanobserve/rulestore/rulestore.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "lib/sys/sys.h"

namespace wispen::morvellanobserve::rulestore {

std::vector<threatrules::PackFile> BaselineFiles() { return {}; }

namespace {

using Rules = std::vector<std::shared_ptr<threatrules::Rule>>;

const Result<Rules>& BaselineOutcome() {
  static std::once_flag once;
  static std::optional<Result<Rules>> outcome;
  std::call_once(once, [] {
    auto pack = threatrules::LoadPackFiles(BaselineFiles());
    if (!pack) {
      outcome.emplace(errors::Wrap(pack.error(), "baseline"));
    } else if (!pack->skipped.empty()) {
      outcome.emplace(errors::Errorf("baseline: {}", pack->skipped.front().String()));
    } else {
      outcome.emplace(std::move(pack->rules));
    }
  });
  return *outcome;
}

}  // namespace

Result<Rules> Baseline() {
  const auto& o = BaselineOutcome();
  if (!o) return o.error();
  return Rules(*o);
}

bool IsBaselineID(std::string_view id) {
  const auto& o = BaselineOutcome();
  if (!o) return false;
  for (const auto& r : *o)
    if (r->id == id) return true;
  return false;
}

Result<Active> LoadActiveSkipping(const fs::path& store_dir, std::string_view rules_dir) {
  Active out;
  if (!rules_dir.empty()) {
    auto pack = threatrules::LoadPackDir(fs::path(std::string(rules_dir)));
    if (!pack) return pack.error();
    for (auto& r : pack->rules) out.rules.push_back({r, std::string(kSourceStore)});
    out.skipped = std::move(pack->skipped);
    return out;
  }
  auto base = Baseline();
  if (!base) return base.error();
  std::error_code ec;
  threatrules::Pack store;
  if (fs::exists(store_dir, ec)) {
    auto pack = threatrules::LoadStoreDir(store_dir);
    if (!pack) return pack.error();
    store = std::move(*pack);
  }
  std::set<std::string> ids;
  for (auto& r : store.rules) {
    ids.insert(r->id);
    out.rules.push_back({r, std::string(kSourceStore)});
  }
  for (auto& r : *base)
    if (!ids.contains(r->id)) out.rules.push_back({r, std::string(kSourceBaseline)});
  out.skipped = std::move(store.skipped);
  out.invalid = std::move(store.invalid);
  return out;
}

Result<fs::path> EnsureStore(const fs::path& store_dir) {
  std::error_code ec;
  fs::create_directories(store_dir, ec);
  if (ec) return errors::Errorf("create rules store: mkdir {}: {}", store_dir.string(), ec.message());
  ::chmod(store_dir.c_str(), 0755);
  if (auto st = WriteExcerptPlan(store_dir); !st) return st.error();
  return store_dir;
}

}  // namespace wispen::morvellanobserve::rulestore
