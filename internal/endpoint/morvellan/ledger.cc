#include "internal/endpoint/morvellan/ledger.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <glob.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/siempack/siempack.h"
#include "internal/morvellan/morvellan.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::morvellan {

namespace vc = vectorcheckpoint;

namespace {

bool ExistsNoFollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path Sibling(const fs::path& data_dir, std::string_view suffix) {
  return fs::path(data_dir.string() + std::string(suffix));
}

Status RemoveTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return errors::Errorf("remove {}: {}", p.string(), ec.message());
  return {};
}

void SyncFolder(const fs::path& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Exchanges two paths in one step where the file system offers it.
bool ExchangePaths(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

}  // namespace

Status stopForwarder(bool user_mode, const Forwarder& f) {
  if (!forwarderInstalled(user_mode, f)) return {};
  if (Status st = f.Unload(); !st) {
    return errors::Wrap(st.error(), "could not stop the forwarder to settle where it resumes");
  }
  return {};
}

Result<vc::Plan> connectionPlan(const fs::path& data_dir, const fs::path& log_path,
                                const std::optional<connection>& record) {
  std::optional<vc::Origin> origin;
  if (record) origin = record->Origin;
  return vc::LoadPlan(data_dir, kRuntimeSource, log_path.string(), origin, vc::StartAtEnd);
}

Status settleConnection(const fs::path& data_dir, std::string_view organization_id,
                        const std::optional<connection>& record,
                        std::chrono::system_clock::time_point now, const vc::Plan& plan) {
  auto applied = plan.Apply(data_dir, kRuntimeSource, now);
  if (!applied) return applied.error();
  if (record && !applied->OriginChanged()) return {};
  if (Status st = RemoveTree(data_dir / "buffer"); !st) return st;
  return writeConnection(data_dir, organization_id, applied->Origin);
}

Status finishDataDirSwap(const fs::path& data_dir) {
  const fs::path fresh = Sibling(data_dir, ".new");
  const fs::path aside = Sibling(data_dir, ".old");
  if (!ExistsNoFollow(aside)) return {};
  // The old folder is moved aside only once the new one is complete.
  if (!ExistsNoFollow(data_dir) && ExistsNoFollow(fresh)) {
    if (::rename(fresh.c_str(), data_dir.c_str()) != 0) {
      return sys::ErrnoError(errno, "rename " + fresh.string(), data_dir);
    }
    SyncFolder(data_dir.parent_path());
  }
  if (!ExistsNoFollow(data_dir)) {
    // Only the old folder is left: put it back.
    if (::rename(aside.c_str(), data_dir.c_str()) != 0) {
      return sys::ErrnoError(errno, "rename " + aside.string(), data_dir);
    }
    return {};
  }
  return RemoveTree(aside);
}

Status recordConnection(const fs::path& data_dir, std::string_view organization_id,
                        const fs::path& log_path, const std::vector<vc::File>& files,
                        const std::vector<vc::Checkpoint>& inventory,
                        std::chrono::system_clock::time_point now) {
  if (Status st = finishDataDirSwap(data_dir); !st) return st;
  const fs::path fresh = Sibling(data_dir, ".new");
  if (Status st = RemoveTree(fresh); !st) return st;
  if (Status st = sys::MkdirAll(data_dir.parent_path(), 0700); !st) return st;
  if (::mkdir(fresh.c_str(), 0700) != 0) return sys::ErrnoError(errno, "mkdir", fresh);
  std::vector<vc::Checkpoint> runtime;
  runtime.reserve(files.size());
  for (const vc::File& f : files) runtime.push_back(vc::AtChecksum(f.Checksum, f.End, now));
  if (Status st = vc::Write(fresh, kRuntimeSource, runtime); !st) return st;
  const vc::Plan origin =
      vc::NewPlan(log_path.string(), files, runtime, std::nullopt, vc::StartAtEnd);
  if (!inventory.empty()) {
    if (Status st = vc::Write(fresh, kInventorySource, inventory); !st) return st;
  }
  if (Status st = writeConnection(fresh, organization_id, origin.Origin); !st) return st;
  SyncFolder(fresh);
  // The new folder takes the old one's place in one exchange, so that a
  // crash at any moment leaves one of the two in place; where the file
  // system cannot exchange, the old one is moved aside first and an
  // interrupted swap is finished by finishDataDirSwap.
  if (ExistsNoFollow(data_dir)) {
    if (ExchangePaths(fresh, data_dir)) {
      SyncFolder(data_dir.parent_path());
      atomicfile::Step("renamed", data_dir);
      return RemoveTree(fresh);
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return sys::ErrnoError(errno, "exchange " + fresh.string(), data_dir);
    }
    const fs::path aside = Sibling(data_dir, ".old");
    if (Status st = RemoveTree(aside); !st) return st;
    if (::rename(data_dir.c_str(), aside.c_str()) != 0) {
      return sys::ErrnoError(errno, "rename " + data_dir.string(), aside);
    }
    atomicfile::Step("renamed", aside);
  }
  if (::rename(fresh.c_str(), data_dir.c_str()) != 0) {
    return sys::ErrnoError(errno, "rename " + fresh.string(), data_dir);
  }
  SyncFolder(data_dir.parent_path());
  atomicfile::Step("renamed", data_dir);
  return RemoveTree(Sibling(data_dir, ".old"));
}

Status keepUnconfirmedLines(const fs::path& backfill_path, int64_t confirmed,
                            const fs::path& lines_path) {
  if (confirmed == 0) {
    if (::rename(backfill_path.c_str(), lines_path.c_str()) != 0) {
      return sys::ErrnoError(errno, "rename " + backfill_path.string(), lines_path);
    }
    SyncFolder(lines_path.parent_path());
    atomicfile::Step("renamed", lines_path);
    return {};
  }
  sys::Fd in(::open(backfill_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return sys::ErrnoError(errno, "open", backfill_path);
  const fs::path dir = lines_path.parent_path().empty() ? fs::path(".") : lines_path.parent_path();
  std::string tmpl = (dir / ("." + lines_path.filename().string() + ".XXXXXX")).string();
  const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return sys::ErrnoError(errno, "create", tmpl);
  sys::Fd out(raw);
  const fs::path tmp = tmpl;
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(out.get(), 0600) != 0) return fail(sys::ErrnoError(errno, "chmod", tmp));
  atomicfile::Step("created", lines_path);
  std::string buf(1 << 20, '\0');
  off_t at = confirmed;
  for (;;) {
    const ssize_t n = ::pread(in.get(), buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys::ErrnoError(errno, "read", backfill_path));
    }
    if (n == 0) break;
    at += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sys::ErrnoError(errno, "write", tmp));
      }
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return fail(sys::ErrnoError(errno, "sync", tmp));
  atomicfile::Step("synced", lines_path);
  if (::close(out.release()) != 0) return fail(sys::ErrnoError(errno, "close", tmp));
  if (::rename(tmp.c_str(), lines_path.c_str()) != 0) {
    return fail(sys::ErrnoError(errno, "rename " + tmp.string(), lines_path));
  }
  SyncFolder(dir);
  atomicfile::Step("renamed", lines_path);
  return {};
}

Result<std::pair<int64_t, int64_t>> unconfirmedBackfill(const fs::path& data_dir,
                                                        const fs::path& log_path) {
  const fs::path backfill = siempack::BackfillLogPath(log_path.string());
  struct stat st;
  if (::stat(backfill.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::pair<int64_t, int64_t>{0, 0};
    return sys::ErrnoError(errno, "stat", backfill);
  }
  auto di = vc::DevInode(backfill);
  if (!di) return di.error();
  auto cps = vc::Read(data_dir, kBackfillSource);
  if (!cps) return cps.error();
  int64_t position = 0;
  for (const vc::Checkpoint& c : *cps) {
    if (auto d = c.Decode().DevInode; d && *d == *di) position = c.Position;
  }
  const int64_t size = st.st_size;
  return std::pair<int64_t, int64_t>{std::min(size, position), size};
}

Status ledgerConnection(const fs::path& data_dir, const fs::path& log_path,
                        std::string_view organization_id, const std::optional<connection>& record) {
  auto plan = connectionPlan(data_dir, log_path, record);
  if (!plan) return plan.error();
  forwardLedger ledger;
  for (size_t i = 0; i < plan->Files.size(); ++i) {
    ledger.Runtime.push_back({plan->Files[i].Checksum, plan->Positions[i], plan->Files[i].End});
  }
  auto inventory = vc::Read(data_dir, kInventorySource);
  if (!inventory) return inventory.error();
  ledger.Inventory = std::move(*inventory);
  auto backfill = unconfirmedBackfill(data_dir, log_path);
  if (!backfill) return backfill.error();
  const auto [confirmed, size] = *backfill;
  auto ledgers = loadForwardLedgers(log_path);
  if (!ledgers) return ledgers.error();
  const fs::path lines = forwardLedgerLinesPath(log_path, organization_id);
  const std::string org(organization_id);
  const fs::path backfill_path = siempack::BackfillLogPath(log_path.string());
  const auto old = ledgers->Organizations.find(org);
  const bool carry = old != ledgers->Organizations.end() && old->second.Lines && size == 0 &&
                     !ExistsNoFollow(backfill_path) && ExistsNoFollow(lines);
  const bool unconfirmed = confirmed < size;
  ledger.Lines = carry || unconfirmed;
  if (!ledger.Runtime.empty() || ledger.Lines || !ledger.Inventory.empty()) {
    ledgers->Organizations[org] = std::move(ledger);
  } else {
    ledgers->Organizations.erase(org);
  }
  if (Status st = ledgers->save(log_path); !st) return st;
  if (unconfirmed) {
    if (Status st = keepUnconfirmedLines(backfill_path, confirmed, lines); !st) return st;
  } else if (!carry) {
    if (Status st = removeIfExists(lines); !st) return st;
  }
  if (Status st = RemoveBackfill(log_path); !st) return st;
  Status removed = RemoveTree(data_dir);
  SyncFolder(data_dir.parent_path());
  atomicfile::Step("removed", data_dir);
  return removed;
}

Status ledgerDisconnect(bool user_mode, const fs::path& log_path) {
  if (log_path.empty()) return {};
  std::optional<wispen::morvellan::Enrollment> record;
  if (auto e = wispen::morvellan::LoadEnrollment(user_mode)) {
    record = std::move(*e);
  } else if (!errors::Is(e.error(), wispen::morvellan::ErrNotConnected)) {
    return e.error();
  }
  const fs::path data = wispen::morvellan::DataDir(user_mode);
  if (Status st = finishDataDirSwap(data); !st) return st;
  const ConnectionState st = connectionState(data, record ? &*record : nullptr);
  if (!st.found) return {};
  return ledgerConnection(data, log_path, st.organization_id, st.record);
}

int64_t UnsentBytes(bool user_mode, const fs::path& log_path,
                    const wispen::morvellan::Enrollment* enrollment) {
  const fs::path data = wispen::morvellan::DataDir(user_mode);
  const ConnectionState st = connectionState(data, enrollment);
  if (!st.found || log_path.empty()) return 0;
  int64_t sum = 0;
  if (auto plan = connectionPlan(data, log_path, st.record)) {
    for (size_t i = 0; i < plan->Files.size(); ++i) sum += plan->Files[i].End - plan->Positions[i];
  }
  if (auto b = unconfirmedBackfill(data, log_path)) sum += b->second - b->first;
  if (auto inv = vc::ReadFile(siempack::InventoryLogPath(log_path.string())); inv && *inv) {
    int64_t position = 0;
    if (auto cps = vc::Read(data, kInventorySource)) {
      const auto by = vc::ByChecksum(*cps);
      if (auto it = by.find((*inv)->Checksum); it != by.end()) position = it->second;
    }
    sum += (*inv)->End - std::min((*inv)->End, position);
  }
  return sum;
}

Status RemoveForwardLedger(const fs::path& log_path) {
  if (log_path.empty()) return {};
  std::vector<Error> errs;
  const fs::path dir = log_path.parent_path().empty() ? fs::path(".") : log_path.parent_path();
  const std::string pattern = (dir / "cloud-forwarded-*.jsonl").string();
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      if (Status st = removeIfExists(g.gl_pathv[i]); !st) errs.push_back(st.error());
    }
  }
  ::globfree(&g);
  if (Status st = removeIfExists(ForwardLedgerPath(log_path)); !st) errs.push_back(st.error());
  if (errs.empty()) return {};
  return errors::Join(std::move(errs));
}

Result<std::optional<BackfillResult>> startForwarding(const StartForwarding& o,
                                                      std::optional<errLegacyQueue>* legacy) {
  const Forwarder& f = *o.forwarder;
  cli::Writer* out = o.messages;
  if (Status st = finishDataDirSwap(o.data_dir); !st) return st.error();
  const ConnectionState state = connectionState(o.data_dir, o.previous);
  const bool same = state.found && state.organization_id == o.organization_id;
  if (same) {
    if (!state.record) {
      if (f.Status().Running) awaitLegacyQueue(o.data_dir);
      if (Status st = stopForwarder(o.user_mode, f); !st) return st.error();
      if (auto lq = checkLegacyQueue(o.data_dir)) {
        if (legacy) *legacy = *lq;
        return lq->error();
      }
    }
    auto plan = connectionPlan(o.data_dir, o.log_path, state.record);
    if (!plan)
      return errors::Wrap(plan.error(), "could not read where the forwarder's connection is");
    if (!plan->Needed()) return std::optional<BackfillResult>();
    if (state.record && plan->RewritesCheckpoints()) {
      if (Status st = stopForwarder(o.user_mode, f); !st) return st.error();
    }
    if (Status st = settleConnection(o.data_dir, o.organization_id, state.record, o.now, *plan);
        !st) {
      return errors::Wrap(st.error(), "could not record where the forwarder's connection is");
    }
    return std::optional<BackfillResult>();
  }
  if (state.found && !state.record && out) {
    if (auto n = legacyQueuedEvents(o.data_dir); n && *n > 0) {
      out->Write(fmt::format(
          "{} events the forwarder had queued on disk for the previous organization were not "
          "sent: this connect replaced that organization's key.\n",
          *n));
    }
  }
  if (Status st = stopForwarder(o.user_mode, f); !st) return st.error();
  if (state.found) {
    if (Status st = ledgerConnection(o.data_dir, o.log_path, state.organization_id, state.record);
        !st) {
      return errors::Wrap(st.error(),
                          "could not record what the forwarder sent to the previous organization");
    }
  }
  auto ledgers = loadForwardLedgers(o.log_path);
  if (!ledgers) {
    return errors::Wrap(ledgers.error(), "could not read what an earlier connection forwarded");
  }
  const forwardLedger* ledger = nullptr;
  if (auto it = ledgers->Organizations.find(o.organization_id);
      it != ledgers->Organizations.end()) {
    ledger = &it->second;
  }
  auto files = vc::RetainedFiles(o.log_path);
  if (!files) return files.error();
  const fs::path lines = forwardLedgerLinesPath(o.log_path, o.organization_id);
  std::optional<fs::path> lines_path;
  if (ledger && ledger->Lines) lines_path = lines;
  std::optional<BackfillOptions> options;
  if (o.backfill) options = o.backfill->Options;
  std::optional<BackfillResult> staged;
  auto result = stageConnection(o.log_path, *files, ledger, lines_path, options, out);
  if (result) {
    if (result->Events > 0) staged = std::move(*result);
  } else if (ledger) {
    return errors::Wrap(result.error(),
                        "could not stage what an earlier connection never had confirmed");
  } else if (out) {
    out->Write(fmt::format("Session backfill was not staged: {}\n", result.error().Message()));
  }
  const std::vector<vc::Checkpoint> no_inventory;
  if (Status st = recordConnection(o.data_dir, o.organization_id, o.log_path, *files,
                                   ledger ? ledger->Inventory : no_inventory, o.now);
      !st) {
    return errors::Wrap(st.error(), "could not record where the forwarder's connection starts");
  }
  if (ledger) {
    ledgers->Organizations.erase(o.organization_id);
    std::vector<Error> errs;
    if (Status st = ledgers->save(o.log_path); !st) errs.push_back(st.error());
    if (Status st = removeIfExists(lines); !st) errs.push_back(st.error());
    if (!errs.empty() && out) {
      out->Write(fmt::format("Could not update the forwarding ledger {}: {}\n",
                             ForwardLedgerPath(o.log_path).string(),
                             errors::Join(std::move(errs)).Message()));
    }
  }
  return staged;
}

}  // namespace wispen::endpoint::morvellan
