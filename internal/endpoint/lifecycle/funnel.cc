#include "internal/endpoint/lifecycle/funnel.h"

#include <algorithm>
#include <set>

#include "lib/sys/sys.h"

namespace wispen::endpoint::lifecycle {

namespace {

json::Value FunnelStringList(const std::vector<std::string>& items) {
  std::vector<json::Value> values;
  for (const auto& s : items) values.push_back(json::Value::String(s));
  return json::Value::Array(std::move(values));
}

}  // namespace

std::string InstallSetupPath(std::string_view install_source, const InstallSetupQuestions& q) {
  if (sys::EqualFold(sys::TrimSpace(install_source), "package")) return "package";
  if (q.ci()) return "ci";
  if (q.wizard_runs()) return "wizard";
  if (q.agent_without_terminal()) return "agent";
  return "noninteractive";
}

std::vector<std::string> DetectedHarnessNames(const std::vector<harness::Harness>& found) {
  std::vector<std::string> out;
  for (const auto& h : found) {
    if (h.Detected) out.push_back(h.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ConfiguredTargetNames(const std::vector<std::string>& otlp,
                                               const std::vector<std::string>& hooks) {
  std::set<std::string> names(otlp.begin(), otlp.end());
  names.insert(hooks.begin(), hooks.end());
  return {names.begin(), names.end()};
}

json::Value InstallStartedProperties(const std::string& setup_path,
                                     const std::vector<harness::Harness>& found, bool first) {
  json::Value props = json::Value::Object();
  props.Set("setup_path", json::Value::String(setup_path));
  props.Set("detected_harnesses", FunnelStringList(DetectedHarnessNames(found)));
  props.Set("is_first_for_device", json::Value::Bool(first));
  return props;
}

json::Value InstallCompletedProperties(const InstallCompletion& c) {
  json::Value props = json::Value::Object();
  props.Set("destination", json::Value::String(c.connected ? "cloud" : "local"));
  props.Set("cloud_connect", json::Value::String(!c.connected             ? "none"
                                                 : c.connected_by_install ? "new"
                                                                          : "existing"));
  props.Set("harnesses_configured", FunnelStringList(ConfiguredTargetNames(c.otlp, c.hooks)));
  props.Set("backfill_session_count", json::Value::Int(c.backfill_sessions));
  props.Set("duration_ms", json::Value::Int(c.duration.count()));
  props.Set("is_first_for_device", json::Value::Bool(c.first));
  return props;
}

}  // namespace wispen::endpoint::lifecycle
