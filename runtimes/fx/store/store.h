// The fx session store: one folder per session under ~/.fx/sessions, each
// with a manifest (session.json) and an append-only event log
// (events.jsonl). This is the listing side: finding the sessions and reading
// and checking their manifests, and the collector's cursor file. Every file
// access goes through the confined reads of internal/sessionfs; nothing here
// writes into the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::fxsession {

inline constexpr std::string_view kHarness = "vercel_fx";
// A manifest larger than this is not read.
inline constexpr int64_t kMaxManifestBytes = 1048576;
// A session id is 1 to this many bytes.
inline constexpr size_t kMaxSessionIDBytes = 255;

// The session's preferred provider and model.
struct Preferences {
  std::string Provider;
  std::string Model;
  std::string Effort;
  std::optional<bool> FastMode;
};

// session.json; only schema version 3 is accepted.
struct Manifest {
  int64_t SchemaVersion = 0;
  std::string StorageFormat;
  std::string ID;
  std::string LogGeneration;  // the generation of the current events.jsonl
  int64_t CreatedAtMS = 0;
  int64_t UpdatedAtMS = 0;
  std::string OriginWorkspaceRoot;
  std::string WorkspaceRoot;
  std::string ConversationLang;
  int64_t HistoryLen = 0;
  int64_t TotalInputTokens = 0;
  int64_t TotalOutputTokens = 0;
  uint64_t LastEventSeq = 0;  // the highest committed frame sequence number
  int64_t EventLogBytes = 0;  // the committed length of events.jsonl
  std::optional<fxsession::Preferences> Preferences;
};

// One listed session.
struct SessionRef {
  std::string ID;  // the folder name
  std::string Dir;
  std::string EventsLog;  // Dir/events.jsonl
  // Absent when session.json is missing or fails any test of ReadManifest.
  std::optional<fxsession::Manifest> Manifest;
  int64_t ModTimeUnixMS = 0;  // of events.jsonl
  int64_t SizeBytes = 0;      // of events.jsonl
};

// ~/.fx/sessions. Errors: "resolve home directory: ..." when HOME is unset
// and "home directory is empty" when it is blank.
Result<std::string> DefaultSessionsDir();

// "invalid fx session id %q" unless the id is 1 to 255 bytes of ASCII
// letters, digits, ".", "_" and "-", and neither "." nor "..".
Status ValidateSessionID(std::string_view id);

// The manifest at `path`. Errors: the status or read error unchanged, "fx
// manifest PATH is N bytes, over the 1048576-byte limit", "fx manifest PATH:
// ..." (not JSON), "fx manifest PATH: unsupported schema version N" and "fx
// manifest PATH: negative event_log_bytes".
Result<Manifest> ReadManifest(const std::string& path);

class Store {
 public:
  std::string Dir;  // the sessions folder

  // Dir can be examined and is a folder.
  bool Exists() const;
  // Every session, oldest events.jsonl first (equal times by id): the
  // folders of Dir whose name is a valid session id and that hold an
  // events.jsonl that is not a folder; others are passed over. A missing
  // Dir lists as empty; another failure: "read fx sessions directory: ...".
  Result<std::vector<SessionRef>> List() const;
};

// A store on `dir` when it is not blank, else on DefaultSessionsDir.
Result<Store> NewStore(const std::string& dir);

}  // namespace wispen::fxsession
