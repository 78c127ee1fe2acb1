// Warp's conversation databases: discovery of every channel's warp.sqlite
// (and the agent command line's tui/warp.sqlite beside it), the read-only
// listing of agent conversations with their queries, and the read of one
// conversation's task blobs through the decoder. Every file access goes
// through internal/sessionfs and every database is opened read-only through
// internal/sessionsqlite; queries are built from the columns the tables have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/warp/store/task.h"
#include "lib/errors/errors.h"

namespace wispen::warpsession {

// Task blobs longer than this are not decoded.
inline constexpr int64_t kMaxTaskBytes = 67108864;

// The JSON of agent_conversations.conversation_data; unknown keys ignored.
struct ConversationData {
  std::string ParentConversationID;
  std::string ParentAgentID;
  std::string AgentName;
  std::string OrchestrationHarnessType;
  std::string OrchestrationAvatarID;
  bool IsRemoteChild = false;
  std::string RunID;
};

// The JSON of agent_conversations.summary.
struct ConversationSummary {
  std::string Title;
  std::string InitialWorkingDirectory;
  bool IsUnlistedAutoCodeDiff = false;
};

// One row of ai_queries.
struct Query {
  TimePoint Time{};  // the zero time point when absent or unreadable
  std::string WorkingDirectory;  // trimmed
  std::string Model;             // trimmed
};

// One agent conversation.
struct SessionRef {
  std::string ID;  // trimmed, never empty
  std::string DBPath;
  // The later of the conversation's and its newest task's modification
  // time, in Unix ms; 0 when neither reads.
  int64_t ModTimeUnixMS = 0;
  int64_t Tasks = 0;
  ConversationData Data;
  ConversationSummary Summary;
  std::vector<Query> Queries;
  std::string WorkingDirectory;

  // The runtime Warp handed the conversation to (the first non-blank of the
  // orchestration harness type and avatar, lower-cased), empty for none or
  // for Warp's own "oz".
  std::string DelegatedHarness() const;
};

struct Conversation {
  SessionRef Ref;
  std::vector<Task> Tasks;
};

// Conversations and, when some failed, the failures (joined).
struct Listed {
  std::vector<SessionRef> refs;
  std::optional<Error> error;
};

struct ReadResult {
  Conversation conversation;
  int64_t malformed = 0;
  int64_t oversized = 0;
};

// One warp.sqlite.
class Store {
 public:
  std::string DBPath;

  // The path can be examined and is not a directory.
  bool Exists() const;
  // The conversations of this database. A missing file gives none and no
  // error; "open Warp database: ...", "read Warp conversations: ..." and
  // "read Warp queries: ..." otherwise. When only the queries fail, the
  // conversations come back with the error (without queries).
  Listed List() const;
  // The decoded tasks of one conversation, in row order; malformed and
  // oversized blobs are counted and left out. A missing file is an error.
  // `out` holds what was read also when an error comes back.
  Status Read(const SessionRef& ref, ReadResult& out) const;
};

using Stores = std::vector<Store>;

// Every warp.sqlite of this machine's Warp channel folders.
std::vector<std::string> DefaultDBPaths();
// One store per non-blank path (kept untrimmed, duplicates kept); none left:
// DefaultDBPaths().
Stores NewStores(const std::vector<std::string>& paths);
// The conversations of every store merged by id (a later copy replaces an
// earlier one only when strictly newer), oldest first, equal times by id. The
// failures of the stores ("PATH: ...") come back joined in `error`, beside
// every conversation found.
Listed List(const Stores& stores);

namespace detail {
// One place where channel folders may lie.
struct CandidateBase {
  std::string Dir;
  std::vector<std::string> Prefixes;
  std::string Sub;
};
// The bases for `os` ("windows", "darwin", anything else) from the home,
// LOCALAPPDATA and XDG_STATE_HOME.
std::vector<CandidateBase> candidateBases(std::string_view os, std::string_view home,
                                          std::string_view local_app_data,
                                          std::string_view xdg_state_home);
std::vector<std::string> findDatabases(const CandidateBase& base);
// SQLite time text ("2006-01-02 15:04:05.999", with "T", or RFC 3339 with a
// zone); times without a zone are UTC. The zero time point when none reads.
TimePoint parseSQLiteTime(std::string_view text);
}  // namespace detail

}  // namespace wispen::warpsession
