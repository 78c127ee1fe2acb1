// The Vector configuration of the forwarder and of the pack, the files the
// forwarder keeps beside it, and Vector's check of a candidate.
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "internal/endpoint/morvellan/vector.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "internal/endpoint/siempack/siempack.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::sentinel::detail {

namespace {

constexpr std::string_view kTemplate = "pack/vector.toml.tmpl";
constexpr std::string_view kRedacted = "[REDACTED]";

std::string Quoted(std::string_view text) { return "\"" + siempack::TOMLEscape(text) + "\""; }

constexpr std::string_view kManagedNote =
    "# Written by `wispen endpoint sentinel forwarder install`, which also runs it as a service.\n"
    "# Run that again to change a setting: install, repair and upgrades replace edits made here.";

constexpr std::string_view kManualNote =
    "# Set these in the Vector service's environment, not in Wispen's configuration:\n"
    "#   WISPEN_SENTINEL_DCE_ENDPOINT      the rule's logs ingestion URL, or a Data Collection\n"
    "#                                     Endpoint's, like https://<name>.<region>.ingest.monitor.azure.com\n"
    "#   WISPEN_SENTINEL_DCR_IMMUTABLE_ID  the rule's immutableId, \"dcr-...\"\n"
    "#   AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET  the app registration\n"
    "# Or let `wispen endpoint sentinel forwarder install --system` write this config with the\n"
    "# values in it and run Vector as a service.";

std::string Auth(const Settings& s, const fs::path& cert, bool has_password) {
  std::string out;
  if (s.Credential == "client_certificate") {
    out += "azure_credential_kind = \"client_certificate_credential\"\n";
  } else {
    out += "azure_credential_kind = \"client_secret_credential\"\n";
  }
  out += "azure_tenant_id = " + Quoted(s.TenantID) + "\n";
  out += "azure_client_id = " + Quoted(s.ClientID) + "\n";
  if (s.Credential == "client_certificate") {
    out += "certificate_path = " + Quoted(cert.string()) + "\n";
    if (has_password) out += "certificate_password = " + secretRef("certificate_password") + "\n";
  } else {
    out += "azure_client_secret = " + secretRef("client_secret") + "\n";
  }
  return out;
}

std::string VectorLog(const fs::path& logs_dir) {
  return "\n"
         "# Vector's own warnings and errors, one file a day; install, repair and upgrades delete "
         "those over\n"
         "# a week old. A Windows service has nowhere else to write them.\n"
         "[sources.wispen_vector_logs]\n"
         "type = \"internal_logs\"\n"
         "\n"
         "[transforms.wispen_vector_problems]\n"
         "type = \"filter\"\n"
         "inputs = [\"wispen_vector_logs\"]\n"
         "condition = '.metadata.level == \"WARN\" || .metadata.level == \"ERROR\"'\n"
         "\n"
         "[sinks.wispen_vector_log]\n"
         "type = \"file\"\n"
         "inputs = [\"wispen_vector_problems\"]\n"
         "path = " +
         Quoted((logs_dir / "vector-%Y-%m-%d.log").string()) +
         "\n"
         "\n"
         "[sinks.wispen_vector_log.encoding]\n"
         "codec = \"json\"\n";
}

}  // namespace

std::string secretRef(std::string_view key) {
  return fmt::format("'''SECRET[{}.{}]'''", kSecretBackend, key);
}

std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values,
                         std::string_view log_path) {
  // std::map iterates its keys in ascending byte order: the first key that
  // matches at a position wins, and an inserted value is never scanned.
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (!key.empty() && tmpl.substr(i).starts_with(key)) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  if (log_path.empty()) return out;
  return siempack::RenderLogPath("vector.toml", out, log_path);
}

std::string renderForwarderConfig(const RenderInput& in) {
  const Settings& s = in.settings;
  const bool secret_table = s.Credential == "client_secret" || in.HasPassword;
  std::map<std::string, std::string> values = {
      {"{{SETTINGS_NOTE}}", std::string(kManagedNote)},
      {"{{DATA_DIR}}", siempack::TOMLEscape(in.DataDir.string())},
      {"{{SECRET_BACKEND}}",
       secret_table ? fmt::format("\n[secret.{}]\ntype = \"file\"\npath = {}\n", kSecretBackend,
                                  Quoted(in.SecretFile.string()))
                    : std::string()},
      {"{{READ_FROM}}", s.ReadFrom},
      {"{{ENDPOINT}}", siempack::TOMLEscape(s.Endpoint)},
      {"{{DCR_IMMUTABLE_ID}}", siempack::TOMLEscape(s.DCRImmutableID)},
      {"{{AUTH}}", Auth(s, in.CertFile, in.HasPassword)},
      {"{{VECTOR_LOG}}", VectorLog(in.LogsDir)},
  };
  return fillTemplate(mustRead(kTemplate), values, s.LogPath);
}

std::string manualVectorConfig() {
  std::map<std::string, std::string> values = {
      {"{{SETTINGS_NOTE}}", std::string(kManualNote)},
      {"{{DATA_DIR}}", "/var/lib/vector/wispen-sentinel"},
      {"{{SECRET_BACKEND}}", ""},
      {"{{READ_FROM}}", "end"},
      {"{{ENDPOINT}}", "${WISPEN_SENTINEL_DCE_ENDPOINT}"},
      {"{{DCR_IMMUTABLE_ID}}", "${WISPEN_SENTINEL_DCR_IMMUTABLE_ID}"},
      {"{{AUTH}}",
       "azure_credential_kind = \"client_secret_credential\"\n"
       "azure_tenant_id = \"${AZURE_TENANT_ID}\"\n"
       "azure_client_id = \"${AZURE_CLIENT_ID}\"\n"
       "azure_client_secret = \"${AZURE_CLIENT_SECRET}\"\n"},
      {"{{VECTOR_LOG}}", ""},
  };
  return fillTemplate(mustRead(kTemplate), values, "");
}

wispen::Status writeFiles(std::string_view secret_json, const std::optional<std::string>& cert,
                          const RenderInput& in) {
  if (auto st = sys::MkdirAll(in.DataDir, 0700); !st) return st;
  if (auto st = sys::MkdirAll(in.LogsDir, 0700); !st) return st;
  if (in.settings.Credential == "client_secret" || in.HasPassword) {
    if (auto st = runtimelog::sysacl::posix::WriteSecretFile(in.SecretFile, secret_json); !st) {
      return errors::Wrap(st.error(), "write {}", in.SecretFile.string());
    }
  } else {
    std::error_code ec;
    fs::remove(in.SecretFile, ec);
  }
  if (cert) {
    if (auto st = runtimelog::sysacl::posix::WriteSecretFile(in.CertFile, *cert); !st) {
      return errors::Wrap(st.error(), "write {}", in.CertFile.string());
    }
  }
  return {};
}

wispen::Status validateConfig(const std::string& vector, const fs::path& dir,
                              std::string_view text,
                              const std::map<std::string, std::string>& secrets) {
  std::string candidate(text);
  for (const auto& [key, value] : secrets) {
    // Vector reads "$" as the start of an environment reference; "$$" is a
    // plain "$". The surrounding ''' keep the value a TOML literal string.
    std::string escaped;
    for (char c : value) {
      escaped += c;
      if (c == '$') escaped += '$';
    }
    const std::string ref = fmt::format("SECRET[{}.{}]", kSecretBackend, key);
    for (size_t pos = candidate.find(ref); pos != std::string::npos;
         pos = candidate.find(ref, pos + escaped.size())) {
      candidate.replace(pos, ref.size(), escaped);
    }
  }
  std::string pattern = (dir / ".validate-XXXXXX.toml").string();
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return sys::ErrnoError(errno, "create", pattern);
  const fs::path file = pattern;
  auto remove = [&] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  size_t done = 0;
  while (done < candidate.size()) {
    const ssize_t n = ::write(fd, candidate.data() + done, candidate.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      remove();
      return sys::ErrnoError(err, "write", file);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    remove();
    return sys::ErrnoError(err, "close", file);
  }
  auto st = morvellan::ValidateVectorConfig(vector, file.string());
  remove();
  if (st) return st;
  // Vector may quote the offending line of the candidate, which holds the
  // credential: the refusal never carries it.
  std::string message = st.error().Message();
  bool scrubbed = false;
  for (const auto& [key, value] : secrets) {
    if (value.empty()) continue;
    std::string doubled;
    for (char c : value) {
      doubled += c;
      if (c == '$') doubled += '$';
    }
    for (const std::string& form : {doubled, value}) {
      for (size_t pos = message.find(form); pos != std::string::npos;
           pos = message.find(form, pos + kRedacted.size())) {
        message.replace(pos, form.size(), kRedacted);
        scrubbed = true;
      }
    }
  }
  if (!scrubbed) return st;
  return errors::New(std::move(message));
}

}  // namespace wispen::endpoint::sentinel::detail
