// devkit subcommands over the doctor's repair planning and the diagnostics
// commands' synthetic event.
#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/version.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/diagnostics/diagnostics_json.h"
#include "internal/endpoint/diagnostics/fixes.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/event/event.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace diag = endpoint::diagnostics;

namespace {

struct PlanStatus {
  std::string log_path;
  bool user_mode = true;
  bool service_loaded = false;
};
constexpr auto JsonFields(json::Tag<PlanStatus>) {
  return json::List{json::Field{"log_path", &PlanStatus::log_path},
                    json::Field{"user_mode", &PlanStatus::user_mode},
                    json::Field{"service_loaded", &PlanStatus::service_loaded}};
}
struct PlanManager {
  bool available = false;
  std::string reason;
  std::string kind;
};
constexpr auto JsonFields(json::Tag<PlanManager>) {
  return json::List{json::Field{"available", &PlanManager::available},
                    json::Field{"reason", &PlanManager::reason},
                    json::Field{"kind", &PlanManager::kind}};
}
struct PlanRequest {
  std::vector<diag::Check> checks;
  PlanStatus status;
  std::optional<PlanManager> service_manager;
};
constexpr auto JsonFields(json::Tag<PlanRequest>) {
  return json::List{json::Field{"checks", &PlanRequest::checks},
                    json::Field{"status", &PlanRequest::status},
                    json::Field{"service_manager", &PlanRequest::service_manager}};
}

// A list written as an array even when empty, in the two-space layout.
std::string PlanList(const std::vector<diag::plannedAction>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& a : list) w.Raw(json::Marshal(a));
  w.EndArray();
  return w.Take();
}

}  // namespace

// doctor plan < {"checks":[...],"status":{...},"service_manager":{...}}:
// planDoctorFixes as {"fixes":[...],"skipped":[...]} with a two-space indent.
Status RunDoctor(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() != 1 || args[0] != "plan") return errors::New("usage: doctor plan < request");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PlanRequest req;
  if (Status st = json::Unmarshal(text, req); !st) {
    return errors::Wrap(st.error(), "decode doctor plan request");
  }
  diag::FixStatus status;
  status.LogPath = req.status.log_path;
  status.UserMode = req.status.user_mode;
  status.ServiceLoaded = req.status.service_loaded;
  diag::FixPlan plan =
      req.service_manager
          ? diag::planDoctorFixes(req.checks, status,
                                  {req.service_manager->available, req.service_manager->reason,
                                   req.service_manager->kind})
          : diag::planDoctorFixes(req.checks, status);
  json::Writer w;
  w.BeginObject();
  w.Key("fixes");
  w.Raw(PlanList(plan.Fixes));
  w.Key("skipped");
  w.Raw(PlanList(plan.Skipped));
  w.EndObject();
  out << json::Reindent(w.str(), 0) << "\n";
  return {};
}

// diagnostics synthetic-event TYPE: the validation event as one JSON line.
Status RunDiagnostics(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.size() != 2 || args[0] != "synthetic-event") {
    return errors::New("usage: diagnostics synthetic-event TYPE");
  }
  out << morvellanobserve::MarshalEvent(diag::syntheticEvent(args[1], cmd::kBuildVersion)) << "\n";
  return {};
}

}  // namespace wispen::devkit
