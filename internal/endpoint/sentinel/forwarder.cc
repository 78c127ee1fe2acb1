// Install, reconcile, remove and status of the Sentinel forwarder.
#include <dirent.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/morvellan/vector.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "internal/endpoint/sentinel/sentinel_json.h"
#include "internal/endpoint/service/status_json.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::sentinel {

namespace fs = std::filesystem;

namespace vc = vectorcheckpoint;

namespace detail {

namespace {

constexpr std::string_view kOriginFile = "wispen-origin.json";
constexpr auto kVectorLogAge = std::chrono::hours(168);

std::vector<std::string> VectorLogs(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("vector-") && name.ends_with(".log") && name.size() >= 11) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string RFC3339Seconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string SecretJSON(std::string_view key, std::string_view value) {
  std::string out = "{";
  json::AppendQuoted(out, key);
  out += ':';
  json::AppendQuoted(out, value);
  return out + "}";
}

// secrets.json as a map of texts; a missing or undecodable file is empty.
std::map<std::string, std::string> ReadSecrets(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto text = sys::ReadRegularFile(path, 1 << 20);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const json::Member& m : doc->members()) {
    if (m.value.is_string()) out[m.key] = m.value.text();
  }
  return out;
}

// A private temporary folder ".preflight-*" in `dir`, removed with its
// contents when the guard goes.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

service::ForwarderSpec spec(const Settings& s) {
  return service::SentinelForwarderSpec(s.AuthorityHost);
}

std::function<std::chrono::system_clock::time_point()> now = [] { return sys::Now(); };

std::optional<vc::Origin> readOrigin(const fs::path& data_dir) {
  auto text = sys::ReadRegularFile(data_dir / kOriginFile, 64 << 20);
  if (!text) return std::nullopt;
  auto origin = vc::DecodeOrigin(*text);
  if (!origin || origin->LogPath.empty()) return std::nullopt;
  return std::move(*origin);
}

wispen::Status settleOrigin(const morvellan::Forwarder& svc, const fs::path& data_dir,
                            const std::string& log_path, const std::string& read_from,
                            bool no_start, bool& stopped) {
  stopped = false;
  const std::optional<vc::Origin> origin = readOrigin(data_dir);
  const bool known = origin.has_value();
  const bool from_end = read_from == "end";
  vc::BeforeRule rule = [known, from_end](const vc::File& f) -> int64_t {
    return known || f.Index >= 2 || from_end ? f.End : 0;
  };
  auto plan = vc::LoadPlan(data_dir, kRuntimeSource, log_path, origin, rule);
  if (!plan) return plan.error();
  if (!plan->RewritesCheckpoints() && !plan->OriginChanged()) return {};
  if (plan->RewritesCheckpoints() && svc.Status().Running) {
    if (no_start) return errors::New("the forwarder is running and is not to be restarted now");
    if (auto st = svc.Unload(); !st) return st;
    stopped = true;
  }
  if (auto st = sys::MkdirAll(data_dir, 0700); !st) return st;
  auto applied = plan->Apply(data_dir, kRuntimeSource, now());
  if (!applied) return applied.error();
  if (applied->OriginChanged()) {
    if (auto st = atomicfile::Write(data_dir / kOriginFile, vc::EncodeOrigin(applied->Origin),
                                    0600);
        !st) {
      return st;
    }
  }
  return {};
}

std::string lastVectorProblem(const fs::path& logs_dir) {
  const std::vector<std::string> names = VectorLogs(logs_dir);
  if (names.empty()) return "";
  std::ifstream in(logs_dir / names.back(), std::ios::binary);
  if (!in) return "";
  constexpr size_t kMaxLine = 1 << 20;
  std::string last, line;
  char buf[64 << 10];
  bool too_long = false;
  auto finish = [&] {
    std::string_view t = sys::TrimSpace(line);
    if (!t.empty()) last = std::string(t);
    line.clear();
  };
  while (!too_long && in) {
    in.read(buf, sizeof buf);
    const std::string_view chunk(buf, static_cast<size_t>(in.gcount()));
    size_t start = 0;
    while (start < chunk.size()) {
      const size_t nl = chunk.find('\n', start);
      const size_t end = nl == std::string_view::npos ? chunk.size() : nl;
      line.append(chunk.substr(start, end - start));
      if (line.size() > kMaxLine) {
        too_long = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      finish();
      start = nl + 1;
    }
  }
  if (!too_long) finish();
  if (last.empty()) return "";
  auto doc = json::Parse(last);
  if (!doc || !doc->is_object()) return last;
  auto text = [](const json::Value* v) {
    return v && v->is_string() ? std::string(v->text()) : std::string();
  };
  const std::string message = text(doc->Find("message"));
  if (message.empty()) return last;
  const json::Value* metadata = doc->Find("metadata");
  const std::string level =
      metadata && metadata->is_object() ? text(metadata->Find("level")) : std::string();
  return std::string(
      sys::TrimSpace(fmt::format("{} {} {}", text(doc->Find("timestamp")), level, message)));
}

void pruneVectorLogs(const fs::path& logs_dir) {
  const auto cutoff = now() - kVectorLogAge;
  for (const std::string& name : VectorLogs(logs_dir)) {
    const fs::path path = logs_dir / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < cutoff) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
}

}  // namespace detail

std::unique_ptr<morvellan::Forwarder> defaultForwarderService(const service::ForwarderSpec& spec) {
  return morvellan::ManagedForwarder(false, spec);
}
std::function<std::unique_ptr<morvellan::Forwarder>(const service::ForwarderSpec&)>
    newForwarderService = defaultForwarderService;

Result<InstallResult> DefaultInstall(const InstallOptions& options) {
  auto checked = detail::settings(options);
  if (!checked) return checked.error();
  Settings s = std::move(*checked);

  auto svc = newForwarderService(detail::spec(s));
  if (!svc->Supported()) return errors::New(svc->UnsupportedReason());

  auto vector = morvellan::FindVector(s.VectorBin, false);
  if (!vector) return vector.error();
  const bool named = !s.VectorBin.empty() || !sys::TrimSpace(sys::GetenvOr("WISPEN_VECTOR_BIN")).empty();
  s.VectorBin = named ? vector->Path : std::string();

  std::optional<std::string> cert;
  if (s.Credential == "client_certificate") {
    auto bytes = detail::readCertificate(options.ClientCertificate);
    if (!bytes) return bytes.error();
    cert = std::move(*bytes);
  }
  const bool has_password =
      s.Credential == "client_certificate" && !options.CertificatePassword.empty();
  std::map<std::string, std::string> secrets;
  std::string secret_json = "{}";
  if (s.Credential == "client_secret") {
    secrets["client_secret"] = options.ClientSecret;
    secret_json = detail::SecretJSON("client_secret", options.ClientSecret);
  } else if (has_password) {
    secrets["certificate_password"] = options.CertificatePassword;
    secret_json = detail::SecretJSON("certificate_password", options.CertificatePassword);
  }

  const fs::path dir = detail::forwarderDir();
  if (auto st = detail::ensurePrivateDir(dir); !st) return st.error();
  const detail::Paths p = detail::paths(dir);

  // A trial copy of every file, validated before anything real changes.
  detail::TempFolder preflight;
  {
    std::string pattern = (dir / ".preflight-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return sys::ErrnoError(errno, "mkdtemp", pattern);
    preflight.path = pattern;
  }
  const detail::Paths trial = detail::paths(preflight.path);
  const detail::RenderInput trial_in{s, trial.Data, trial.Secrets, trial.Cert, trial.Logs,
                                     has_password};
  if (auto st = detail::writeFiles(secret_json, cert, trial_in); !st) return st.error();
  if (auto st = detail::validateConfig(vector->Path, preflight.path,
                                       detail::renderForwarderConfig(trial_in), secrets);
      !st) {
    return st.error();
  }

  const detail::RenderInput in{s, p.Data, p.Secrets, p.Cert, p.Logs, has_password};
  if (auto st = detail::writeFiles(secret_json, cert, in); !st) return st.error();
  if (s.Credential != "client_certificate") {
    std::error_code ec;
    fs::remove(p.Cert, ec);
  }
  bool stopped = false;
  if (auto st = detail::settleOrigin(*svc, p.Data, s.LogPath, s.ReadFrom, false, stopped); !st) {
    return st.error();
  }
  if (auto st = atomicfile::Write(p.Config, detail::renderForwarderConfig(in), 0600); !st) {
    return st.error();
  }
  s.InstalledAt = detail::RFC3339Seconds(detail::now());
  if (auto st = atomicfile::Write(p.Settings, EncodeSettings(s), 0600); !st) return st.error();
  auto unit = svc->WriteUnit(vector->Path, p.Config.string());
  if (!unit) return unit.error();
  if (auto st = svc->Load(); !st) {
    (void)svc->Unload();
    return errors::New(fmt::format("{}; the service was removed, and Vector's own log is in {}",
                                   st.error().Message(), p.Logs.string()));
  }
  return InstallResult{dir.string(), p.Config.string(), *unit, vector->Path, svc->Status()};
}


Result<ReconcileResult> DefaultReconcile(const std::string& log_path, bool restart,
                                         bool no_start) {
  ReconcileResult r;
  auto read = ReadSettings();
  if (!read) {
    if (errors::Is(read.error(), ErrNotInstalled)) {
      r.Skipped = "not installed";
      return r;
    }
    return read.error();
  }
  Settings s = std::move(*read);
  auto svc = newForwarderService(detail::spec(s));
  if (!svc->Supported()) {
    r.Skipped = svc->UnsupportedReason();
    return r;
  }
  auto vector = morvellan::FindVector(s.VectorBin, false);
  if (!vector) return vector.error();
  const fs::path dir = detail::forwarderDir();
  if (auto st = detail::ensurePrivateDir(dir); !st) return st.error();
  const detail::Paths p = detail::paths(dir);
  detail::pruneVectorLogs(p.Logs);

  const bool log_changed = !log_path.empty() && log_path != s.LogPath;
  Settings current = s;
  if (log_changed) current.LogPath = log_path;

  std::error_code ec;
  const bool has_password =
      current.Credential == "client_certificate" && fs::exists(p.Secrets, ec);
  if (auto st = sys::MkdirAll(p.Data, 0700); !st) return st.error();
  if (auto st = sys::MkdirAll(p.Logs, 0700); !st) return st.error();

  const detail::RenderInput in{current, p.Data, p.Secrets, p.Cert, p.Logs, has_password};
  const std::string text = detail::renderForwarderConfig(in);
  auto previous = sys::ReadFile(p.Config);
  bool written = false;
  bool stopped = false;
  std::optional<Error> settle_error;

  if (!previous || *previous != text) {
    auto checked = detail::validateConfig(vector->Path, dir, text, detail::ReadSecrets(p.Secrets));
    if (!checked) {
      if (!previous) {
        r.Warning = "Vector rejected the config, and there is no previous one: " +
                    checked.error().Message();
        return r;
      }
      r.Warning = "kept the previous config, which Vector still runs: " + checked.error().Message();
    } else if (auto st = detail::settleOrigin(*svc, p.Data, current.LogPath, current.ReadFrom,
                                              no_start, stopped);
               !st) {
      r.Warning =
          "kept the previous config until the forwarder's checkpoints say where it starts in the "
          "runtime log; run `wispen endpoint repair`: " +
          st.error().Message();
    } else {
      if (auto w = atomicfile::Write(p.Config, text, 0600); !w) {
        if (stopped) (void)svc->Load();
        return w.error();
      }
      if (log_changed) (void)atomicfile::Write(p.Settings, EncodeSettings(current), 0600);
      written = true;
    }
  } else if (auto st = detail::settleOrigin(*svc, p.Data, current.LogPath, current.ReadFrom,
                                            no_start, stopped);
             !st) {
    settle_error = st.error();
  }

  auto unit_current = svc->UnitCurrent(vector->Path, p.Config.string());
  const bool unit_ok = unit_current && *unit_current;
  if (!unit_ok) {
    if (auto w = svc->WriteUnit(vector->Path, p.Config.string()); !w) {
      if (stopped) (void)svc->Load();
      return w.error();
    }
  }

  if (settle_error) {
    const std::string text =
        "the forwarder's checkpoints could not be brought in line with the runtime log it reads; "
        "run `wispen endpoint repair`: " +
        settle_error->Message();
    if (!stopped && svc->Status().Running) {
      r.Warning = text;
      return r;
    }
    r.NotStarted = true;
    r.Warning = "left the forwarder stopped: " + text;
    return r;
  }
  if (no_start) {
    r.NotStarted = true;
    return r;
  }
  if (!restart && !written && unit_ok && svc->Status().Running) {
    r.Unchanged = r.Warning.empty();
    return r;
  }
  if (auto st = svc->Load(); !st) return st.error();
  r.Restarted = true;
  return r;
}

wispen::Status DefaultRemove(bool keep_files) {
  Settings s;
  if (auto read = ReadSettings(); read) {
    s = std::move(*read);
  } else if (errors::Is(read.error(), ErrNotInstalled)) {
    return {};
  }
  auto svc = newForwarderService(detail::spec(s));
  if (auto st = svc->Unload(); !st) return st;
  svc->RemoveUnits();
  if (keep_files) return {};
  std::error_code ec;
  const fs::path dir = detail::forwarderDir();
  fs::remove_all(dir, ec);
  if (ec) return sys::ErrnoError(ec.value(), "remove", dir);
  return {};
}

Status DefaultReadStatus() {
  Status out;
  auto read = ReadSettings();
  if (!read) {
    out.Service = newForwarderService(detail::spec(Settings{}))->Status();
    return out;
  }
  auto svc = newForwarderService(detail::spec(*read));
  out.Installed = true;
  out.Service = svc->Status();
  out.LastProblem = detail::lastVectorProblem(detail::paths(detail::forwarderDir()).Logs);
  out.Settings = std::move(*read);
  return out;
}

std::function<Result<InstallResult>(const InstallOptions&)> Install = DefaultInstall;
std::function<Result<ReconcileResult>(const std::string&, bool, bool)> Reconcile =
    DefaultReconcile;
std::function<wispen::Status(bool)> Remove = DefaultRemove;
std::function<Status()> ReadStatus = DefaultReadStatus;

constexpr auto JsonFields(json::Tag<InstallResult>) {
  return json::List{json::Field{"dir", &InstallResult::Dir},
                    json::Field{"config", &InstallResult::Config},
                    json::Field{"unit", &InstallResult::Unit},
                    json::Field{"vector", &InstallResult::Vector},
                    json::Field{"service", &InstallResult::Service}};
}

constexpr auto JsonFields(json::Tag<ReconcileResult>) {
  return json::List{json::Field{"skipped", &ReconcileResult::Skipped, json::kOmitEmpty},
                    json::Field{"unchanged", &ReconcileResult::Unchanged, json::kOmitEmpty},
                    json::Field{"restarted", &ReconcileResult::Restarted, json::kOmitEmpty},
                    json::Field{"not_started", &ReconcileResult::NotStarted, json::kOmitEmpty},
                    json::Field{"warning", &ReconcileResult::Warning, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Status>) {
  return json::List{json::Field{"installed", &Status::Installed},
                    json::Field{"settings", &Status::Settings, json::kOmitEmpty},
                    json::Field{"service", &Status::Service},
                    json::Field{"last_problem", &Status::LastProblem, json::kOmitEmpty}};
}

std::string EncodeInstallResult(const InstallResult& r) { return json::Marshal(r); }
std::string EncodeReconcileResult(const ReconcileResult& r) { return json::Marshal(r); }
std::string EncodeStatus(const Status& s) { return json::Marshal(s); }

}  // namespace wispen::endpoint::sentinel
