// The Hermes Agent state database (state.db): read-only, adapted to the
// schema it finds. Optional columns that an older database lacks read as
// empty texts and zeros; only fixed column names ever enter a query, and the
// session id and message id are bound as parameters.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::hermessession {

// One row of `sessions`. Times are milliseconds since the Unix epoch, 0 when
// unknown; the token and cost figures are running session totals.
struct Session {
  std::string ID;
  std::string Source;
  std::string Model;
  std::string CWD;
  std::string Title;
  std::string ParentSessionID;
  int64_t StartedAtMS = 0;
  int64_t EndedAtMS = 0;
  int64_t LastMessageAtMS = 0;  // latest active message
  std::string EndReason;
  int64_t MessageCount = 0;
  int64_t ToolCallCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t ReasoningTokens = 0;
  double EstimatedCostUSD = 0;
  double ActualCostUSD = 0;
  std::string CostStatus;
  std::string CostSource;
};

// One row of `messages`.
struct Message {
  int64_t ID = 0;  // grows with every new message
  std::string SessionID;
  std::string Role;
  std::string Content;
  std::string ToolCallID;  // on a tool message: the call it answers
  std::string ToolCalls;   // on an assistant message: JSON array of calls
  std::string ToolName;
  int64_t TimestampMS = 0;
  int64_t TokenCount = 0;
  std::string FinishReason;
  std::string Reasoning;
  std::string ReasoningContent;
  std::string ReasoningDetails;
  std::string PlatformMessageID;
  bool Observed = false;
  bool Active = true;
};

// Facts of a session that session hand-over shows.
struct SessionDetail {
  std::string Branch;        // git_branch, trimmed
  std::string DelegateFrom;  // model_config's "_delegate_from", trimmed
  std::string FirstPrompt;   // the first active non-blank user message, trimmed
  int64_t LastMessageAtMS = 0;
};

// One open database. Movable; closed on destruction.
class Store {
 public:
  Store() = default;

  // The path as given to OpenStore; its folder is the Hermes home.
  const std::string& path() const { return path_; }

  // Every session not archived (NULL counts as not archived), by start time
  // then id. A NULL id or source, or a value that is not a number where one
  // is read, fails the whole listing.
  Result<std::vector<Session>> ListSessions();
  // The session's active messages (NULL counts as active) with an id above
  // `after_id`, in id order.
  Result<std::vector<Message>> ReadMessages(const std::string& session_id, int64_t after_id);
  // Details of every session not archived, by session id.
  Result<std::map<std::string, SessionDetail>> SessionDetails();
  // The largest id among the session's active messages; 0 for none.
  Result<int64_t> LastMessageID(const std::string& session_id);
  Status Close();

 private:
  friend Result<Store> OpenStore(const std::string& path);
  std::string path_;
  sqlite::Database db_;
  std::set<std::string> session_cols_;
  std::set<std::string> message_cols_;
};

// Opens the database read-only with the single pragma busy_timeout(1000),
// checks the connection and reads the column sets of `sessions` and
// `messages` (a missing table gives an empty set; the first query on it then
// fails). Errors come back unchanged; the connection is closed on failure.
Result<Store> OpenStore(const std::string& path);

// Seconds since the epoch (any real) as milliseconds, truncated; a value not
// above 0 gives 0.
int64_t SecondsToMS(double seconds);

namespace detail {
// The wanted names in order, each one the set lacks replaced by NULL, joined
// with ", ".
std::string columns(const std::set<std::string>& have, const std::vector<std::string>& want);
}  // namespace detail

}  // namespace wispen::hermessession
