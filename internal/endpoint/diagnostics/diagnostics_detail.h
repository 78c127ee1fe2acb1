// The single checks behind Run, for its own files and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/localingest/localingest.h"

namespace wispen::endpoint::diagnostics::detail {

inline constexpr std::string_view kUserRepair = "wispen endpoint repair --user";
inline constexpr std::string_view kAsRoot = " (as root)";
// The system repair command with the privilege it needs.
std::string systemRepair();
inline constexpr std::string_view kRulesRepair =
    "fix the files named with `wispen rules add --force`, or remove them with `wispen rules "
    "remove`";
inline constexpr std::string_view kUnreadableSuffix =
    " (this account cannot read it, so its state is unknown)";

Check makeCheck(std::string name, std::string target, std::string status, std::string severity,
                std::string message, std::string evidence, std::string action = "");

// The rule store as the checks see it, loaded once per Run.
struct RulesStore {
  std::string dir;
  int64_t own_rules = 0;             // active rules whose source is the store
  std::vector<std::string> invalid;  // error texts of the rule files left out
  std::optional<Error> err;
};
RulesStore loadRulesStore(bool user_mode);

Check fileCheck(const std::string& name, const std::string& path, bool required);
// The endpoint configuration: fileCheck's answer, and "fail" (evidence
// "config_invalid", the load error naming the file and the line) for a file
// that is there but does not decode.
Check configCheck(bool user_mode);
Check checkLogPermissionsFor(const runtimelog::config::Config& cfg);
Check checkCollectorHealth(const runtimelog::config::Config& cfg);
Check checkRulesStore(const RulesStore& store);
Check checkExcerptPlan(const runtimelog::config::Config& cfg, const RulesStore& store);
Check checkLogAccess(const runtimelog::config::Config& cfg, const morvellanobserve::localingest::Deliverer& d);

// Whether the collector configuration names the store's plan: (readable,
// names it).
std::pair<bool, bool> collectorSearchesWith(const std::string& collector_config,
                                            const std::string& store_dir);

}  // namespace wispen::endpoint::diagnostics::detail
