#include "internal/gitlink/notes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/gitlink/gitlink_detail.h"
#include "internal/gitlink/note.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::gitlink {

namespace {

using detail::Lower;

std::string_view TrimTrailingLF(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool HasNonBlank(std::string_view s) { return !sys::TrimSpace(s).empty(); }

errors::Result<std::string> DefaultSwap(const context::Context& ctx, const Git& git,
                                        std::string_view value, std::string_view base) {
  return git.Run(ctx, std::nullopt,
                 {"update-ref", "-m", "wispen: link sessions", std::string(kNotesRef),
                  std::string(value), std::string(base)});
}

}  // namespace

namespace detail {
std::function<errors::Result<std::string>(const context::Context&, const Git&, std::string_view,
                                          std::string_view)>
    swapNotesRef = DefaultSwap;
std::chrono::milliseconds notesTurnWait{10000};
}  // namespace detail

NotesTurn& NotesTurn::operator=(NotesTurn&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void NotesTurn::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

NotesTurn takeNotesTurn(const context::Context& ctx, const Git& git) {
  // The common directory, so that the worktrees of one repository share
  // the file as they share the notes ref. Relative answers are relative to
  // the directory git ran in.
  auto dir = git.Run(ctx, std::nullopt, {"rev-parse", "--git-common-dir"});
  if (!dir || sys::TrimSpace(*dir).empty()) return {};
  std::string path(sys::TrimSpace(*dir));
  if (path.front() != '/') path = (git.Dir.empty() ? std::string(".") : git.Dir) + "/" + path;
  path += "/";
  path += kNotesLockFile;
  // Read access is enough for flock, so a file another user created serves
  // too; close-on-exec keeps git's children from holding the turn.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return {};
  NotesTurn turn(fd);
  auto waiting = context::Context::WithTimeout(ctx, detail::notesTurnWait);
  auto lock = morvellanobserve::filelock::ExclusiveContext(waiting, fd);
  waiting.Cancel();
  if (!lock) return {};
  return turn;
}

std::chrono::milliseconds txCleanupWait(const context::Context& ctx) {
  using std::chrono::milliseconds;
  const milliseconds cap(5000);
  auto dl = ctx.Deadline();
  if (!dl) return cap;
  auto left = std::chrono::duration_cast<milliseconds>(*dl - context::Clock::now());
  if (left.count() < 0) left = milliseconds(0);
  return std::min(left + milliseconds(1000), cap);
}

namespace {

// Deletes a temporary ref under a context of its own, so that it runs even
// when the caller's time is up and is not counted against a hook's spawns.
void DeleteTempRef(const context::Context& caller, const Git& git, std::string_view ref,
                   bool with_wait) {
  auto wait = with_wait ? txCleanupWait(caller) : std::chrono::milliseconds(5000);
  auto own = context::Context::WithTimeout(context::Context::Background(),
                                           wait + std::chrono::milliseconds(1000));
  std::vector<std::string> args;
  if (with_wait) {
    args = {"-c", fmt::format("core.packedRefsTimeout={}", wait.count()), "update-ref", "-d",
            std::string(ref)};
  } else {
    args = {"update-ref", "-d", std::string(ref)};
  }
  (void)git.Run(own, std::nullopt, args);
}

}  // namespace

errors::Result<bool> refExists(const context::Context& ctx, const Git& git, std::string_view ref) {
  auto out = git.Run(ctx, std::nullopt, {"show-ref", "--verify", "--quiet", std::string(ref)});
  if (out) return true;
  if (IsGitError(out.error())) return false;
  return out.error();
}

errors::Result<std::string> resolveRef(const context::Context& ctx, const Git& git,
                                       std::string_view ref) {
  auto exists = refExists(ctx, git, ref);
  if (!exists) return exists.error();
  if (!*exists) return std::string();
  auto out = git.Run(ctx, std::nullopt, {"rev-parse", "--verify", "--quiet", std::string(ref)});
  if (!out) return out.error();
  return std::string(sys::TrimSpace(*out));
}

errors::Result<bool> refMoved(const context::Context& ctx, const Git& git,
                              std::string_view expected) {
  auto now = resolveRef(ctx, git, kNotesRef);
  if (!now) return now.error();
  return *now != expected;
}

errors::Result<std::string> readNote(const context::Context& ctx, std::string_view ref,
                                     std::string_view commit, const Git& git) {
  auto out = git.Run(ctx, std::nullopt,
                     {"notes", fmt::format("--ref={}", ref), "show", std::string(commit)});
  if (out) return out;
  if (auto g = AsGitError(out.error());
      g && Lower(g->Message).find("no note found") != std::string::npos) {
    return std::string();
  }
  auto exists = refExists(ctx, git, ref);
  if (exists && !*exists) return std::string();
  return out.error();
}

errors::Result<std::string> txToken() {
  unsigned char bytes[6];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  std::string out = std::to_string(::getpid()) + "-";
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// One attempt. `base` is the notes ref's value to start from when the
// caller already knows it (after a lost race), else it is read. The
// transaction ref, once made, is added to `made` for the caller to delete.
// A lost race answers ErrNotesRefMoved with the ref's new value in `base`,
// so that the next attempt starts at once from there: the writer that lost
// would otherwise be a few git runs behind the winner and lose again.
errors::Result<bool> updateNoteOnce(const context::Context& ctx, std::string_view commit,
                                    const NoteEdit& edit, const Git& git, const std::string& tx,
                                    std::optional<std::string>& base,
                                    std::vector<std::string>& made) {
  if (!base) {
    auto read = resolveRef(ctx, git, kNotesRef);
    if (!read) return read.error();
    base = std::move(*read);
  }
  std::string old;
  if (!base->empty()) {
    auto started = git.Run(ctx, std::nullopt, {"update-ref", tx, *base});
    if (!started) return started.error();
    made.push_back(tx);
    auto note = readNote(ctx, tx, commit, git);
    if (!note) return note.error();
    old = std::move(*note);
  }
  // Without a notes ref there is no note to read: the transaction ref does
  // not exist yet either.
  std::string updated = edit(old);
  if (TrimTrailingLF(updated) == TrimTrailingLF(old)) return false;
  // Without a notes ref there is no note to remove.
  if (base->empty() && !HasNonBlank(updated)) return false;
  if (base->empty()) made.push_back(tx);
  errors::Result<std::string> wrote =
      HasNonBlank(updated)
          ? git.Run(ctx, std::string_view(updated),
                    {"notes", "--ref=" + tx, "add", "--force", "--file=-", std::string(commit)})
          : git.Run(ctx, std::nullopt,
                    {"notes", "--ref=" + tx, "remove", "--ignore-missing", std::string(commit)});
  if (!wrote) return wrote.error();
  // The swap names the transaction ref as the new value; git resolves it
  // in the same run, which keeps the time between reading the base and
  // swapping short.
  auto swapped = detail::swapNotesRef(ctx, git, tx, *base);
  if (!swapped) {
    // One git run: a ref that moved exists (notes refs are not deleted
    // under a writer), and a failure here leaves the swap's own error.
    auto now =
        git.Run(ctx, std::nullopt, {"rev-parse", "--verify", "--quiet", std::string(kNotesRef)});
    if (now && std::string(sys::TrimSpace(*now)) != *base) {
      base = std::string(sys::TrimSpace(*now));
      return Error(ErrNotesRefMoved);
    }
    return swapped.error();
  }
  return true;
}

}  // namespace

errors::Result<bool> UpdateNote(const context::Context& ctx, std::string_view commit,
                                const NoteEdit& edit, const Git& git) {
  auto token = txToken();
  if (!token) return token.error();
  std::vector<std::string> made;
  // Every transaction ref made is deleted on the way out, whatever happened.
  struct Cleanup {
    const context::Context& ctx;
    const Git& git;
    std::vector<std::string>& made;
    ~Cleanup() {
      for (const std::string& ref : made) DeleteTempRef(ctx, git, ref, true);
    }
  } cleanup{ctx, git, made};
  // Taken after the cleanup above, so released before the transaction refs
  // are deleted: the next writer need not wait for that.
  NotesTurn turn = takeNotesTurn(ctx, git);
  std::optional<std::string> base;
  Error last = ErrNotesRefMoved;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string tx = fmt::format("{}{}-{}", kTxRefPrefix, *token, attempt);
    auto r = updateNoteOnce(ctx, commit, edit, git, tx, base, made);
    if (r) return r;
    if (!errors::Is(r.error(), ErrNotesRefMoved)) return r.error();
    last = r.error();
  }
  return errors::Wrap(last, "update {}", kNotesRef);
}

errors::Result<bool> AddLinks(const context::Context& ctx, std::string_view commit,
                              const std::vector<Link>& links, const Git& git) {
  std::vector<Link> valid;
  for (const Link& l : links) {
    if (l.Valid()) valid.push_back(l);
  }
  if (valid.empty()) return false;
  return UpdateNote(
      ctx, commit, [&valid](const std::string& old) { return MergeNote(old, valid); }, git);
}

errors::Result<std::vector<LinkedCommit>> ListLinked(const context::Context& ctx,
                                                     std::string_view revision, int64_t limit,
                                                     const Git& git) {
  auto local = refExists(ctx, git, kNotesRef);
  if (!local) return local.error();
  auto tracking = TrackingRefs(ctx, git);
  if (!tracking) return tracking.error();
  std::vector<LinkedCommit> out;
  if (!*local && tracking->empty()) return out;
  if (limit <= 0) limit = 20;
  // A revision is never read as an option of git's.
  if (revision.starts_with("-"))
    return errors::Errorf("list linked commits: {} is not a revision", revision);
  std::vector<std::string> args{"log", "--no-notes"};
  if (*local) args.push_back(fmt::format("--notes={}", kNotesRef));
  if (!tracking->empty()) args.push_back(fmt::format("--notes={}*", kTrackingRefPrefix));
  args.insert(args.end(), {"-n", std::to_string(limit), "--format=%H%x00%ct%x00%s%x00%N%x1e",
                           revision.empty() ? std::string("HEAD") : std::string(revision), "--"});
  auto raw = git.run(ctx, std::nullopt, args);
  if (!raw) return raw.error();
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t end = rest.find('\x1e');
    std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!record.empty() && (record.front() == '\r' || record.front() == '\n')) {
      record.remove_prefix(1);
    }
    if (record.empty()) continue;
    std::vector<std::string_view> fields;
    while (fields.size() < 3) {
      size_t nul = record.find('\0');
      if (nul == std::string_view::npos) break;
      fields.push_back(record.substr(0, nul));
      record.remove_prefix(nul + 1);
    }
    if (fields.size() < 3) continue;
    fields.push_back(record);
    auto links = ParseNote(fields[3]);
    if (links.empty()) continue;
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), secs);
    if (ec != std::errc() || p != fields[1].data() + fields[1].size()) secs = 0;
    out.push_back(
        {std::string(fields[0]), Stamp::FromUnix(secs), std::string(fields[2]), std::move(links)});
  }
  return out;
}

}  // namespace wispen::gitlink
