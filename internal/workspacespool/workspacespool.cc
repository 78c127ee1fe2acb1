#include "internal/workspacespool/workspacespool.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/sink.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/sys/account.h"
#include "lib/sys/random.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/activesession/activesession.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::workspacespool {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(250);

std::string Clean(const std::string& path) {
  if (path.empty()) return path;
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view data) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    out.push_back(data.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> NonBlankLines(std::string_view data) {
  std::vector<std::string> out;
  for (auto line : SplitLines(data)) {
    if (!sys::TrimSpace(line).empty()) out.emplace_back(line);
  }
  return out;
}

// Names of real subdirectories that satisfy the name rule, in name order.
std::vector<std::string> RealSubdirs(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!detail::ValidName(name)) continue;
    struct stat est;
    if (::lstat(entry.path().c_str(), &est) != 0 || !S_ISDIR(est.st_mode)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A line as the log and the spool hold it, decoded and marked as already
// written so the writer does not sanitise it a second time.
Result<mo::Event> DecodeWrittenEvent(std::string_view line) {
  auto ev = mo::UnmarshalEvent(line);
  if (!ev) return ev.error();
  ev->written = true;
  return ev;
}

std::string RandomSuffix() {
  return fmt::format("{:012x}", sys::ThreadRandom() & 0xffffffffffffULL);
}

// ---- The drain of one spool directory, opened without following links ----

// An open directory or file below the workspace that is what we expect and
// belongs to the draining account.
Error Unsafe(const std::string& path, std::string_view why) {
  return errors::Errorf("workspace spool {}: {}", path, why);
}

Status CheckOwned(int fd, const std::string& path, bool want_dir) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return Unsafe(path, want_dir ? "not a directory" : "not a regular file");
  }
  if (st.st_uid != ::geteuid()) return Unsafe(path, "owned by another account");
  return {};
}

// Opens the spool directory from the workspace one component at a time,
// never through a link, each component owned by this account. ENOENT comes
// back as ErrNotExist.
Result<sys::Fd> OpenSpoolDir(const std::string& workspace, const std::string& spool_dir) {
  std::string ws = Clean(workspace);
  std::string rel = fs::path(Clean(spool_dir)).lexically_relative(ws).string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return Unsafe(spool_dir, "outside");
  sys::Fd cur(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return sys::ErrnoError(errno, "open", ws);
  std::string at = ws;
  for (const auto& comp : fs::path(rel)) {
    std::string name = comp.string();
    at += "/" + name;
    sys::Fd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return Unsafe(at, "not a real directory");
      return sys::ErrnoError(errno, "open", at);
    }
    if (auto st = CheckOwned(next.get(), at, true); !st) return st.error();
    cur = std::move(next);
  }
  return cur;
}

Result<sys::Fd> OpenLockAt(int dir, const std::string& dir_path, const char* name) {
  std::string path = dir_path + "/" + name;
  sys::Fd fd(::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP || errno == ENXIO) return Unsafe(path, "not a regular file");
    return sys::ErrnoError(errno, "open", path);
  }
  if (auto st = CheckOwned(fd.get(), path, false); !st) return st.error();
  return fd;
}

// "pending.jsonl" read through the directory handle: absent is empty; a link,
// a special file, a foreign file or one over 8 MiB is refused.
Result<std::string> ReadPendingAt(int dir, const std::string& dir_path) {
  std::string path = dir_path + "/pending.jsonl";
  sys::Fd fd(::openat(dir, "pending.jsonl", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    if (errno == ELOOP) return Unsafe(path, "not a regular file");
    return sys::ErrnoError(errno, "open", path);
  }
  if (auto st = CheckOwned(fd.get(), path, false); !st) return st.error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (st.st_size > kMaxPendingBytes) return Unsafe(path, "larger than 8 MiB");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxPendingBytes) {
      return Unsafe(path, "larger than 8 MiB");
    }
  }
  return out;
}

// Runs `step` with pending.lock held (at most 250 ms of waiting).
template <class F>
Status WithPendingLock(int dir, const std::string& dir_path, F&& step) {
  auto fd = OpenLockAt(dir, dir_path, "pending.lock");
  if (!fd) return fd.error();
  auto ctx = context::Context::WithTimeout(
      context::Context::Background(),
      std::chrono::duration_cast<context::Clock::duration>(kLockWait));
  auto lock = mo::filelock::ExclusiveContext(ctx, fd->get());
  if (!lock) return errors::Wrap(lock.error(), "lock the spool");
  Status result = step();
  (void)lock->Release();
  return result;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Drops the first `k` non-blank lines, everything through the directory
// handle: the file is removed when nothing is left, else replaced by a
// temporary sibling created exclusively.
Status DropConsumed(int dir, const std::string& dir_path, int64_t k) {
  return WithPendingLock(dir, dir_path, [&]() -> Status {
    auto data = ReadPendingAt(dir, dir_path);
    if (!data) return data.error();
    std::vector<std::string> now = NonBlankLines(*data);
    size_t dropped = std::min<size_t>(static_cast<size_t>(k), now.size());
    std::string path = dir_path + "/pending.jsonl";
    if (dropped == now.size()) {
      if (::unlinkat(dir, "pending.jsonl", 0) != 0 && errno != ENOENT) {
        return sys::ErrnoError(errno, "remove", path);
      }
      return {};
    }
    std::string rest;
    for (size_t i = dropped; i < now.size(); ++i) {
      rest += now[i];
      rest.push_back('\n');
    }
    std::string tmp_name = "pending.jsonl." + RandomSuffix();
    std::string tmp_path = dir_path + "/" + tmp_name;
    sys::Fd fd(::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (!fd) return sys::ErrnoError(errno, "createtemp", path);
    auto fail = [&](Error e) -> Status {
      ::unlinkat(dir, tmp_name.c_str(), 0);
      return e;
    };
    if (auto st = WriteAll(fd.get(), rest, tmp_path); !st) return fail(st.error());
    if (auto st = fd.Close(tmp_path); !st) return fail(st.error());
    if (::renameat(dir, tmp_name.c_str(), dir, "pending.jsonl") != 0) {
      return fail(sys::ErrnoError(errno, "rename", tmp_path));
    }
    return {};
  });
}

struct Consumed {
  int64_t count = 0;
  std::optional<Error> error;
};

Status DrainSpool(const Session& session, const std::string& spool_dir, const EmitFunc& emit,
                  Summary& summary, bool& counted) {
  auto dir = OpenSpoolDir(session.Workspace, spool_dir);
  if (!dir) {
    if (errors::Is(dir.error(), sys::ErrNotExist)) return {};
    return dir.error();
  }
  struct stat st;
  if (::fstatat(dir->get(), "pending.jsonl", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sys::ErrnoError(errno, "stat", spool_dir + "/pending.jsonl");
  }
  auto drain_fd = OpenLockAt(dir->get(), spool_dir, "drain.lock");
  if (!drain_fd) return drain_fd.error();
  auto drain_lock = mo::filelock::TryExclusive(drain_fd->get());
  if (!drain_lock) {
    if (mo::filelock::IsContention(drain_lock.error())) return {};  // another drain runs
    return drain_lock.error();
  }
  std::vector<std::string> lines;
  auto read = WithPendingLock(dir->get(), spool_dir, [&]() -> Status {
    auto data = ReadPendingAt(dir->get(), spool_dir);
    if (!data) return data.error();
    lines = NonBlankLines(*data);
    return {};
  });
  if (!read) {
    (void)drain_lock->Release();
    return read.error();
  }
  if (lines.empty()) {
    (void)drain_lock->Release();
    return {};
  }
  if (!counted) {
    counted = true;
    ++summary.Sessions;
  }
  Consumed consumed;
  for (const auto& line : lines) {
    bool ok = mo::AdmitStagedLine(line, session.Harness, session.ID);
    std::optional<mo::Event> event;
    if (ok) {
      auto decoded = DecodeWrittenEvent(line);
      if (decoded && mo::Validate(*decoded)) {
        event = std::move(*decoded);
      }
    }
    if (!event) {
      ++summary.Rejected;
      ++consumed.count;
      continue;
    }
    if (auto st = emit(*event); !st) {
      consumed.error = st.error();
      break;
    }
    ++summary.Events;
    ++consumed.count;
  }
  Status result{};
  if (consumed.count > 0) result = DropConsumed(dir->get(), spool_dir, consumed.count);
  (void)drain_lock->Release();
  if (consumed.error) return *consumed.error;
  return result;
}

}  // namespace

namespace detail {

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::pair<std::string, int64_t>> ReadTail(const std::string& path, int64_t limit) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sys::ErrnoError(errno, "open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  int64_t size = st.st_size;
  int64_t start = std::max<int64_t>(0, size - std::max<int64_t>(limit, 0));
  std::string out;
  out.resize(static_cast<size_t>(size - start));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done,
                        static_cast<off_t>(start) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  if (start > 0) {
    auto nl = out.find('\n');
    if (nl == std::string::npos) return std::pair<std::string, int64_t>{std::string(), size};
    out.erase(0, nl + 1);
  }
  return std::pair<std::string, int64_t>{std::move(out), size};
}

std::optional<Session> LineSession(std::string_view line) {
  if (sys::TrimSpace(line).empty()) return std::nullopt;
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* session = v->Find("session");
  if (session == nullptr || !session->is_object()) return std::nullopt;
  auto text = [](const json::Value* obj, std::string_view key) -> std::string {
    if (obj == nullptr || !obj->is_object()) return "";
    const json::Value* m = obj->Find(key);
    return m != nullptr && m->is_string() ? m->text() : "";
  };
  std::string wd = text(session, "working_directory");
  std::string id = text(session, "id");
  std::string harness = text(v->Find("harness"), "name");
  if (wd.empty() || wd.front() != '/') return std::nullopt;
  if (!ValidName(harness) || !ValidName(id)) return std::nullopt;
  return Session{Clean(wd), harness, id};
}

bool RealSpool(const std::string& workspace, const std::string& spool_dir) {
  std::string ws = Clean(workspace);
  std::string rel = fs::path(Clean(spool_dir)).lexically_relative(ws).string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return false;
  std::string at = ws;
  for (const auto& comp : fs::path(rel)) {
    at += "/" + comp.string();
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  struct stat st;
  std::string pending = at + "/pending.jsonl";
  if (::lstat(pending.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size <= kMaxPendingBytes;
}

std::optional<uint32_t> ForeignOwner(const std::string& workspace, const std::string& spool_dir) {
  std::string ws = Clean(workspace);
  std::string rel = fs::path(Clean(spool_dir)).lexically_relative(ws).string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return std::nullopt;
  const uid_t me = ::geteuid();
  std::string at = ws;
  for (const auto& comp : fs::path(rel)) {
    at += "/" + comp.string();
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != me) return static_cast<uint32_t>(st.st_uid);
  }
  return std::nullopt;
}

std::string OwnerLabel(std::string_view passwd, uint32_t uid) {
  if (auto entry = sys::FindPasswdEntry(passwd, uid); entry && !entry->name.empty()) {
    return entry->name;
  }
  return fmt::format("uid {}", uid);
}

std::vector<std::string> SpoolDirs(const Session& session) {
  std::vector<std::string> out;
  if (auto d = mo::WorkspaceSpoolDir(session.Workspace, session.Harness, session.ID)) {
    if (RealSpool(session.Workspace, d->string())) out.push_back(d->string());
  }
  if (session.Harness == kDeepSeekHarness) {
    if (auto d = mo::LegacyDSHSpoolDir(session.Workspace, session.ID)) {
      if (RealSpool(session.Workspace, d->string())) out.push_back(d->string());
    }
  }
  return out;
}

}  // namespace detail

Result<std::vector<Session>> KnownSessions(const std::string& log_path) {
  auto live = detail::ReadTail(log_path, kMaxTailBytes);
  if (!live) {
    if (errors::Is(live.error(), sys::ErrNotExist)) return std::vector<Session>{};
    return live.error();
  }
  std::string archive;
  if (live->second < kMaxTailBytes) {
    auto old = detail::ReadTail(log_path + ".1", kMaxTailBytes - live->second);
    if (old) {
      archive = std::move(old->first);
    } else if (!errors::Is(old.error(), sys::ErrNotExist)) {
      return old.error();
    }
  }
  std::vector<Session> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const std::string* part : {&archive, &live->first}) {
    for (auto line : SplitLines(*part)) {
      if (out.size() >= kMaxKnownSessions) return out;
      auto s = detail::LineSession(line);
      if (!s) continue;
      if (seen.insert({s->Workspace, s->Harness, s->ID}).second) out.push_back(std::move(*s));
    }
  }
  return out;
}

std::vector<Session> WorkspaceSessions(const std::string& workspace) {
  std::vector<Session> out;
  fs::path ws(workspace);
  std::string spool = (ws / ".wispen" / "spool").string();
  for (const auto& harness : RealSubdirs(spool)) {
    for (const auto& id : RealSubdirs(spool + "/" + harness)) {
      out.push_back(Session{workspace, harness, id});
    }
  }
  for (const auto& id : RealSubdirs((ws / ".wispen" / "dsh-spool").string())) {
    out.push_back(Session{workspace, std::string(kDeepSeekHarness), id});
  }
  return out;
}

std::vector<Session> RootSessions(const std::vector<std::string>& patterns) {
  std::vector<Session> out;
  for (const auto& pattern : patterns) {
    glob_t g{};
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    if (rc == 0) {
      std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      std::sort(matches.begin(), matches.end());
      for (const auto& m : matches) {
        auto found = WorkspaceSessions(m);
        out.insert(out.end(), found.begin(), found.end());
      }
    }
    ::globfree(&g);
  }
  return out;
}

std::pair<std::vector<Session>, std::optional<Error>> Discover(
    const std::string& log_path, const std::vector<std::string>& patterns,
    const std::vector<std::string>& workspaces) {
  std::optional<Error> err;
  std::vector<Session> all;
  if (auto known = KnownSessions(log_path)) {
    all = std::move(*known);
  } else {
    err = known.error();
  }
  auto roots = RootSessions(patterns);
  all.insert(all.end(), roots.begin(), roots.end());
  for (const auto& ws : workspaces) {
    auto found = WorkspaceSessions(ws);
    all.insert(all.end(), found.begin(), found.end());
  }
  std::vector<Session> unique;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (auto& s : all) {
    if (seen.insert({s.Workspace, s.Harness, s.ID}).second) unique.push_back(std::move(s));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Session& a, const Session& b) {
    return std::tie(a.Workspace, a.Harness, a.ID) < std::tie(b.Workspace, b.Harness, b.ID);
  });
  return {std::move(unique), std::move(err)};
}

bool DefaultRegistryKnows(const Session& session) {
  auto entries = mo::activesession::Read(mo::activesession::DefaultPath());
  if (!entries) return false;
  std::string ws = Clean(session.Workspace);
  std::error_code ec;
  auto ws_real = fs::canonical(ws, ec);
  for (const auto& e : *entries) {
    if (e.harness != session.Harness || e.session_id != session.ID) continue;
    if (e.working_directory.empty()) continue;
    std::string wd = Clean(e.working_directory);
    if (wd == ws) return true;
    std::error_code ec2;
    auto wd_real = fs::canonical(wd, ec2);
    if (!ec && !ec2 && wd_real == ws_real) return true;
  }
  return false;
}

Status DrainSession(const Session& session, const EmitFunc& emit, Summary& summary) {
  if (sessionfs::ConfinementActive()) return {};
  std::vector<std::string> dirs;
  for (std::string& dir : detail::SpoolDirs(session)) {
    // Another account's spool is never read here; it is named, so that a
    // drain by root or by a neighbour does not pass over it in silence.
    if (auto owner = detail::ForeignOwner(session.Workspace, dir)) {
      static const std::string passwd = [] {
        auto text = sys::ReadRegularFile("/etc/passwd", 16 << 20);
        return text ? std::move(*text) : std::string();
      }();
      summary.Left.push_back({std::move(dir), detail::OwnerLabel(passwd, *owner)});
      continue;
    }
    dirs.push_back(std::move(dir));
  }
  if (dirs.empty()) return {};
  // A spool only a hook of a recorded session could have staged: a spool
  // directory that arrived with a checkout names no session the hooks saw.
  if (!RegistryKnows(session)) return {};
  bool counted = false;
  for (const auto& dir : dirs) {
    if (auto st = DrainSpool(session, dir, emit, summary, counted); !st) return st;
  }
  return {};
}

Status Drain(const std::vector<Session>& sessions, const EmitFunc& emit, Summary& summary) {
  std::vector<Error> errs;
  for (const auto& s : sessions) {
    auto st = DrainSession(s, emit, summary);
    if (st) continue;
    errs.push_back(st.error());
    if (sessionsync::EndsPass(st.error())) break;
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return errors::Join(std::move(errs));
}

int64_t PendingBytes(const Session& session) {
  auto dirs = detail::SpoolDirs(session);
  if (dirs.empty() || !RegistryKnows(session)) return 0;
  int64_t total = 0;
  for (const auto& dir : dirs) {
    auto info = sessionfs::Stat(dir + "/pending.jsonl");
    if (!info || !info->IsRegular()) continue;
    if (info->uid != static_cast<int64_t>(::geteuid())) continue;
    total += info->size;
  }
  return total;
}

}  // namespace wispen::workspacespool
