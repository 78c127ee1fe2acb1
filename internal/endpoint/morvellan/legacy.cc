#include "internal/endpoint/morvellan/legacy.h"

#include <fmt/core.h>
#include <glob.h>
#include <sys/stat.h>

#include <thread>

#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/morvellan/morvellan_detail.h"
#include "internal/endpoint/morvellan/state.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::morvellan {

namespace {

constexpr size_t kLedgerSize = 24;

uint64_t LittleEndian64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[size_t(i)]);
  return v;
}

using detail::Exists;

std::string NormalizedOrEmpty(Result<std::string> r) { return r ? *r : std::string(); }

using detail::TrimSlashes;

}  // namespace

std::chrono::milliseconds legacyQueueWait{std::chrono::seconds(65)};
std::chrono::milliseconds legacyQueuePoll{250};

int64_t legacyLedger::queued() const {
  if (acknowledged + 1 < next) return static_cast<int64_t>(next - acknowledged - 1);
  return 0;
}

Result<std::map<std::string, legacyLedger>> readLegacyLedgers(const fs::path& data_dir) {
  const std::string pattern = (data_dir / "buffer" / "v2" / "*" / "buffer.db").string();
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::map<std::string, legacyLedger> out;
  if (rc == GLOB_NOMATCH) {
    ::globfree(&g);
    return out;
  }
  if (rc != 0) {
    ::globfree(&g);
    return errors::Errorf("list the disk buffer ledgers {}: glob failed", pattern);
  }
  std::vector<std::string> paths(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  for (const std::string& p : paths) {
    auto bytes = sys::ReadFile(p);
    if (!bytes) return bytes.error();
    if (bytes->size() != kLedgerSize) {
      return errors::Errorf(
          "{} is not a Vector disk buffer ledger this Wispen can read; remove {} to discard what "
          "it holds",
          p, fs::path(p).parent_path().string());
    }
    out[p] = {LittleEndian64(std::string_view(*bytes).substr(0, 8)),
              LittleEndian64(std::string_view(*bytes).substr(16, 8))};
  }
  return out;
}

Result<int64_t> legacyQueuedEvents(const fs::path& data_dir) {
  auto ledgers = readLegacyLedgers(data_dir);
  if (!ledgers) return ledgers.error();
  int64_t sum = 0;
  for (const auto& [path, l] : *ledgers) sum += l.queued();
  return sum;
}

int64_t LegacyQueuedEvents(bool user_mode) {
  auto n = legacyQueuedEvents(wispen::morvellan::DataDir(user_mode));
  return n ? *n : 0;
}

bool LegacyForwarderRunning(bool user_mode) {
  const fs::path data = wispen::morvellan::DataDir(user_mode);
  if (connectionState(data, nullptr).found) return false;
  return Exists(data / "buffer");
}

std::string errLegacyQueue::held() const {
  if (err) {
    return fmt::format(
        "could not tell whether the forwarder an earlier Wispen version set up still has events "
        "queued on disk: {}",
        err->Message());
  }
  return fmt::format(
      "stopped, the forwarder an earlier Wispen version set up still had {} events queued on "
      "disk that it could not send",
      events);
}

std::string errLegacyQueue::text() const {
  if (err) return "kept the forwarder's previous config: " + held();
  return fmt::format(
      "kept the forwarder's previous config: {}, so it runs that config again to send them; the "
      "next `wispen endpoint repair`, upgrade or connect switches it over once a stop leaves "
      "nothing queued",
      held());
}

wispen::Error errLegacyQueue::error() const {
  return wispen::Error::FromErrno(0, text(), &ErrLegacyQueue);
}

void awaitLegacyQueue(const fs::path& data_dir) {
  auto start = readLegacyLedgers(data_dir);
  if (!start) return;
  const auto deadline = std::chrono::steady_clock::now() + legacyQueueWait;
  for (;;) {
    auto now = readLegacyLedgers(data_dir);
    if (!now) return;
    bool drained = true;
    for (const auto& [path, was] : *start) {
      auto it = now->find(path);
      if (it != now->end() && it->second.acknowledged + 1 < was.next) drained = false;
    }
    if (drained || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(legacyQueuePoll);
  }
}

std::optional<errLegacyQueue> checkLegacyQueue(const fs::path& data_dir) {
  auto n = legacyQueuedEvents(data_dir);
  if (n && *n <= 0) return std::nullopt;
  errLegacyQueue e;
  if (n) {
    e.events = *n;
  } else {
    e.err = n.error();
  }
  return e;
}

bool keptConfigFits(bool user_mode, const wispen::morvellan::Enrollment& previous,
                    std::string_view privacy_mode, std::string_view metadata_hash,
                    std::string_view ingest_url, std::string_view log_path) {
  const std::string prev_privacy =
      NormalizedOrEmpty(managedprivacy::Normalize(previous.PrivacyMode));
  const std::string prev_hash =
      NormalizedOrEmpty(morvellanobserve::NormalizeMetadataHash(previous.MetadataHash));
  std::string configured;
  if (auto cfg = runtimelog::config::Load(user_mode); cfg && !cfg->log_path.empty()) configured = cfg->log_path;
  if (privacy_mode != prev_privacy) return false;
  if (prev_privacy == managedprivacy::kMetadataOnly && metadata_hash != prev_hash) return false;
  if (log_path != configured) return false;
  return TrimSlashes(previous.IngestURL) == TrimSlashes(ingest_url);
}

std::string legacySettingsLabel(const wispen::morvellan::Enrollment& previous) {
  return managedprivacy::LabelWithHash(
      NormalizedOrEmpty(managedprivacy::Normalize(previous.PrivacyMode)),
      NormalizedOrEmpty(morvellanobserve::NormalizeMetadataHash(previous.MetadataHash)));
}

Status refuseReshapingLegacyQueue(bool user_mode, const wispen::morvellan::Enrollment* previous,
                                  std::string_view privacy_mode, std::string_view metadata_hash,
                                  std::string_view log_path, const Forwarder& forwarder) {
  if (!previous) return {};
  const fs::path data = wispen::morvellan::DataDir(user_mode);
  const ConnectionState state = connectionState(data, previous);
  if (!state.found || state.record) return {};
  const fs::path buffer = data / "buffer";
  if (!Exists(buffer)) return {};
  if (keptConfigFits(user_mode, *previous, privacy_mode, metadata_hash, previous->IngestURL,
                     log_path)) {
    return {};
  }
  bool stopped = false;
  if (forwarder.Status().Running) {
    awaitLegacyQueue(data);
    if (Status st = forwarder.Unload(); !st) {
      return errors::Wrap(st.error(),
                          "could not stop the forwarder to see whether it still has events "
                          "queued on disk");
    }
    stopped = true;
  }
  struct Restart {
    const Forwarder& f;
    bool on;
    ~Restart() {
      if (on) (void)f.Load();
    }
  } restart{forwarder, stopped};
  auto n = legacyQueuedEvents(data);
  if (!n) {
    return errors::Errorf(
        "could not tell whether the forwarder an earlier Wispen version set up still has events "
        "queued on disk, which this connect would send under other settings: {}; connect with "
        "its settings, or remove {} to discard what it holds",
        n.error().Message(), buffer.string());
  }
  if (*n > 0) {
    return errors::Errorf(
        "the forwarder an earlier Wispen version set up still has {} events queued on disk that "
        "it could not send, written for {}; connect with its settings (privacy mode, metadata "
        "hash and log path) first so they are sent, change them once a connect or repair has "
        "switched the forwarder over, or remove {} to discard them",
        *n, legacySettingsLabel(*previous), buffer.string());
  }
  return {};
}

}  // namespace wispen::endpoint::morvellan
