// The hook handler's session state per platform ("state.json" in the
// platform folder): which sessions already had their prompt or a reply
// recorded, and when each was first seen, so handlers record nothing twice
// and forget sessions that ended long ago. Serialised by an in-process mutex
// and, best effort, a whole-file lock beside the file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::hookhandler::state {

// One session's markers; empty texts and a false flag are left out.
struct SessionData {
  bool prompt_emitted = false;
  std::string prompt_emitted_at;
  std::string last_reply_id;
  std::string last_reply_at;
  std::string created_at;
};

using StateMap = std::map<std::string, SessionData>;

// The state of one session of one platform.
class SessionState {
 public:
  SessionState(std::string session_id, std::string platform);

  const std::string& session_id() const { return session_id_; }
  const std::string& path() const { return path_; }

  // Records the session (created now) when it is not in the file yet.
  Status Register();
  bool HasPromptEmitted();
  Status SetPromptEmitted();
  // Sets the prompt marker only when it is not set; whether it changed.
  Result<bool> MarkPromptEmittedIfNeeded();
  // Stores the reply id and its time unless it equals the stored one.
  Result<bool> MarkReplyRecorded(std::string_view reply_id);

 private:
  std::string session_id_;
  std::string path_;
  std::string platform_;
};

SessionState NewSessionState(std::string_view session_id, std::string_view platform);

// Removes sessions without a marker younger than 14 days that were created
// more than 2 hours ago (or whose creation time does not parse), with their
// session logs; the number removed. A missing or undecodable file removes
// nothing.
Result<int> CleanupStaleForPlatform(std::string_view platform);

// The file's sessions; a missing or undecodable file is empty.
StateMap LoadStateFile(const std::string& path);
// Writes the map atomically (two-space indent, mode 0644).
Status SaveStateFile(const std::string& path, const StateMap& sessions);

}  // namespace wispen::hookhandler::state
