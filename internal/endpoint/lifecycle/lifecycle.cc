#include "internal/endpoint/lifecycle/lifecycle.h"

#include <fmt/core.h>

#include "internal/runtimelog/writer/writer.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::lifecycle {

constexpr auto JsonFields(json::Tag<RuntimeLogSource>) {
  return json::List{
      json::Field{"requested_user_mode", &RuntimeLogSource::RequestedUserMode},
      json::Field{"effective_user_mode", &RuntimeLogSource::EffectiveUserMode},
      json::Field{"requested_log_path", &RuntimeLogSource::RequestedLogPath},
      json::Field{"effective_log_path", &RuntimeLogSource::EffectiveLogPath},
      json::Field{"reason", &RuntimeLogSource::Reason, json::kOmitEmpty},
      json::Field{"warning", &RuntimeLogSource::Warning, json::kOmitEmpty},
  };
}

std::string EncodeRuntimeLogSource(const RuntimeLogSource& source) {
  return json::Marshal(source);
}

runtimelog::config::Config loadOrDefault(bool user_mode, const std::string& log_path) {
  auto cfg = runtimelog::config::Load(user_mode);
  if (!cfg) {
    std::string path = log_path.empty() ? runtimelog::writer::DefaultPath(user_mode).string() : log_path;
    return runtimelog::config::Default(user_mode, path);
  }
  if (!log_path.empty()) cfg->log_path = log_path;
  return std::move(*cfg);
}

service::Status defaultCollectorServiceStatus(bool user_mode) {
  service::Manager m;
  m.UserMode = user_mode;
  return m.Status();
}

RuntimeLogSource selectRuntimeLog(const service::Status& user_status, RuntimeLogSource answer,
                                  const service::Status& system_status,
                                  const runtimelog::config::Config& system_config) {
  if (system_status.Running && !user_status.Running) {
    answer.EffectiveUserMode = false;
    answer.EffectiveLogPath = system_config.log_path;
    answer.Reason =
        "requested endpoint configuration; system collector is also running on the configured "
        "OTLP ports";
    answer.Warning = fmt::format(
        "system collector is writing OTLP events to {} instead of the user runtime log {}; stop "
        "the system collector or install user mode to keep all events in one file",
        system_config.log_path, answer.RequestedLogPath);
  }
  return answer;
}

RuntimeLogSource ResolveRuntimeLog(bool user_mode, const std::string& log_path) {
  runtimelog::config::Config requested = loadOrDefault(user_mode, log_path);
  RuntimeLogSource answer;
  answer.RequestedUserMode = user_mode;
  answer.EffectiveUserMode = user_mode;
  answer.RequestedLogPath = requested.log_path;
  answer.EffectiveLogPath = requested.log_path;
  if (!log_path.empty()) {
    answer.Reason = "explicit runtime log path";
    return answer;
  }
  if (!user_mode) return answer;
  auto system = runtimelog::config::Load(false);
  if (!system) return answer;
  if (system->collector.grpc_port != requested.collector.grpc_port ||
      system->collector.http_port != requested.collector.http_port) {
    return answer;
  }
  if (system->log_path.empty() || system->log_path == requested.log_path) return answer;
  return selectRuntimeLog(collectorServiceStatus(true), std::move(answer),
                          collectorServiceStatus(false), *system);
}

}  // namespace wispen::endpoint::lifecycle
