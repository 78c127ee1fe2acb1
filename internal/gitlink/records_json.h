// The JSON form of the commit-linking records; include only where one is
// encoded or decoded. A candidate's link members stand inline beside its own,
// and a result's empty lists are written as null, so both go through a view.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/gitlink/records.h"
#include "lib/json/mapping.h"

namespace wispen::gitlink {

template <std::same_as<Commit> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"sha", &T::SHA},
                    json::Field{"parents", &T::Parents, json::kOmitEmpty},
                    json::Field{"commit_time", &T::CommitTime}, json::Field{"subject", &T::Subject},
                    json::Field{"parent_time", &T::ParentTime}};
}

template <std::same_as<Link> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"harness", &T::Harness}, json::Field{"session_id", &T::SessionID},
                    json::Field{"url", &T::URL, json::kOmitEmpty}};
}

template <std::same_as<LinkedCommit> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"sha", &T::SHA}, json::Field{"commit_time", &T::CommitTime},
                    json::Field{"subject", &T::Subject}, json::Field{"links", &T::Links}};
}

template <std::same_as<PushResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"remote", &T::Remote}, json::Field{"merged", &T::Merged},
                    json::Field{"pushed", &T::Pushed}};
}

// A candidate as written: the link's members first.
struct CandidateView {
  std::string Harness, SessionID, URL;
  std::vector<std::string> Files;
  Stamp LastWriteAt;
  bool AlreadyLinked = false;
};

template <std::same_as<CandidateView> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"harness", &T::Harness},
                    json::Field{"session_id", &T::SessionID},
                    json::Field{"url", &T::URL, json::kOmitEmpty},
                    json::Field{"files", &T::Files},
                    json::Field{"last_write_at", &T::LastWriteAt},
                    json::Field{"already_linked", &T::AlreadyLinked, json::kOmitEmpty}};
}

// A result as written: absent lists are null.
struct ResultView {
  gitlink::Commit Commit;
  std::string RepoRoot;
  Stamp Since, Until;
  int64_t ChangedFiles = 0;
  std::optional<std::vector<CandidateView>> Candidates;
  std::optional<std::vector<Link>> Added;
  bool NoteUpdated = false;
  bool DryRun = false;
};

template <std::same_as<ResultView> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"commit", &T::Commit},
                    json::Field{"repo_root", &T::RepoRoot},
                    json::Field{"since", &T::Since},
                    json::Field{"until", &T::Until},
                    json::Field{"changed_files", &T::ChangedFiles},
                    json::Field{"candidates", &T::Candidates},
                    json::Field{"added", &T::Added},
                    json::Field{"note_updated", &T::NoteUpdated},
                    json::Field{"dry_run", &T::DryRun, json::kOmitEmpty}};
}

inline ResultView ViewOf(const Result& r) {
  ResultView v{r.Commit, r.RepoRoot, r.Since,       r.Until, r.ChangedFiles,
               {},       {},         r.NoteUpdated, r.DryRun};
  if (!r.Candidates.empty()) {
    v.Candidates.emplace();
    for (const Candidate& c : r.Candidates) {
      v.Candidates->push_back(
          {c.Link.Harness, c.Link.SessionID, c.Link.URL, c.Files, c.LastWriteAt, c.AlreadyLinked});
    }
  }
  if (!r.Added.empty()) v.Added = r.Added;
  return v;
}

}  // namespace wispen::gitlink
