// The Prime Agent session store: JSON Lines files at any depth under two
// roots, the sessions folder and the session-artifacts folder of Prime
// Agent's agent directory (~/.prime/agent, or PRIME_AGENT_CODING_AGENT_DIR),
// the facts of each file's header line, and the reading of a file into
// numbered entries. Every access goes through the confined reads of
// internal/sessionfs; nothing here writes to Prime Agent's files. A file is
// streamed through one 64 KiB buffer, never held whole. Depends on
// sessionfs, lib/homepath, lib/json and lib/sys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionfs/lines.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::primesession {

// No more than this many bytes of one line (its line feed counted) are
// held; a longer line is streamed past and counted malformed.
inline constexpr int64_t kMaxLineBytes = 10485760;
inline constexpr size_t kReadBufferBytes = 65536;
// A root's walk stops once this many files were taken from it.
inline constexpr size_t kMaxFilesPerRoot = 15000;

// One JSON Lines file under a root.
struct SessionRef {
  // The header's "id" (trimmed) when it is a non-blank text, else the file's
  // base name without its extension.
  std::string ID;
  std::string Path;  // as the walk produced it; part of every event key
  std::string Kind;  // "session" or "artifact", after the root
  int64_t ModTimeMS = 0;
  int64_t SizeBytes = 0;
  std::optional<json::Value> Header;  // the parsed header object
};

// One parsed line.
struct Entry {
  int64_t Line = 0;  // 1-based, every complete line of the file counted
  json::Value Data;  // an object
};

// The counts of one read (Partial: the file ended in an unterminated line,
// left unread).
using ReadStats = sessionfs::JsonLineStats;

using EntrySink = std::function<bool(Entry&&)>;

// Prime Agent's agent directory: the home is resolved first ("resolve home
// directory: ..."); then PRIME_AGENT_CODING_AGENT_DIR, trimmed, with a
// leading tilde expanded against the home, when it is not blank; else
// <home>/.prime/agent ("home directory is empty" for a blank home).
Result<std::string> DefaultAgentDir();
// The agent directory joined with "sessions" and "session-artifacts".
Result<std::string> DefaultSessionsDir();
Result<std::string> DefaultArtifactsDir();

class Store {
 public:
  std::string SessionsDir;
  std::string ArtifactsDir;

  // Either root can be examined and is a folder.
  bool Exists() const;
  // The files of both roots: regular files (no links, pipes, sockets or
  // devices) whose extension is ".jsonl" in any case, at most 15,000 taken
  // per root in the walk's lexical order; sorted together by modification
  // time, then path. A missing root contributes nothing; entries the walk
  // cannot read are skipped; an error of the walk itself fails the listing.
  Result<std::vector<SessionRef>> List() const;
  // Every entry of the file from line 1, handed to `sink` as decoded.
  // Blank lines count but give nothing; lines that are not JSON objects and
  // over-long lines are counted malformed; an unterminated last line is
  // neither counted nor decoded and sets Partial. What is not a regular
  // file is refused after opening. `opened` (when set) is called once the
  // file is open and before the first entry.
  Status Scan(const SessionRef& ref, const EntrySink& sink, ReadStats* stats,
              const std::function<void()>& opened = nullptr) const;
  // The same read, collected.
  Result<std::vector<Entry>> Read(const SessionRef& ref, ReadStats* stats) const;
};

// A store on the given roots (used as given when not blank; a blank one is
// replaced by its default, whose error is returned).
Result<Store> NewStore(const std::string& sessions_dir, const std::string& artifacts_dir);

// A cursor key: the path made absolute and clean (unchanged when that
// cannot be done).
std::string StateKey(const std::string& path);

}  // namespace wispen::primesession
