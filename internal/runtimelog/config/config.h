// The endpoint configuration: config.json in the base directory of a mode,
// the OTLP forward header secrets beside it, the dashboard-disabled marker,
// and every path derived from the base directories. Loading, saving,
// normalisation and validation of the forwarding destinations live here.
// Depends on lib/json, lib/sys and the owner-only secret writer.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/extern.h"
#include "lib/json/mapping.h"

namespace wispen::runtimelog::config {

struct Collector {
  std::string binary_path;
  std::string config_path;
  int64_t grpc_port = 0;
  int64_t http_port = 0;
  // 0 means 13133.
  int64_t health_port = 0;
  std::string spool_path;
  bool include_runtime_metrics = false;
  bool include_codex_spans = false;
};

struct Inventory {
  std::optional<bool> enabled;
  std::vector<std::string> runtimes;
  std::optional<bool> include_contents;
  int64_t max_content_bytes = 0;
};

struct SessionSync {
  bool enabled = false;
};

// Splunk and Falcon HTTP event collectors share these fields.
struct HECDestination {
  bool enabled = false;
  std::string endpoint;
  std::string token;
  std::string index;
  std::string source;
  std::string sourcetype;
  bool insecure_skip_verify = false;
  std::string ca_file;
};

struct OTLPForward {
  bool enabled = false;
  std::string endpoint;
  // "grpc" or "http/protobuf".
  std::string protocol;
  std::vector<std::string> harnesses;
  std::vector<std::string> header_names;
  bool insecure = false;
  bool insecure_skip_verify = false;
  std::string ca_file;
  // Never written to config.json: kept in otlp-forward-headers.json.
  std::map<std::string, std::string> headers;
  // Set on load when header names are configured but the secrets file is missing.
  bool headers_missing = false;
};

struct Destinations {
  std::optional<HECDestination> splunk_hec;
  std::optional<HECDestination> falcon_hec;
  std::optional<OTLPForward> otlp_forward;
};

struct ManagedIngest {
  bool enabled = false;
  std::string ingest_url;
  std::string device_id;
  std::string organization_id;
  std::string privacy_mode;
  std::string metadata_hash;
};

struct AutoUpdate {
  std::string mode;
};

// The content of config.json, members in the order they are written.
struct Config {
  bool user_mode = false;
  std::string log_path;
  Collector collector;
  std::vector<std::string> harnesses;
  std::vector<std::string> event_categories;
  bool claude_capture_model_context = false;
  std::optional<Inventory> inventory;
  std::optional<SessionSync> session_sync;
  std::optional<Destinations> destinations;
  std::optional<ManagedIngest> managed_ingest;
  std::optional<AutoUpdate> auto_update;
  std::string log_access;
  std::string dashboard;
  std::vector<std::string> workspace_spool_roots;

  // Copies, moves and the destructor are defined in config.cc: some forty
  // files handle a Config, and each would otherwise generate them (the
  // destinations' maps and vectors included) for itself.
  Config() = default;
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();

  // "enabled" or "disabled" from the dashboard switch (empty is enabled).
  std::string DashboardMode() const;
  // System mode with log_access "restricted" (any case, trimmed).
  bool RestrictedLogAccess() const;
};

// The harnesses OTLP forwarding covers when none are configured: those of
// the runtimes whose descriptor asks for it, in list order.
const std::vector<std::string>& DefaultOTLPForwardHarnesses();

// Places. Pure functions of the mode and the environment; they never fail.
// The system base directory is $ProgramData/Wispen/Endpoint when ProgramData
// is set, else /var/lib/wispen/endpoint; the user base directory is
// ~/.wispen/endpoint (".wispen/endpoint" under the working directory when
// the home directory is unknown).
std::filesystem::path SystemBaseDir();
std::filesystem::path SystemConfigPath();
std::filesystem::path SystemLogDir();
std::filesystem::path SystemLogPath();
std::filesystem::path UserBaseDir();
std::filesystem::path BaseDir(bool user_mode);
std::filesystem::path ConfigPath(bool user_mode);
std::filesystem::path OTLPForwardSecretsPath(bool user_mode);
std::filesystem::path DashboardMarkerPath(const std::filesystem::path& config_path);
// WISPEN_HISTORY_DB when non-blank, else history.db in the user base directory.
std::filesystem::path HistoryStorePath();

// The configuration a fresh install starts from.
Config Default(bool user_mode, const std::string& log_path);

// Reads the mode's config.json with its header secrets, normalised and
// validated. A missing file gives the not-exist error unchanged (callers fall
// back to Default); every error leaves no record.
Result<Config> DefaultLoad(bool user_mode);
extern std::function<Result<Config>(bool)> Load;

// Normalises, validates and writes the record's own mode's configuration
// (owner-only when it holds a credential), its header secrets and, in system
// mode, the dashboard marker. Returns the configuration path written.
Result<std::filesystem::path> DefaultSave(Config cfg);
extern std::function<Result<std::filesystem::path>(Config)> Save;

// Writes bytes edited in place to a configuration path: owner-only when
// `force_secret` is set or the bytes hold a Splunk or Falcon token (or are
// not JSON at all), else atomically with mode 0644.
Status RewriteConfig(bool user_mode, const std::filesystem::path& path, std::string_view raw,
                     bool force_secret);

// Fills defaults of enabled destinations (see the implementation notes).
void NormalizeDestinations(Config& cfg);
// The first problem of the destinations, as a user-facing message.
Status ValidateDestinations(const std::optional<Destinations>& d);
Status ValidateCollectorPorts(const Collector& c);

// "--dashboard must be enabled or disabled, not %q" for anything but empty,
// enabled and disabled (any case, trimmed).
Result<std::string> ParseDashboardMode(std::string_view value);
// Whether the configuration at `config_path` disables the dashboard; an
// ordinary user who may not read it learns it from the marker beside it.
Result<bool> DashboardDisabledAt(const std::filesystem::path& config_path);
Result<bool> DefaultSystemDashboardDisabled();
extern std::function<Result<bool>()> SystemDashboardDisabled;

// JSON mappings.
template <std::same_as<Collector> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"binary_path", &T::binary_path, json::kOmitEmpty},
      json::Field{"config_path", &T::config_path, json::kOmitEmpty},
      json::Field{"grpc_port", &T::grpc_port},
      json::Field{"http_port", &T::http_port},
      json::Field{"health_port", &T::health_port, json::kOmitEmpty},
      json::Field{"spool_path", &T::spool_path, json::kOmitEmpty},
      json::Field{"include_runtime_metrics", &T::include_runtime_metrics, json::kOmitEmpty},
      json::Field{"include_codex_spans", &T::include_codex_spans, json::kOmitEmpty},
  };
}
template <std::same_as<Inventory> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"enabled", &T::enabled, json::kOmitEmpty},
      json::Field{"runtimes", &T::runtimes, json::kOmitEmpty},
      json::Field{"include_contents", &T::include_contents, json::kOmitEmpty},
      json::Field{"max_content_bytes", &T::max_content_bytes, json::kOmitEmpty},
  };
}
template <std::same_as<SessionSync> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"enabled", &T::enabled}};
}
template <std::same_as<HECDestination> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"enabled", &T::enabled, json::kOmitEmpty},
      json::Field{"endpoint", &T::endpoint, json::kOmitEmpty},
      json::Field{"token", &T::token, json::kOmitEmpty},
      json::Field{"index", &T::index, json::kOmitEmpty},
      json::Field{"source", &T::source, json::kOmitEmpty},
      json::Field{"sourcetype", &T::sourcetype, json::kOmitEmpty},
      json::Field{"insecure_skip_verify", &T::insecure_skip_verify, json::kOmitEmpty},
      json::Field{"ca_file", &T::ca_file, json::kOmitEmpty},
  };
}
template <std::same_as<OTLPForward> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"enabled", &T::enabled, json::kOmitEmpty},
      json::Field{"endpoint", &T::endpoint, json::kOmitEmpty},
      json::Field{"protocol", &T::protocol, json::kOmitEmpty},
      json::Field{"harnesses", &T::harnesses, json::kOmitEmpty},
      json::Field{"header_names", &T::header_names, json::kOmitEmpty},
      json::Field{"insecure", &T::insecure, json::kOmitEmpty},
      json::Field{"insecure_skip_verify", &T::insecure_skip_verify, json::kOmitEmpty},
      json::Field{"ca_file", &T::ca_file, json::kOmitEmpty},
  };
}
template <std::same_as<Destinations> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"splunk_hec", &T::splunk_hec, json::kOmitEmpty},
      json::Field{"falcon_hec", &T::falcon_hec, json::kOmitEmpty},
      json::Field{"otlp_forward", &T::otlp_forward, json::kOmitEmpty},
  };
}
template <std::same_as<ManagedIngest> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"enabled", &T::enabled},
      json::Field{"ingest_url", &T::ingest_url, json::kOmitEmpty},
      json::Field{"device_id", &T::device_id, json::kOmitEmpty},
      json::Field{"organization_id", &T::organization_id, json::kOmitEmpty},
      json::Field{"privacy_mode", &T::privacy_mode, json::kOmitEmpty},
      json::Field{"metadata_hash", &T::metadata_hash, json::kOmitEmpty},
  };
}
template <std::same_as<AutoUpdate> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"mode", &T::mode, json::kOmitEmpty}};
}
template <std::same_as<Config> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{
      json::Field{"user_mode", &T::user_mode},
      json::Field{"log_path", &T::log_path},
      json::Field{"collector", &T::collector},
      json::Field{"harnesses", &T::harnesses},
      json::Field{"event_categories", &T::event_categories, json::kOmitEmpty},
      json::Field{"claude_capture_model_context", &T::claude_capture_model_context,
                  json::kOmitEmpty},
      json::Field{"inventory_heartbeat", &T::inventory, json::kOmitEmpty},
      json::Field{"session_sync", &T::session_sync, json::kOmitEmpty},
      json::Field{"destinations", &T::destinations, json::kOmitEmpty},
      json::Field{"managed_ingest", &T::managed_ingest, json::kOmitEmpty},
      json::Field{"auto_update", &T::auto_update, json::kOmitEmpty},
      json::Field{"log_access", &T::log_access, json::kOmitEmpty},
      json::Field{"dashboard", &T::dashboard, json::kOmitEmpty},
      json::Field{"workspace_spool_roots", &T::workspace_spool_roots, json::kOmitEmpty},
  };
}

}  // namespace wispen::runtimelog::config

// The configuration is read and written by many files: its mapping is
// instantiated once, in config.cc.
WISPEN_JSON_EXTERN(wispen::runtimelog::config::Config)
WISPEN_JSON_EXTERN(wispen::runtimelog::config::HECDestination)
WISPEN_JSON_EXTERN(wispen::runtimelog::config::OTLPForward)
