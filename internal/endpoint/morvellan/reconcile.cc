#include "internal/endpoint/morvellan/reconcile.h"

#include <fmt/core.h>

#include <memory>
#include <optional>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/morvellan/forwarder_config.h"
#include "internal/endpoint/morvellan/ledger.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/endpoint/morvellan/state.h"
#include "internal/endpoint/morvellan/vector.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::morvellan {

namespace wm = wispen::morvellan;

namespace {

// Ends a run of reconcileFiles with `warning`: the old vector.toml stays.
ReconcileOutcome Keep(ReconcileResult r, std::string warning) {
  r.Warning = std::move(warning);
  return {std::move(r), Status{}};
}

ReconcileOutcome Done(ReconcileResult r) { return {std::move(r), Status{}}; }

bool RestoresRegistration(const Forwarder& f) {
  const auto* c = dynamic_cast<const registrationRestorer*>(&f);
  return c && c->RestoresRegistration();
}

bool StartsWhenStopped(const Forwarder& f) {
  const auto* c = dynamic_cast<const stoppedStarter*>(&f);
  return c && c->StartsWhenStopped();
}

// Appends `text` to an existing warning, joined by "; ".
void AddWarning(ReconcileResult& r, const std::string& text) {
  r.Warning = r.Warning.empty() ? text : r.Warning + "; " + text;
}

}  // namespace

std::string ReconcileResultJSON(const ReconcileResult& r) {
  std::string out = "{";
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key);
    out += ':';
    json::AppendQuoted(out, value);
  };
  auto flag = [&](std::string_view key, bool value) {
    if (!value) return;
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key);
    out += ":true";
  };
  text("vector_config", r.VectorConfig);
  text("privacy_mode", r.PrivacyMode);
  text("metadata_hash", r.MetadataHash);
  text("skipped", r.Skipped);
  flag("unchanged", r.Unchanged);
  flag("updated", r.Updated);
  flag("unit_updated", r.UnitUpdated);
  flag("restarted", r.Restarted);
  flag("reregistered", r.Reregistered);
  text("warning", r.Warning);
  text("draining", r.Draining);
  flag("connection_settled", r.ConnectionSettled);
  return out + "}";
}

std::string Message(const ReconcileResult& r) {
  const std::string lead = "Wispen Cloud forwarder";
  if (!r.Warning.empty()) return lead + ": " + r.Warning;
  if (!r.Draining.empty()) return lead + ": " + r.Draining + ".";
  if (r.ConnectionSettled && r.Restarted) {
    return lead + ": recorded where its connection is in the runtime log and restarted it.";
  }
  if (r.Reregistered && r.Restarted) return lead + " service registered again and started.";
  if (r.Reregistered) {
    return lead + " service registered again; it starts when services are next started.";
  }
  const std::string what = r.Updated ? "config and service unit" : "service unit";
  if (r.UnitUpdated && r.Restarted) return lead + " " + what + " updated and the forwarder restarted.";
  if (r.UnitUpdated) {
    return lead + " " + what + " updated; it takes effect when the forwarder next starts.";
  }
  if (r.Updated && r.Restarted) {
    return lead + " config updated and the forwarder restarted (" + r.VectorConfig + ").";
  }
  if (r.Updated) {
    return lead + " config updated (" + r.VectorConfig +
           "); it takes effect when the forwarder next starts.";
  }
  if (r.Unchanged && r.Restarted) {
    return lead + " config is current; the forwarder restarted so it reads the current runtime "
                  "log.";
  }
  if (r.Unchanged) return lead + " config is current.";
  if (!r.Skipped.empty()) return lead + " not reconciled: " + r.Skipped;
  return "";
}

ReconcileOutcome DefaultReconcileForwarder(bool user_mode, const std::string& log_path,
                                           const Forwarder* forwarder, bool restart,
                                           bool no_start) {
  ReconcileResult none;
  if (!wm::Connected(user_mode)) {
    none.Skipped = "not connected";
    return Done(std::move(none));
  }
  std::unique_ptr<Forwarder> owned;
  if (!forwarder) {
    owned = NewForwarder(user_mode);
    forwarder = owned.get();
  }
  const Forwarder& f = *forwarder;
  if (!f.Supported()) {
    none.Skipped = f.UnsupportedReason();
    return Done(std::move(none));
  }
  const auto [installed, unit_path] = unitInstalled(f);
  if (!installed && !RestoresRegistration(f)) {
    none.Skipped = "forwarder service is not installed";
    if (!unit_path.empty()) none.Skipped += " (" + unit_path + ")";
    return Done(std::move(none));
  }

  auto [r, st] = reconcileFiles(user_mode, log_path, restart, no_start, f, !installed);
  if (!st) {
    if (r.stopped) (void)f.Load();
    return {std::move(r), std::move(st)};
  }
  if (r.stopped && !r.Warning.empty()) {
    if (Status started = f.Load(); !started) {
      r.Warning += "; the forwarder could not be started again: " + started.error().Message();
    }
    return Done(std::move(r));
  }

  if (installed) {
    if (no_start || !r.Warning.empty()) return Done(std::move(r));
    const bool changed = r.Updated || r.UnitUpdated;
    if (!changed && !restart && !r.stopped) return Done(std::move(r));
    if (!r.stopped && !f.Status().Running && !(restart && StartsWhenStopped(f))) {
      // A stopped forwarder stays stopped.
      return Done(std::move(r));
    }
    if (Status started = f.Load(); started) {
      r.Restarted = true;
    } else if (changed) {
      AddWarning(r, fmt::format("forwarder updated ({}) but it could not be restarted: {}",
                                r.VectorConfig, started.error().Message()));
    } else {
      AddWarning(r, "the forwarder could not be restarted and may be stopped; check `wispen "
                    "endpoint status`: " +
                        started.error().Message());
    }
    return Done(std::move(r));
  }

  // The registration is being restored.
  if (!r.Warning.empty() || !r.UnitUpdated) return Done(std::move(r));
  r.Reregistered = true;
  if (no_start) return Done(std::move(r));
  if (Status started = f.Load(); started) {
    r.Restarted = true;
  } else {
    r.Warning =
        "forwarder service registered again but it could not be started: " +
        started.error().Message();
  }
  return Done(std::move(r));
}

ReconcileOutcome reconcileFiles(bool user_mode, const std::string& log_path_arg, bool restart,
                                bool no_start, const Forwarder& f, bool reregister) {
  ReconcileResult r;
  const fs::path config_path = wm::VectorConfigPath(user_mode);
  r.VectorConfig = config_path.string();
  constexpr std::string_view kKept = "kept the existing config: ";

  auto enrollment = wm::LoadEnrollment(user_mode);
  if (!enrollment) return Keep(std::move(r), std::string(kKept) + enrollment.error().Message());
  const wm::Enrollment& e = *enrollment;
  if (!IsSecureURL(e.IngestURL)) {
    return Keep(std::move(r),
                "kept the existing config: the enrollment record has no usable ingest URL; run "
                "`wispen endpoint connect` to repair it");
  }

  auto privacy = managedprivacy::Normalize(e.PrivacyMode);
  if (!privacy) {
    return Keep(std::move(r),
                "kept the existing config: the enrollment record's privacy mode is not valid: " +
                    privacy.error().Message());
  }
  auto cfg = runtimelog::config::Load(user_mode);
  const runtimelog::config::ManagedIngest* managed =
      cfg && cfg->managed_ingest ? &*cfg->managed_ingest : nullptr;
  if (managed && !managed->privacy_mode.empty()) {
    auto recorded = managedprivacy::Normalize(managed->privacy_mode);
    if (!recorded || *recorded != *privacy) {
      return Keep(std::move(r),
                  fmt::format("kept the existing config: config.json records privacy mode {} "
                              "but the enrollment records {}; run `wispen endpoint connect "
                              "--privacy-mode <mode>` to choose one",
                              textquote::Quote(managed->privacy_mode),
                              textquote::Quote(e.PrivacyMode)));
    }
  }
  r.PrivacyMode = *privacy;

  auto hash = morvellanobserve::NormalizeMetadataHash(e.MetadataHash);
  if (!hash) {
    return Keep(std::move(r),
                "kept the existing config: the enrollment record's metadata hash mode is not "
                "valid: " +
                    hash.error().Message());
  }
  if (managed && !managed->metadata_hash.empty()) {
    auto recorded = morvellanobserve::NormalizeMetadataHash(managed->metadata_hash);
    if (!recorded || *recorded != *hash) {
      return Keep(std::move(r),
                  fmt::format("kept the existing config: config.json records metadata hash mode "
                              "{} but the enrollment records {}; run `wispen endpoint connect "
                              "--metadata-hash <mode>` to choose one",
                              textquote::Quote(managed->metadata_hash),
                              textquote::Quote(e.MetadataHash)));
    }
  }
  r.MetadataHash = *hash;

  std::string log_path = log_path_arg;
  if (log_path.empty() && cfg) log_path = cfg->log_path;

  if (!e.VectorBin.empty() && !StatVectorFile(e.VectorBin)) {
    return Keep(std::move(r),
                fmt::format("kept the existing config: the forwarder's Vector {} is missing; "
                            "reinstall Wispen or run `wispen endpoint connect`",
                            e.VectorBin));
  }
  auto vector = FindVector(e.VectorBin, user_mode);
  if (!vector) return Keep(std::move(r), std::string(kKept) + vector.error().Message());

  std::string key_path;
  if (*privacy == managedprivacy::kMetadataOnly && *hash != "plain") {
    key_path = wm::MetadataHashKeyPath(user_mode).string();
    if (Status st = wm::EnsureMetadataHashKey(user_mode, log_path); !st) {
      return Keep(std::move(r), std::string(kKept) + st.error().Message());
    }
  }

  const fs::path data_dir = wm::DataDir(user_mode);
  RenderOptions render{log_path,          e.IngestURL, wm::SecretsPath(user_mode).string(),
                       data_dir.string(), *privacy,    *hash,
                       key_path};
  auto text = RenderVectorConfig(render);
  if (!text) return Keep(std::move(r), std::string(kKept) + text.error().Message());
  auto existing = sys::ReadFile(config_path);
  if (!existing) return Keep(std::move(r), std::string(kKept) + existing.error().Message());
  const bool config_current = *existing == *text;

  bool unit_current = false;
  if (!reregister) {
    auto current = f.UnitCurrent(vector->Path, config_path.string());
    if (!current) {
      return Keep(std::move(r),
                  "kept the existing config and service unit: could not read the forwarder "
                  "service unit: " +
                      current.error().Message());
    }
    unit_current = *current;
  }

  // The log Vector reads: the rendering's default when no path is known.
  const std::string read_log = log_path.empty() ? CloudPack().DefaultLogPath : log_path;
  const ConnectionState state = connectionState(data_dir, &e);
  const std::string organization = state.organization_id.empty() ? e.OrganizationID
                                                                 : state.organization_id;
  auto plan = connectionPlan(data_dir, read_log, state.record);
  if (!plan) {
    return Keep(std::move(r),
                "kept the existing config: could not read where the forwarder's connection is: " +
                    plan.error().Message());
  }

  if (config_current && unit_current && !plan->Needed()) {
    r.Unchanged = true;
    if (restart) {
      if (Status st = ValidateVectorConfig(vector->Path, config_path.string()); !st) {
        r.Warning =
            "left the forwarder running without a restart because its Vector rejects the "
            "current config: " +
            st.error().Message();
      }
    }
    return Done(std::move(r));
  }
  if (reregister && config_current) {
    if (Status st = ValidateVectorConfig(vector->Path, config_path.string()); !st) {
      r.Warning =
          "did not register the forwarder service again because its Vector rejects the current "
          "config; run `wispen endpoint connect`: " +
          st.error().Message();
      return Done(std::move(r));
    }
  }
  if (!config_current) {
    if (Status st = sys::MkdirAll(data_dir, 0700); !st) {
      return Keep(std::move(r), std::string(kKept) + st.error().Message());
    }
    if (Status st = preValidateVectorConfig(vector->Path, config_path, *text); !st) {
      return Keep(std::move(r),
                  "kept the existing config because Vector rejected the new one: " +
                      st.error().Message());
    }
  }

  if (plan->Needed()) {
    if (plan->RewritesCheckpoints() || !state.record) {
      if (f.Status().Running) {
        if (no_start) {
          return Keep(std::move(r),
                      "kept the existing config: the forwarder's checkpoints have to be brought "
                      "in line with the runtime log it reads, which needs the running forwarder "
                      "stopped; run `wispen endpoint repair` to do it");
        }
        if (!state.record) awaitLegacyQueue(data_dir);
        if (Status st = f.Unload(); !st) {
          return Keep(std::move(r),
                      "kept the existing config: could not stop the forwarder to record where "
                      "its connection is: " +
                          st.error().Message());
        }
        r.stopped = true;
      }
    }
    if (!state.record) {
      if (auto queued = checkLegacyQueue(data_dir)) {
        return keepDrainingConfig(queued->text(), f, vector->Path, config_path.string(),
                                  reregister, unit_current, std::move(r));
      }
    }
    if (Status st = settleConnection(data_dir, organization, state.record, sys::Now(), *plan);
        !st) {
      if (config_current) {
        r.stopped = false;
        r.Warning =
            "left the forwarder stopped: could not record where its connection is in the runtime "
            "log, and started without that it would send what was written before the "
            "connection; run `wispen endpoint repair`: " +
            st.error().Message();
        return Done(std::move(r));
      }
      return Keep(std::move(r),
                  "kept the existing config: could not record where the forwarder's connection "
                  "is: " +
                      st.error().Message());
    }
    r.ConnectionSettled = true;
  }

  if (!config_current) {
    if (Status st = atomicfile::Write(config_path, *text, 0644); !st) {
      return {std::move(r), errors::Wrap(st.error(), "could not write the validated forwarder "
                                                     "config {}",
                                         config_path.string())};
    }
    r.Updated = true;
  }
  if (!unit_current) {
    if (auto unit = f.WriteUnit(vector->Path, config_path.string()); !unit) {
      r.Warning = r.Updated ? fmt::format("config updated ({}) but the forwarder service unit "
                                          "could not be updated: {}",
                                          config_path.string(), unit.error().Message())
                            : "could not update the forwarder service unit: " +
                                  unit.error().Message();
    } else {
      r.UnitUpdated = true;
    }
  }
  return Done(std::move(r));
}

ReconcileOutcome keepDrainingConfig(const std::string& reason, const Forwarder& f,
                                    const std::string& vector, const std::string& config_path,
                                    bool reregister, bool unit_current, ReconcileResult r) {
  r.Draining = reason;
  if (unit_current) return Done(std::move(r));
  if (reregister) {
    if (Status st = ValidateVectorConfig(vector, config_path); !st) {
      r.Warning =
          "did not register the forwarder service again because its Vector rejects the config "
          "an earlier version wrote, and that forwarder still has events queued on disk: " +
          st.error().Message();
      return Done(std::move(r));
    }
  }
  if (auto unit = f.WriteUnit(vector, config_path); !unit) {
    r.Warning = "could not update the forwarder service unit: " + unit.error().Message();
  } else {
    r.UnitUpdated = true;
  }
  return Done(std::move(r));
}

std::function<ReconcileOutcome(bool, const std::string&, const Forwarder*, bool, bool)>
    ReconcileForwarder = DefaultReconcileForwarder;

}  // namespace wispen::endpoint::morvellan
