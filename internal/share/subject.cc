// The choice of the session to share, in the order `share` tries the
// selectors: id, store file, environment, live-session registry, recency.
#include "internal/share/subject.h"

#include <fmt/core.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "internal/handoff/logsessions.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/activesession/activesession.h"

namespace wispen::share {

namespace fs = std::filesystem;
namespace ho = handoff;
namespace as = morvellanobserve::activesession;

namespace {

constexpr std::string_view kEnvHint =
    "pass --harness <runtime> for the runtime you are in, or --session <id>";

Subject StoreSubject(ho::Session s, std::string selected_by) {
  Subject out;
  out.session = std::move(s);
  out.selectedBy = std::move(selected_by);
  return out;
}

// The local time with seconds and its offset, as RFC 3339.
std::string LocalRFC3339(const ho::Time& t) {
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm_local;
  ::localtime_r(&secs, &tm_local);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_local);
  const long off = tm_local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string SubjectEvalSymlinks(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

Error NoSessionError(const SubjectStores& stores, const std::string& harness,
                     const std::string& dir) {
  std::string msg = fmt::format("no agent session found in {}", dir);
  ho::ListOptions opts;
  opts.Harness = harness;
  opts.Limit = 5;
  ho::ListResult r = ho::ListWithLog(stores.sources, stores.log_path, opts);
  if (!r.sessions.empty()) {
    msg += "; recent sessions elsewhere (pass one with --session, or use --cwd DIR):";
    for (const auto& s : r.sessions)
      msg += fmt::format("\n  {} {}  {}", s.Harness, s.ID, s.Directory);
  } else {
    msg +=
        "; Wispen has no sessions recorded yet (is `wispen endpoint install` set up for this "
        "runtime?)";
  }
  return errors::New(msg);
}

std::optional<as::Entry> ActiveSession(const SubjectStores& stores, const std::string& dir,
                                       const std::string& harness) {
  auto entries = as::Read(as::DefaultPath());
  if (!entries) return std::nullopt;
  const auto now = stores.now();
  for (auto& e : *entries) {
    if (!ho::SameDirectory(e.working_directory, dir)) continue;
    if (now - e.last_seen > std::chrono::hours(24)) continue;
    auto h = ho::ParseHarness(e.harness);
    if (!h || h->empty()) continue;
    if (!harness.empty() && *h != harness) continue;
    e.harness = *h;
    return e;
  }
  return std::nullopt;
}

bool ActiveIsNewest(const as::Entry& entry, const std::vector<ho::Session>& candidates) {
  if (candidates.empty()) return true;
  const ho::Session& newest = candidates.front();
  if (newest.Harness == entry.harness && newest.ID == entry.session_id) return true;
  return !(entry.last_seen < newest.UpdatedAt.ToTimePoint());
}

Status EnvContradiction(const SubjectStores& stores, const std::string& dir,
                        const Subject& subject) {
  const ho::Session& s = subject.session;
  if (!s.Directory.empty() && !ho::DirectoryWithin(dir, s.Directory)) {
    return errors::Errorf(
        "WISPEN_SESSION_ID={} names {} session {}, which ran in {}, not in {} or a directory "
        "above it; a runtime started from that session's shell inherits its variables: {}",
        s.ID, s.Harness, s.ID, s.Directory, dir, kEnvHint);
  }
  auto contradiction = [&](const std::string& other_harness, const std::string& other_id,
                           const ho::Time& when) {
    return errors::Errorf(
        "WISPEN_SESSION_ID={} names {} session {}, but {} session {} worked in {} more recently "
        "({}); a runtime started from a {} shell inherits its variables: {}",
        s.ID, s.Harness, s.ID, other_harness, other_id, dir, LocalRFC3339(when), s.Harness,
        kEnvHint);
  };
  const auto subject_time = s.UpdatedAt.ToTimePoint();
  if (auto entries = as::Read(as::DefaultPath())) {
    const auto now = stores.now();
    for (const auto& e : *entries) {
      if (!ho::SameDirectory(e.working_directory, dir)) continue;
      if (now - e.last_seen > std::chrono::hours(24)) continue;
      auto h = ho::ParseHarness(e.harness);
      if (!h || h->empty() || *h == s.Harness) continue;
      if (e.last_seen > subject_time) {
        return contradiction(*h, e.session_id, ho::TimeAt(e.last_seen));
      }
    }
  }
  auto all = SubjectCandidates(stores, "", dir, 0);
  if (all) {
    for (const auto& other : *all) {
      if (other.Harness != s.Harness && ho::Before(s.UpdatedAt, other.UpdatedAt)) {
        return contradiction(other.Harness, other.ID, other.UpdatedAt);
      }
    }
  }
  return {};
}

}  // namespace

Result<Subject> SubjectByID(const SubjectStores& stores, const std::string& harness,
                            const std::string& id) {
  auto found = ho::Find(stores.sources, harness, id);
  if (found) return StoreSubject(std::move(*found), "session");
  if (const auto* amb = std::get_if<ho::AmbiguousError>(&found.error())) return amb->ToError();
  const std::string& log_path = stores.log_path;
  ho::LogSessionResult r = ho::LogSession(log_path, id, harness, true);
  if (r.found && !r.ambiguous && !r.error && (harness.empty() || r.session.Harness == harness)) {
    Subject s;
    s.session = std::move(r.session);
    s.fromLog = true;
    s.logEvents = std::move(r.events);
    s.logLines = std::move(r.lines);
    s.selectedBy = "session";
    return s;
  }
  if (const auto* nf = std::get_if<ho::NotFoundError>(&found.error())) {
    if (r.error) return errors::Wrap(*r.error, "read runtime log {}", log_path);
    if (r.ambiguous) return errors::Wrap(r.ambiguous->ToError(), "read runtime log {}", log_path);
    Error base = nf->ToError();
    return Error::FromErrno(
        0,
        fmt::format("{}; not in the runtime log {} either (`wispen share --list` shows what is "
                    "available)",
                    base.Message(), log_path),
        &ho::ErrSessionNotFound);
  }
  return ho::ToError(found.error());
}

Result<Subject> SubjectBySourcePath(const SubjectStores& stores, const std::string& harness,
                                    const std::string& path, const std::string& abs) {
  std::error_code ec;
  if (!fs::exists(abs, ec)) {
    return errors::Wrap(sys::ErrnoError(ENOENT, "stat", abs), "--source-path {}", path);
  }
  std::string resolved;
  {
    fs::path p = fs::canonical(abs, ec);
    if (!ec) resolved = p.string();
  }
  ho::ListOptions opts;
  opts.Harness = harness;
  opts.Subagents = true;
  ho::ListResult listed = ho::List(stores.sources, opts);
  for (auto& s : listed.sessions) {
    if (s.SourcePath.empty()) continue;
    if (s.SourcePath == abs ||
        (!resolved.empty() && SubjectEvalSymlinks(s.SourcePath) == resolved)) {
      return StoreSubject(std::move(s), "source_path");
    }
  }
  if (listed.error) {
    return errors::Errorf("no session store lists {} (some stores could not be read: {})", path,
                          listed.error->Message());
  }
  return errors::Errorf("no session store Wispen reads lists {} as a session file", path);
}

Result<std::vector<ho::Session>> SubjectCandidates(const SubjectStores& stores,
                                                   const std::string& harness,
                                                   const std::string& dir, int64_t limit) {
  ho::ListOptions opts;
  opts.Harness = harness;
  opts.Directory = dir;
  opts.Limit = limit;
  ho::ListResult r = ho::ListWithLog(stores.sources, stores.log_path, opts);
  if (r.sessions.empty() && r.error) {
    // Only a log that cannot be read is an error here.
    auto logged = ho::LogSessions(stores.log_path, opts);
    if (!logged) {
      return errors::Wrap(ho::LogReadError{stores.log_path, logged.error()}.ToError(), "read");
    }
  }
  return std::move(r.sessions);
}

Result<Subject> CurrentSubject(const SubjectStores& stores, const std::string& harness,
                               const std::string& dir, bool use_env) {
  if (use_env) {
    const std::string env_id(sys::TrimSpace(sys::GetenvOr("WISPEN_SESSION_ID")));
    if (!env_id.empty()) {
      const std::string env_harness(sys::TrimSpace(sys::GetenvOr("WISPEN_HARNESS")));
      if (env_harness.empty()) {
        return errors::Errorf(
            "WISPEN_SESSION_ID={} is set but WISPEN_HARNESS is not; set both, or name the "
            "session with --session",
            env_id);
      }
      auto parsed = ho::ParseHarness(env_harness);
      if (!parsed) {
        return errors::Wrap(parsed.error(), "WISPEN_HARNESS={}", textquote::Quote(env_harness));
      }
      if (harness.empty() || harness == *parsed) {
        auto subject = SubjectByID(stores, *parsed, env_id);
        if (!subject) {
          return errors::Wrap(subject.error(),
                              "WISPEN_SESSION_ID={} names this session, but it cannot be read yet",
                              env_id);
        }
        if (harness.empty()) {
          if (Status st = EnvContradiction(stores, dir, *subject); !st) return st.error();
        }
        subject->selectedBy = "env";
        return subject;
      }
    }
  }
  auto candidates = SubjectCandidates(stores, harness, dir, 1);
  if (!candidates) return candidates.error();
  if (auto active = ActiveSession(stores, dir, harness)) {
    if (ActiveIsNewest(*active, *candidates)) {
      auto subject = SubjectByID(stores, active->harness, active->session_id);
      if (subject) {
        subject->selectedBy = "active";
        return subject;
      }
    }
  }
  if (!candidates->empty()) {
    ho::Session newest = candidates->front();
    if (!newest.FromLog && ho::ReadsStore(newest.Harness)) {
      return StoreSubject(std::move(newest), "recent");
    }
    auto subject = LogSubject(stores.log_path, newest.Harness, newest.ID);
    if (!subject) return subject.error();
    subject->selectedBy = "recent";
    return subject;
  }
  return NoSessionError(stores, harness, dir);
}

Result<Subject> LogSubject(const std::string& log_path, const std::string& harness,
                           const std::string& id) {
  ho::LogSessionResult r = ho::LogSession(log_path, id, harness, true);
  if (r.error) return errors::Wrap(*r.error, "read runtime log {}", log_path);
  if (r.found && !r.ambiguous) {
    Subject s;
    s.session = std::move(r.session);
    s.fromLog = true;
    s.logEvents = std::move(r.events);
    s.logLines = std::move(r.lines);
    return s;
  }
  return errors::Errorf("{} session {} is not in the runtime log {}", harness, id, log_path);
}

}  // namespace wispen::share
