#include "internal/endpoint/morvellan/connect.h"

#include <fmt/core.h>

#include "internal/atomicfile/atomicfile.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/morvellan/forwarder_config.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/endpoint/morvellan/morvellan_detail.h"
#include "internal/endpoint/morvellan/vector.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "lib/context/context.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::morvellan {

namespace wm = wispen::morvellan;

namespace {

class DiscardWriter : public cli::Writer {
 public:
  void Write(std::string_view) override {}
};

// A host under the reserved .invalid domain: a trial configuration that
// never reaches anything.
constexpr std::string_view kPlaceholderIngest = "https://ingest.wispen.invalid";

using detail::TrimSlashes;

// Indented JSON text made compact, members kept in their order: white space
// outside strings dropped.
std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

}  // namespace

std::function<std::unique_ptr<Forwarder>(bool)> NewForwarder = DefaultForwarder;

std::string ConnectResultJSON(const ConnectResult& r) {
  std::string enrollment = "{}";
  if (auto text = wm::EnrollmentText(r.Enrollment)) enrollment = Compact(*text);
  std::string out = "{\"enrollment\":" + enrollment + ",\"vector_config\":";
  json::AppendQuoted(out, r.VectorConfig);
  out += ",\"secrets_file\":";
  json::AppendQuoted(out, r.SecretsFile);
  out += ",\"unit_path\":";
  json::AppendQuoted(out, r.UnitPath);
  out += ",\"forwarder\":";
  json::AppendQuoted(out, r.Forwarder);
  out += fmt::format(",\"re_enrolled\":{}", r.ReEnrolled);
  out += ",\"forwarder_state\":" + service::StatusJSON(r.ForwarderState);
  if (r.Backfill) out += ",\"backfill\":" + BackfillResultJSON(*r.Backfill);
  return out + "}";
}

Result<std::string> newInstallID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return errors::Wrap(bytes.error(), "could not generate an install id");
  return crypto::Hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

Error incompleteConnectError(bool reconnect, Error cause) {
  if (reconnect) {
    return errors::Wrap(std::move(cause),
                        "re-connect incomplete: the server has already rotated this device's "
                        "key, so the forwarder cannot upload until connect finishes; fix the "
                        "cause and run `wispen endpoint connect` again");
  }
  return errors::Wrap(std::move(cause),
                      "connect incomplete after the device was approved; fix the cause and run "
                      "`wispen endpoint connect` again");
}

Status updateConfig(bool user_mode, const std::string& log_path,
                    const std::optional<runtimelog::config::ManagedIngest>& managed) {
  auto cfg = runtimelog::config::Load(user_mode);
  runtimelog::config::Config c;
  if (!cfg) {
    if (!managed) return {};
    if (!errors::Is(cfg.error(), sys::ErrNotExist)) return cfg.error();
    c = runtimelog::config::Default(user_mode, log_path);
  } else {
    c = std::move(*cfg);
  }
  if (!managed && !c.managed_ingest) return {};
  c.managed_ingest = managed;
  auto saved = runtimelog::config::Save(std::move(c));
  if (!saved) return saved.error();
  return {};
}

Result<ConnectResult> Connect(const context::Context& ctx, const ConnectOptions& o) {
  // 1. Defaults.
  DiscardWriter discard;
  cli::Writer& out = o.Out ? *o.Out : discard;
  cli::Writer& progress = o.Quiet ? static_cast<cli::Writer&>(discard) : out;
  const auto now = [&] { return o.Now ? o.Now() : sys::Now(); };
  const bool user = o.UserMode;

  // 2-3. Modes.
  auto privacy = managedprivacy::Normalize(o.PrivacyMode);
  if (!privacy) return privacy.error();
  auto hash = morvellanobserve::NormalizeMetadataHash(o.MetadataHash);
  if (!hash) return hash.error();
  const bool key_needed = *privacy == managedprivacy::kMetadataOnly && *hash != "plain";

  // 4. The forwarder.
  std::unique_ptr<Forwarder> owned;
  const Forwarder* fp = o.forwarder;
  if (!fp) {
    owned = NewForwarder(user);
    fp = owned.get();
  }
  const Forwarder& fwd = *fp;
  if (!fwd.Supported()) return errors::New(fwd.UnsupportedReason());

  // 5. Vector.
  auto vector = FindVector(o.VectorBin, user);
  if (!vector) return vector.error();
  progress.Write(fmt::format("Using Vector {} at {}\n", vector->Version, vector->Path));

  // 6. The enrolment record.
  std::optional<wm::Enrollment> previous;
  if (auto e = wm::LoadEnrollment(user)) {
    previous = std::move(*e);
  } else if (!errors::Is(e.error(), wm::ErrNotConnected)) {
    return e.error();
  }
  const bool reconnect = previous.has_value();

  // 7. Install id.
  std::string install_id = o.InstallID;
  if (install_id.empty() && previous) install_id = previous->InstallID;
  if (install_id.empty()) install_id = wm::ReadInstallID(user);
  if (install_id.empty()) {
    auto id = newInstallID();
    if (!id) return id.error();
    install_id = *id;
  }

  // 8-9. Log path and trial ingest origin.
  const std::string log_path = o.LogPath;
  const std::string trial_ingest = previous && IsSecureURL(previous->IngestURL)
                                       ? previous->IngestURL
                                       : std::string(kPlaceholderIngest);

  // 10-11. The folder and the metadata-hash key.
  if (Status st = wm::ensureDir(user); !st) return st.error();
  std::string key_path;
  if (key_needed) {
    if (Status st = wm::EnsureMetadataHashKey(user, log_path); !st) return st.error();
    key_path = wm::MetadataHashKeyPath(user).string();
  }

  // 12. Pre-flight: nothing has gone to the cloud yet.
  RenderOptions render{log_path, trial_ingest, "", "", *privacy, *hash, key_path};
  if (Status st = preflightVectorConfig(vector->Path, wm::Dir(user), render); !st) {
    return st.error();
  }

  // 13. An earlier version's disk queue is never reshaped.
  if (Status st = refuseReshapingLegacyQueue(user, previous ? &*previous : nullptr, *privacy, *hash,
                                             log_path, fwd);
      !st) {
    return st.error();
  }

  // 14. Backfill sweep.
  if (o.Backfill && o.Backfill->Sync) {
    if (Status st = o.Backfill->Sync(); !st) {
      out.Write(fmt::format("Session backfill: {}\n", st.error().Message()));
    }
  }

  // 15-16. Install id and the device description.
  if (Status st = wm::WriteInstallID(user, install_id); !st) return st.error();
  EnrollOptions enroll = o.Enroll;
  enroll.Device.InstallID = install_id;
  if (enroll.Device.InstallMode.empty()) enroll.Device.InstallMode = user ? "user" : "system";
  enroll.Device.PrivacyMode = *privacy;
  if (!enroll.Out) enroll.Out = &out;

  // 17. Enrol.
  Result<EnrollResult> enrolled = errors::New("not enrolled");
  if (o.Account) {
    AccountEnrollOptions account = *o.Account;
    account.Device = enroll.Device;
    enrolled = EnrollAccount(ctx, account);
  } else {
    enrolled = Enroll(ctx, enroll);
  }
  if (!enrolled) return enrolled.error();
  EnrollResult answer = std::move(*enrolled);

  // 18. Approved from here on.
  if (Status st = wm::markConnectPending(user, now(), reconnect); !st) {
    return incompleteConnectError(
        reconnect, errors::Wrap(st.error(), "could not record that connect is in progress"));
  }
  bool unit_written = false;
  auto cleanup = [&](Error cause) -> Error {
    if (!reconnect && unit_written) {
      if (Status st = fwd.Unload(); !st) {
        cause = errors::Join(
            {cause, errors::Wrap(st.error(), "could not stop the incomplete forwarder")});
      }
      fwd.RemoveUnits();
    }
    return incompleteConnectError(reconnect, std::move(cause));
  };

  // 19-20. The key, stored and dropped.
  const std::string org_label =
      answer.OrganizationName.empty() ? answer.OrganizationID : answer.OrganizationName;
  if (o.Account) {
    progress.Write(fmt::format("Account authorized device enrollment for {} (device {}, key {})\n",
                               org_label, answer.DeviceID, answer.KeyPrefix));
  } else {
    progress.Write(fmt::format("Approved for {} (device {}, key {})\n", org_label, answer.DeviceID,
                               answer.KeyPrefix));
  }
  if (Status st = wm::WriteSecrets(user, answer.DeviceKey); !st) {
    return cleanup(errors::Wrap(st.error(), "could not store the device key"));
  }
  std::fill(answer.DeviceKey.begin(), answer.DeviceKey.end(), '\0');
  answer.DeviceKey.clear();

  // 21-23. The real configuration.
  const fs::path data_dir = wm::DataDir(user);
  const fs::path config_path = wm::VectorConfigPath(user);
  render.IngestURL = answer.IngestURL;
  render.SecretsFile = wm::SecretsPath(user).string();
  render.DataDir = data_dir.string();
  auto text = RenderVectorConfig(render);
  if (!text) return cleanup(text.error());
  if (Status st = sys::MkdirAll(data_dir, 0700); !st) return cleanup(st.error());
  if (Status st = preValidateVectorConfig(vector->Path, config_path, *text); !st) {
    return cleanup(st.error());
  }

  // 24-25. Settle forwarding.
  StartForwarding sf;
  sf.user_mode = user;
  sf.log_path = log_path;
  sf.data_dir = data_dir;
  sf.previous = previous ? &*previous : nullptr;
  sf.organization_id = answer.OrganizationID;
  std::optional<ConnectBackfill> backfill = o.Backfill;
  sf.backfill = backfill ? &*backfill : nullptr;
  sf.forwarder = &fwd;
  sf.messages = &out;
  sf.now = now();
  std::optional<errLegacyQueue> legacy;
  auto staged = startForwarding(sf, &legacy);
  bool keep_config = false;
  if (!staged) {
    if (!legacy) return cleanup(staged.error());
    if (previous && keptConfigFits(user, *previous, *privacy, *hash, answer.IngestURL, log_path)) {
      out.Write(fmt::format("Wispen Cloud: {}.\n", legacy->text()));
      keep_config = true;
      staged = std::optional<BackfillResult>();
    } else {
      Error held = errors::Errorf(
          "{}; that config forwards with the previous connection's settings, so this connect "
          "did not record the new ones. The forwarder runs it again with the new key to send "
          "them: run `wispen endpoint connect` again, which switches it over once stopping it "
          "leaves nothing queued, or connect with the previous settings to finish now",
          legacy->held());
      if (Status st = fwd.Load(); !st) held = errors::Join({held, st.error()});
      return cleanup(held);
    }
  }

  // 26-28. vector.toml, the unit, the start.
  if (!keep_config) {
    if (Status st = atomicfile::Write(config_path, *text, 0644); !st) return cleanup(st.error());
  }
  auto unit = fwd.WriteUnit(vector->Path, config_path.string());
  unit_written = true;
  if (!unit) return cleanup(unit.error());
  if (Status st = fwd.Load(); !st) {
    return cleanup(
        errors::Wrap(st.error(), "forwarder installed at {} but could not be started", *unit));
  }

  // 29-30. The enrolment record.
  const std::string dashboard =
      o.Account ? TrimSlashes(o.Account->BaseURL) : auth::ResolveDashboardURL(o.Enroll.BaseURL);
  wm::Enrollment record;
  record.InstallID = install_id;
  record.IngestURL = answer.IngestURL;
  record.DashboardURL = dashboard;
  record.DeviceID = answer.DeviceID;
  record.KeyPrefix = answer.KeyPrefix;
  record.OrganizationID = answer.OrganizationID;
  record.OrganizationName = answer.OrganizationName;
  record.Email = answer.Email;
  record.EnrolledAt = wm::FormatConnectionTime(now());
  if (answer.ExpiresAt) record.ExpiresAt = *answer.ExpiresAt;
  record.VectorBin = vector->Path;
  record.VectorVersion = vector->Version;
  record.PrivacyMode = *privacy;
  record.MetadataHash = *hash;
  if (Status st = wm::SaveEnrollment(user, record); !st) return cleanup(st.error());

  // 31-32. The configuration, then the marker.
  runtimelog::config::ManagedIngest managed{
      true, answer.IngestURL, answer.DeviceID, answer.OrganizationID, *privacy, *hash};
  if (Status st = updateConfig(user, log_path, managed); !st) return cleanup(st.error());
  if (Status st = wm::clearConnectPending(user); !st) {
    return cleanup(errors::Wrap(st.error(), "could not record that connect finished"));
  }

  // 33. Advisory report of the backfill.
  BackfillReport report;
  if (*staged) {
    report.SessionCount = (*staged)->Sessions;
    report.EventCount = (*staged)->Events;
  }
  ReportBackfill(ctx, user, answer.IngestURL, report);

  // 34. The result.
  ConnectResult r;
  r.Enrollment = std::move(record);
  r.VectorConfig = config_path.string();
  r.SecretsFile = wm::SecretsPath(user).string();
  r.UnitPath = *unit;
  r.Forwarder = fwd.Label();
  r.ReEnrolled = reconnect;
  r.ForwarderState = fwd.Status();
  r.Backfill = std::move(*staged);
  return r;
}

Status Disconnect(bool user_mode, const std::string& log_path, const Forwarder* forwarder,
                  bool keep_credentials, bool stop_only) {
  std::unique_ptr<Forwarder> owned;
  if (!forwarder) {
    owned = NewForwarder(user_mode);
    forwarder = owned.get();
  }
  std::vector<Error> errs;
  if (forwarderInstalled(user_mode, *forwarder)) {
    if (Status st = forwarder->Unload(); !st)
      errs.push_back(errors::Wrap(st.error(), "stop forwarder"));
    forwarder->RemoveUnits();
  }
  if (!stop_only) {
    if (Status st = ledgerDisconnect(user_mode, log_path); !st) {
      errs.push_back(errors::Wrap(st.error(), "record what the forwarder sent"));
    }
    if (Status st = RemoveBackfill(log_path); !st) {
      errs.push_back(errors::Wrap(st.error(), "remove staged session backfill"));
    }
    if (Status st = wm::RemoveState(user_mode, keep_credentials); !st) {
      errs.push_back(errors::Wrap(st.error(), "remove {}", wm::Dir(user_mode).string()));
    }
    if (Status st = updateConfig(user_mode, log_path, std::nullopt); !st) {
      errs.push_back(errors::Wrap(st.error(), "update endpoint config"));
    }
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return errors::Join(std::move(errs));
}

}  // namespace wispen::endpoint::morvellan
