#include "internal/gitlink/attribution.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/gitlink/note.h"
#include "internal/gitlink/notes.h"
#include "lib/http/http.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::gitlink {

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

int64_t Nanos(nanoseconds d) { return d.count(); }

}  // namespace

std::pair<Stamp, Stamp> Window(nanoseconds min_lookback, nanoseconds max_lookback,
                               const Commit& commit) {
  if (min_lookback.count() <= 0) min_lookback = hours(2);
  if (max_lookback.count() <= 0) max_lookback = hours(24);
  const Stamp at = commit.CommitTime;
  Stamp earliest = at.Add(-Nanos(std::max(min_lookback, max_lookback)));
  Stamp start = earliest;
  if (!commit.ParentTime.IsZero() && commit.ParentTime > earliest) start = commit.ParentTime;
  Stamp latest_start = at.Add(-Nanos(min_lookback));
  if (start > latest_start) start = latest_start;
  return {start.UTC(), at.Add(Nanos(std::chrono::seconds(60))).UTC()};
}

std::vector<Candidate> rankCandidates(const Evidence& evidence,
                                      const std::vector<std::string>& changed,
                                      const std::set<std::string>& linked) {
  std::vector<Candidate> out;
  for (const auto& [key, ev] : evidence) {
    std::vector<std::string> files;
    for (const std::string& p : changed) {
      if (ev.Files.count(p)) files.push_back(p);
    }
    if (files.empty()) continue;
    std::sort(files.begin(), files.end());
    Candidate c;
    c.Link = Link{ev.Link.Harness, ev.Link.SessionID, ""};
    c.LastWriteAt = ev.LastWrite(files);
    c.Files = std::move(files);
    c.AlreadyLinked = linked.count(key) > 0;
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Files.size() != b.Files.size()) return a.Files.size() > b.Files.size();
    if (a.LastWriteAt != b.LastWriteAt) return a.LastWriteAt > b.LastWriteAt;
    return a.Link.Key() < b.Link.Key();
  });
  return out;
}

errors::Result<gitlink::Result> Attribute(const context::Context& ctx, const LinkOptions& options) {
  const Git& git = options.Repo.Git;
  auto commit = ResolveCommit(ctx, git, options.Rev);
  if (!commit) return commit.error();
  gitlink::Result result;
  auto [since, until] = Window(options.MinLookback, options.MaxLookback, *commit);
  result.Commit = std::move(*commit);
  result.RepoRoot = options.Repo.Root;
  result.Since = since;
  result.Until = until;
  result.DryRun = options.DryRun;
  auto changed = ChangedFiles(ctx, git, result.Commit);
  if (!changed) return changed.error();
  result.ChangedFiles = static_cast<int64_t>(changed->size());
  if (changed->empty()) return result;
  auto evidence = ReadEvidence(ctx, options.LogPath, since, until, options.Repo);
  if (!evidence) return evidence.error();
  auto note = readNote(ctx, kNotesRef, result.Commit.SHA, git);
  if (!note) return note.error();
  std::set<std::string> linked;
  for (const Link& l : ParseNote(*note)) linked.insert(l.Key());
  result.Candidates = rankCandidates(*evidence, *changed, linked);
  for (const Candidate& c : result.Candidates) {
    if (c.AlreadyLinked) continue;
    if (linked.size() + result.Added.size() >= kMaxNoteLinks) break;
    Link link = c.Link;
    if (options.ShareURL) {
      std::string url = options.ShareURL(link.Harness, link.SessionID, link.URL);
      if (ValidShareURL(url)) link.URL = std::move(url);
    }
    result.Added.push_back(std::move(link));
  }
  if (result.Added.empty() || options.DryRun) return result;
  auto updated = AddLinks(ctx, result.Commit.SHA, result.Added, git);
  if (!updated) return updated.error();
  result.NoteUpdated = *updated;
  return result;
}

std::pair<std::string, std::string> ResolveCommitContext(const context::Context& ctx,
                                                         const Repo& repo, const Commit& commit) {
  std::string branch;
  auto head = repo.Git.Run(ctx, std::nullopt, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (head && sys::TrimSpace(*head) == commit.SHA) {
    auto sym = repo.Git.Run(ctx, std::nullopt, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (sym) branch = std::string(sys::TrimSpace(*sym));
  }
  std::string remote = "origin";
  if (!branch.empty()) {
    auto configured =
        repo.Git.Run(ctx, std::nullopt, {"config", "--get", "branch." + branch + ".remote"});
    if (configured) {
      std::string name(sys::TrimSpace(*configured));
      if (!name.empty() && name != ".") remote = name;
    }
  }
  auto url = repo.Git.Run(ctx, std::nullopt, {"config", "--get", "remote." + remote + ".url"});
  return {branch, url ? SanitizeRemoteURL(*url) : std::string()};
}

std::string SanitizeRemoteURL(std::string_view raw) {
  std::string_view url = sys::TrimSpace(raw);
  if (url.empty()) return "";
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    size_t at = url.find('@');
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    if (at != std::string_view::npos && colon != std::string_view::npos && at < colon &&
        (slash == std::string_view::npos || colon < slash)) {
      return std::string(url.substr(at + 1));
    }
    return std::string(url);
  }
  if (auto u = http::ParseUrl(url)) {
    u->has_user_info = false;
    u->user.clear();
    u->has_password = false;
    u->password.clear();
    u->has_query = false;
    u->query.clear();
    u->has_fragment = false;
    u->fragment.clear();
    return u->String();
  }
  size_t at = url.rfind('@');
  if (at != std::string_view::npos && at > scheme + 3) {
    return std::string(url.substr(0, scheme + 3)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

std::vector<morvellanobserve::Event> LinkEvents(const std::string& branch,
                                                const std::string& remote_url,
                                                const std::string& agent_version,
                                                const gitlink::Result& result) {
  using morvellanobserve::Event;
  std::vector<Event> out;
  const std::string short_sha = result.Commit.SHA.substr(0, 12);
  for (const Link& link : result.Added) {
    int64_t matched = 0;
    for (const Candidate& c : result.Candidates) {
      if (c.Link.Key() == link.Key()) matched = static_cast<int64_t>(c.Files.size());
    }
    morvellanobserve::HarnessInfo harness;
    harness.name = link.Harness;
    Event e = morvellanobserve::NewEvent(
        "session.commit_linked", "session", "info", std::move(harness), agent_version,
        fmt::format("commit {} linked to this session: it wrote {} of the {} file(s) the commit "
                    "changes",
                    short_sha, matched, result.ChangedFiles),
        "", std::nullopt, "inferred");
    e.session = morvellanobserve::SessionInfo{link.SessionID, result.RepoRoot};
    e.repository = result.RepoRoot;
    e.branch = branch;
    morvellanobserve::VCSInfo vcs;
    morvellanobserve::VCSRefHeadInfo head;
    head.revision = result.Commit.SHA;
    if (!branch.empty()) {
      head.name = branch;
      head.type = "branch";
    }
    vcs.ref = morvellanobserve::VCSRefInfo{head};
    vcs.attribution =
        morvellanobserve::VCSAttributionInfo{"file_overlap", result.ChangedFiles, matched};
    if (!remote_url.empty()) {
      vcs.repository =
          morvellanobserve::VCSRepositoryInfo{morvellanobserve::VCSRepositoryURLInfo{remote_url}};
    }
    e.vcs = std::move(vcs);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace wispen::gitlink
