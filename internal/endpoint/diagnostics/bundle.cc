// The diagnostics bundle's files, the synthetic validation event and the two
// checks the diagnostics commands add.
#include "internal/endpoint/diagnostics/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "internal/endpoint/diagnostics/diagnostics_detail.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "internal/share/share.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::diagnostics {

namespace mo = morvellanobserve;

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

struct ValidationRow {
  std::string_view type, mode, message;
};
// The destinations that have a validate command, in the destination table's
// order.
constexpr ValidationRow kValidationRows[] = {
    {"falcon", "crowdstrike_hec", "Wispen endpoint Falcon validation event"},
    {"wazuh", "localfile", "Wispen endpoint Wazuh validation event"},
    {"datadog", "agent_file", "Wispen endpoint datadog validation event"},
    {"sumo", "http_source_jsonl", "Wispen endpoint Sumo validation event"},
    {"rapid7", "custom_logs_webhook_ndjson", "Wispen endpoint Rapid7 validation event"},
    {"s3", "aws_s3_jsonl", "Wispen endpoint S3 validation event"},
    {"cloudwatch", "aws_cloudwatch_logs", "Wispen endpoint AWS CloudWatch Logs validation event"},
    {"gcs", "google_cloud_storage_jsonl", "Wispen endpoint GCS validation event"},
    {"morvellan", "morvellan_managed_http", "Wispen endpoint Morvellan validation event"},
    {"sentinel", "azure_monitor_agent_custom_json_logs",
     "Wispen endpoint Sentinel validation event"},
};
constexpr ValidationRow kPipelineRow{"", "local_jsonl",
                                     "Wispen endpoint pipeline validation event"};

std::string Dir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

runtimelog::config::Config redactConfig(const runtimelog::config::Config& cfg) {
  runtimelog::config::Config out = cfg;
  if (!out.destinations) return out;
  auto& d = *out.destinations;
  if (d.splunk_hec && !d.splunk_hec->token.empty()) d.splunk_hec->token = kRedacted;
  if (d.falcon_hec && !d.falcon_hec->token.empty()) d.falcon_hec->token = kRedacted;
  if (d.otlp_forward) {
    for (auto& [name, value] : d.otlp_forward->headers) value = kRedacted;
  }
  return out;
}

Status writeJSONFile(const std::string& path, std::string_view json) {
  std::string text = json::Reindent(json, 0);
  text.push_back('\n');
  // Replace rather than rewrite in place, so an existing file's mode does
  // not carry over.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return sys::WriteFile(path, text, 0644);
}

LineHash bundleLineHash() {
  auto metadata = share::forwardingMetadata();
  if (!metadata) return [](std::string_view) { return std::string(); };
  if (!metadata->has_value() || mo::Mode(&**metadata) == mo::kMetadataHashPlain) {
    return [](std::string_view line) { return crypto::Sha256Hex(line); };
  }
  return
      [digest = std::move(**metadata)](std::string_view line) { return mo::Hash(&digest, line); };
}

Status writeEventBundleFiles(const std::string& folder, const std::string& log_path,
                             bool include_raw, const LineHash& line_hash) {
  const std::filesystem::path dir(folder);
  auto data = sys::ReadFile(log_path);
  if (!data) {
    if (errors::Is(data.error(), sys::ErrNotExist)) {
      return writeJSONFile((dir / "event-summaries.json").string(), "[]");
    }
    return data.error();
  }
  json::Writer w;
  w.BeginArray();
  std::string_view text = sys::TrimSpace(*data);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view piece = text.substr(start, nl - start);
    start = nl + 1;
    if (sys::TrimSpace(piece).empty()) continue;
    auto event = mo::UnmarshalEvent(piece);
    if (!event) continue;
    const std::string hash = line_hash ? line_hash(piece) : std::string();
    // Keys in alphabetical order.
    w.BeginObject();
    w.Key("action");
    w.String(event->event.action);
    w.Key("category");
    w.String(event->event.category);
    w.Key("harness");
    w.String(event->harness.name);
    if (!hash.empty()) {
      w.Key("hash");
      w.String(hash);
    }
    w.Key("severity");
    w.String(event->severity);
    w.Key("timestamp");
    w.String(event->timestamp);
    w.EndObject();
  }
  w.EndArray();
  if (Status st = writeJSONFile((dir / "event-summaries.json").string(), w.str()); !st) return st;
  if (!include_raw) return {};
  const std::filesystem::path raw = dir / "runtime.raw.jsonl";
  std::error_code ec;
  std::filesystem::remove(raw, ec);
  return sys::WriteFile(raw, *data, 0600);
}

mo::Event syntheticEvent(std::string_view destination_type, const std::string& agent_version) {
  ValidationRow row = kPipelineRow;
  for (const ValidationRow& r : kValidationRows) {
    if (r.type == destination_type) {
      row = r;
      break;
    }
  }
  mo::HarnessInfo harness;
  harness.name = "test_harness";
  harness.version = std::string("test");
  mo::Event e = mo::NewEvent("agent.detected", "validation", "info", std::move(harness),
                             agent_version, std::string(row.message), "", std::nullopt, "");
  mo::DestinationInfo dest;
  dest.type = std::string(destination_type);
  dest.mode = std::string(row.mode);
  dest.status = "configured";
  e.destination = std::move(dest);
  return e;
}

Check checkLogWritable(const runtimelog::config::Config& cfg) {
  const std::string& log = cfg.log_path;
  auto fail = [&](const Error& err, std::string evidence) {
    return detail::makeCheck("runtime_log_writable", log, "fail", "high", err.Message(),
                             std::move(evidence));
  };
  if (Status st = sys::MkdirAll(Dir(log), 0755); !st) return fail(st.error(), "mkdir_failed");
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sys::ErrnoError(errno, "open", log), "open_failed");
  ::close(fd);
  return detail::makeCheck("runtime_log_writable", log, "ok", "info", "runtime log is writable",
                           "open_succeeded");
}

std::pair<Check, bool> metadataHashKeyCheck(bool user_mode) {
  if (!morvellan::Connected(user_mode)) return {Check{}, false};
  auto enrollment = morvellan::LoadEnrollment(user_mode);
  if (!enrollment || enrollment->PrivacyMode != managedprivacy::kMetadataOnly) {
    return {Check{}, false};
  }
  auto normalized = mo::NormalizeMetadataHash(enrollment->MetadataHash);
  const std::string mode = normalized ? *normalized : std::string(mo::kMetadataHashOmit);
  if (mode == mo::kMetadataHashPlain) return {Check{}, false};
  const std::string key_path = morvellan::MetadataHashKeyPath(user_mode).string();
  const std::string evidence = "metadata_hash_" + mode;
  auto key = morvellan::ReadMetadataHashKey(key_path);
  if (key) {
    return {detail::makeCheck(
                "metadata_hash_key", key_path, "ok", "info",
                "Metadata-only forwarding writes " + mode + " hashes with this endpoint's key",
                evidence),
            true};
  }
  return {detail::makeCheck("metadata_hash_key", key_path, "fail", "high",
                            "Metadata-only forwarding writes " + mode +
                                " hashes, but its key cannot be read, so the forwarder cannot "
                                "start: " +
                                key.error().Message(),
                            evidence,
                            "run `wispen endpoint repair` to make a new key; event ids and "
                            "hashes forwarded from then on differ from earlier ones"),
          true};
}

}  // namespace wispen::endpoint::diagnostics
