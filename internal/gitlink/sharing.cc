// Moving the link notes between a repository and its remotes.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/gitlink/notes.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

namespace wispen::gitlink {

namespace {

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = sys::TrimSpace(text.substr(i, j - i));
    if (!line.empty()) out.emplace_back(line);
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsObjectID(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AllZeros(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; });
}

std::string TrackingRef(std::string_view remote) {
  return fmt::format("{}{}", kTrackingRefPrefix, remote);
}

// Deletes a temporary ref under a fresh context without deadline, so that
// it happens even when the caller's time ran out and is not counted.
void DropRef(const Repo& repo, const std::string& ref) {
  (void)repo.Git.Run(context::Context::Background(), std::nullopt, {"update-ref", "-d", ref});
}

errors::Result<std::string> mergeOnTx(const context::Context& ctx, std::string_view ours,
                                      std::string_view source_ref, const std::string& tmp,
                                      const Repo& repo) {
  auto started = repo.Git.Run(ctx, std::nullopt, {"update-ref", tmp, std::string(ours)});
  if (!started) return started.error();
  auto merged = repo.Git.Run(ctx, std::nullopt,
                             {"notes", "--ref=" + tmp, "merge", "--quiet",
                              "--strategy=cat_sort_uniq", std::string(source_ref)});
  if (!merged) {
    DropRef(repo, tmp);
    return merged.error();
  }
  auto value = resolveRef(ctx, repo.Git, tmp);
  DropRef(repo, tmp);
  return value;
}

}  // namespace

std::string FetchRefspec(std::string_view remote) {
  return fmt::format("+{}:{}", kNotesRef, TrackingRef(remote));
}

errors::Result<std::vector<std::string>> Remotes(const context::Context& ctx, const Repo& repo) {
  auto out = repo.Git.Run(ctx, std::nullopt, {"remote"});
  if (!out) return out.error();
  return NonEmptyLines(*out);
}

namespace detail {

bool isRemote(const context::Context& ctx, std::string_view name, const Repo& repo) {
  auto remotes = Remotes(ctx, repo);
  return remotes && std::find(remotes->begin(), remotes->end(), name) != remotes->end();
}

errors::Result<bool> hasFetchRefspec(const context::Context& ctx, std::string_view remote,
                                     const Repo& repo) {
  auto out =
      repo.Git.Run(ctx, std::nullopt,
                   {"config", "--local", "--get-all", fmt::format("remote.{}.fetch", remote)});
  if (!out) {
    if (IsGitError(out.error())) return false;
    return out.error();
  }
  const std::string want = FetchRefspec(remote);
  for (const std::string& line : NonEmptyLines(*out)) {
    if (line == want) return true;
  }
  return false;
}

errors::Result<bool> fetchInto(const context::Context& ctx, std::string_view target,
                               std::string_view target_ref, const Repo& repo) {
  auto out = repo.Git.Run(ctx, std::nullopt,
                          {"fetch", "--quiet", "--no-tags", "--no-write-fetch-head", "--refmap=",
                           std::string(target), fmt::format("+{}:{}", kNotesRef, target_ref)});
  if (out) return true;
  if (auto g = AsGitError(out.error())) {
    std::string lower = g->Message;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("couldn't find remote ref") != std::string::npos) return false;
  }
  return out.error();
}

errors::Result<bool> fetchAndMerge(const context::Context& ctx, std::string_view target, bool named,
                                   const Repo& repo) {
  std::string ref;
  if (named) {
    ref = TrackingRef(target);
  } else {
    auto token = txToken();
    if (!token) return token.error();
    ref = fmt::format("{}{}", kIncomingRefPrefix, *token);
  }
  struct Drop {
    const Repo& repo;
    const std::string& ref;
    bool on;
    ~Drop() {
      if (on) DropRef(repo, ref);
    }
  } drop{repo, ref, !named};
  auto found = fetchInto(ctx, target, ref, repo);
  if (!found) return found.error();
  if (!*found) return false;
  return MergeNotesFrom(ctx, ref, repo);
}

}  // namespace detail

errors::Result<std::vector<std::string>> ConfigureFetch(const context::Context& ctx,
                                                        const std::vector<std::string>& remotes,
                                                        const Repo& repo) {
  std::vector<std::string> changed;
  for (const std::string& remote : remotes) {
    auto has = detail::hasFetchRefspec(ctx, remote, repo);
    if (!has) return has.error();
    if (*has) continue;
    auto added = repo.Git.Run(ctx, std::nullopt,
                              {"config", "--local", "--add", fmt::format("remote.{}.fetch", remote),
                               FetchRefspec(remote)});
    if (!added) return added.error();
    changed.push_back(remote);
  }
  return changed;
}

errors::Result<std::vector<std::string>> UnconfigureFetch(const context::Context& ctx,
                                                          const Repo& repo) {
  std::vector<std::string> changed;
  auto remotes = Remotes(ctx, repo);
  if (!remotes) return remotes.error();
  for (const std::string& remote : *remotes) {
    auto has = detail::hasFetchRefspec(ctx, remote, repo);
    if (!has) return has.error();
    if (!*has) continue;
    auto removed =
        repo.Git.Run(ctx, std::nullopt,
                     {"config", "--local", "--unset-all", fmt::format("remote.{}.fetch", remote),
                      "^" + regex::QuoteMeta(FetchRefspec(remote)) + "$"});
    if (!removed) return removed.error();
    changed.push_back(remote);
  }
  return changed;
}

errors::Result<bool> MergeNotesFrom(const context::Context& ctx, std::string_view source_ref,
                                    const Repo& repo) {
  auto token = txToken();
  if (!token) return token.error();
  NotesTurn turn = takeNotesTurn(ctx, repo.Git);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto theirs = resolveRef(ctx, repo.Git, source_ref);
    if (!theirs) return theirs.error();
    if (theirs->empty()) return false;
    auto ours = resolveRef(ctx, repo.Git, kNotesRef);
    if (!ours) return ours.error();
    std::string next = *theirs;
    if (!ours->empty()) {
      if (*ours == *theirs) return false;
      auto merged = mergeOnTx(ctx, *ours, source_ref,
                              fmt::format("{}{}-m{}", kTxRefPrefix, *token, attempt), repo);
      if (!merged) return merged.error();
      if (*merged == *ours) return false;
      next = *merged;
    }
    auto swapped = repo.Git.Run(
        ctx, std::nullopt,
        {"update-ref", "-m", "wispen: merge shared links", std::string(kNotesRef), next, *ours});
    if (swapped) return true;
    auto moved = refMoved(ctx, repo.Git, *ours);
    if (!moved || !*moved) return swapped.error();
  }
  return errors::Wrap(ErrNotesRefMoved, "merge into {}", kNotesRef);
}

errors::Result<PushResult> PushNotes(const context::Context& ctx, std::string_view target,
                                     const Repo& repo) {
  PushResult done;
  return PushNotes(ctx, target, repo, done);
}

errors::Result<PushResult> PushNotes(const context::Context& ctx, std::string_view target,
                                     const Repo& repo, PushResult& done) {
  PushResult& result = done;
  result = PushResult{std::string(target), false, false};
  const bool named = detail::isRemote(ctx, target, repo);
  Error last = errors::New("push failed");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto merged = detail::fetchAndMerge(ctx, target, named, repo);
    if (!merged) return merged.error();
    result.Merged = result.Merged || *merged;
    auto exists = refExists(ctx, repo.Git, kNotesRef);
    if (!exists) return exists.error();
    if (!*exists) return result;
    auto pushed = repo.Git.Run(
        ctx, std::nullopt,
        {"push", "--quiet", "--no-verify", std::string(target), std::string(kPushRefspec)});
    if (!pushed) {
      if (Status st = ctx.Err(); !st) return st.error();
      last = pushed.error();
      continue;
    }
    if (named) {
      auto id = resolveRef(ctx, repo.Git, kNotesRef);
      if (id && !id->empty()) {
        (void)repo.Git.Run(ctx, std::nullopt, {"update-ref", TrackingRef(target), *id});
      }
    }
    result.Pushed = true;
    return result;
  }
  return last;
}

errors::Result<std::vector<std::string>> TrackingRefs(const context::Context& ctx, const Git& git) {
  auto out = git.Run(ctx, std::nullopt,
                     {"for-each-ref", "--format=%(refname)", std::string(kTrackingRefPrefix)});
  if (!out) return out.error();
  return NonEmptyLines(*out);
}

std::pair<bool, std::string> ShareSessionsConfig(const context::Context& ctx, const Repo& repo) {
  auto on = repo.Git.Run(ctx, std::nullopt,
                         {"config", "--local", "--type=bool", "--get", "wispen.shareSessions"});
  if (!on || sys::TrimSpace(*on) != "true") return {false, ""};
  auto vis =
      repo.Git.Run(ctx, std::nullopt, {"config", "--local", "--get", "wispen.shareVisibility"});
  return {true, vis ? std::string(sys::TrimSpace(*vis)) : std::string()};
}

Status SetShareSessions(const context::Context& ctx, bool on, std::string_view visibility,
                        const Repo& repo) {
  auto unset = [&](const char* key) -> Status {
    auto r = repo.Git.Run(ctx, std::nullopt, {"config", "--local", "--unset-all", key});
    if (!r && !IsGitError(r.error())) return r.error();
    return {};
  };
  if (!on) {
    if (Status st = unset("wispen.shareSessions"); !st) return st;
    return unset("wispen.shareVisibility");
  }
  auto set = repo.Git.Run(ctx, std::nullopt, {"config", "--local", "wispen.shareSessions", "true"});
  if (!set) return set.error();
  if (visibility.empty()) return unset("wispen.shareVisibility");
  auto vis = repo.Git.Run(ctx, std::nullopt,
                          {"config", "--local", "wispen.shareVisibility", std::string(visibility)});
  if (!vis) return vis.error();
  return {};
}

errors::Result<std::vector<std::string>> PushedCommits(const context::Context& ctx,
                                                       std::string_view target,
                                                       std::string_view input, int64_t limit,
                                                       const Repo& repo) {
  std::vector<std::string> so_far;
  return PushedCommits(ctx, target, input, limit, repo, so_far);
}

errors::Result<std::vector<std::string>> PushedCommits(const context::Context& ctx,
                                                       std::string_view target,
                                                       std::string_view input, int64_t limit,
                                                       const Repo& repo,
                                                       std::vector<std::string>& so_far) {
  const bool named = detail::isRemote(ctx, target, repo);
  if (limit <= 0) limit = 100;
  std::vector<std::string>& out = so_far;
  out.clear();
  size_t i = 0;
  while (i <= input.size()) {
    size_t j = input.find('\n', i);
    if (j == std::string_view::npos) j = input.size();
    auto f = Fields(input.substr(i, j - i));
    i = j + 1;
    if (f.size() != 4 || !IsObjectID(f[1]) || !IsObjectID(f[3]) || AllZeros(f[1])) continue;
    std::string exclusion;
    if (!AllZeros(f[3]) &&
        repo.Git.Run(ctx, std::nullopt, {"cat-file", "-e", std::string(f[3]) + "^{commit}"})) {
      exclusion = std::string(f[3]);
    } else if (named) {
      exclusion = fmt::format("--remotes={}", target);
    } else {
      continue;
    }
    auto listed = repo.Git.Run(
        ctx, std::nullopt,
        {"rev-list", fmt::format("--max-count={}", limit), std::string(f[1]), "--not", exclusion});
    if (!listed) return listed.error();
    for (std::string_view id : Fields(*listed)) {
      if (std::find(out.begin(), out.end(), id) != out.end()) continue;
      out.emplace_back(id);
      if (static_cast<int64_t>(out.size()) >= static_cast<int64_t>(limit)) return out;
    }
  }
  return out;
}

}  // namespace wispen::gitlink
