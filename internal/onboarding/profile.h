// The per-user onboarding profile, ~/.wispen/profile.json: whether first-run
// onboarding happened and what was chosen, a sign-up record waiting to be
// sent again, the declined trace-history offer, and the install id that two
// processes settle on without a lock. Depends on lib/json, lib/sys and
// lib/crypto.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/onboarding/signup.h"
#include "lib/errors/errors.h"

namespace wispen::onboarding {

// What onboarding recorded; every member is left out of the file when empty.
struct Onboarding {
  std::string completed_at;  // RFC 3339 local time; its presence marks onboarding done
  std::string outcome;       // submitted, rejected, pending, authenticated, skipped
  std::string email;
  std::string usage;
  std::string wispen_version;
  std::string destination;   // morvellan, local, own_infra
  std::string privacy_mode;  // standard, metadata_only
  std::string cloud_mcp;     // installed, declined
  std::string agent_skills;  // installed, declined
};

struct History {
  std::string declined_at;
};

struct Profile {
  int64_t schema_version = 0;
  std::string install_id;
  Onboarding onboarding;
  std::optional<Submission> pending_submission;
  std::optional<History> history;

  // True when the trace-history offer was declined.
  bool HistoryDeclined() const { return history && !history->declined_at.empty(); }
  // True when onboarding finished.
  bool Prompted() const { return !onboarding.completed_at.empty(); }
};

// The fixed error of a profile whose install id cannot be read.
inline constexpr errors::Sentinel ErrProfileUnreadable{"profile.json is unreadable"};

// $HOME/.wispen/profile.json; "./.wispen/profile.json" when HOME is unset or
// blank.
std::filesystem::path Path();

// The profile at Path(); a missing, unreadable or malformed file gives the
// empty profile (schema version 0, no install id). Never fails.
Profile Load();

// Writes `p` whole through a temporary file renamed over the target (mode
// 0600, directory made 0755 with parents when missing). A schema version of
// 0 is written as 1 and an empty install id is filled with a new one, in the
// file only.
Status Save(Profile p);

// The stored install id. With no file: a new id, which with `create` is also
// written to a new file created only if none exists (so of several processes
// the first wins and the others return its id). A file that cannot be read
// gives "profile.json is unreadable: <cause>"; one without an id or with
// malformed text "profile.json is unreadable". An existing file is never
// overwritten.
Result<std::string> StoredInstallID(bool create);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> NewInstallID();

// `p`'s install id, made with NewInstallID and stored in `p` when empty. Does
// not save.
Result<std::string> EnsureInstallID(Profile& p);

}  // namespace wispen::onboarding
