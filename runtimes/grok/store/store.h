// The Grok Build session stores, listing side: the pre-2.0 layout (one
// folder per session under ~/.grok/sessions/<workspace>, with JSON Lines
// logs and a summary.json) and the 2.x agent-host layout (~/.grok/agent-host
// with sessions/<name>/meta.json, usage.json and the agent transcripts under
// projects). Also the collector's cursor file, grok-sessions.json, and how
// much of both layouts it has collected. Every file access goes through the
// confined reads of internal/sessionfs; nothing here writes into the stores.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/grok/store/legacy_store.h"
#include "lib/errors/errors.h"

namespace wispen::groksession {

// meta.json of an agent-host session.
struct AgentHostMeta {
  std::string SessionID;
  std::string Origin;
  int64_t CreatedAtMS = 0;
  int64_t UpdatedAtMS = 0;
  std::string Title;
  bool IsArchived = false;
  std::vector<std::string> WorkspacePaths;
  std::string LatestRootBlobID;
};

// One listed agent-host session.
struct AgentHostRef {
  std::string ID;         // sessionId trimmed, else the folder name
  std::string Workspace;  // the first workspace path
  std::string SessionDir;
  std::string TranscriptPath;  // empty when none was found
  std::string ParentID;        // set for a subagent
  // updatedAtMs raised to the modification times of the transcript and of
  // usage.json in usageDir().
  int64_t ModTimeUnixMS = 0;
  AgentHostMeta Meta;

  // The folder whose usage.json counts: the parent's for a subagent.
  std::string usageDir() const;
};

// .grok/agent-host in the home, or relative without one.
std::string DefaultAgentHostDir();

class AgentHostStore {
 public:
  std::string Dir;

  // The folders of sessions/ with a readable meta.json, ordered by
  // modification time, equal times by id. A missing sessions folder lists as
  // empty; another failure to read it is returned unchanged.
  Result<std::vector<AgentHostRef>> List() const;
};

// A store on `dir`, or on DefaultAgentHostDir when it is blank.
AgentHostStore NewAgentHostStore(const std::string& dir);

// How far one pre-2.0 session has been collected; every key is left out
// when zero or empty.
struct Cursor {
  int64_t UpdatedAtMS = 0;
  int64_t Events = 0;
  int64_t ChatLine = 0;
  int64_t LifecycleLine = 0;
  int64_t UpdatesLine = 0;
  bool Started = false;
  int64_t ChatRewrites = 0;
  int64_t UpdatesRewrites = 0;
  std::string Conversation;  // "chat_history", "updates" or empty
  std::vector<std::string> UsageTurns;
  int64_t UsageUntilUS = 0;
};

// How far one agent-host session has been collected.
struct AgentHostCursor {
  int64_t UpdatedAtMS = 0;
  int64_t Events = 0;
  bool Started = false;
  int64_t TranscriptOrder = 0;
  int64_t TranscriptRewrites = 0;
  std::vector<std::string> UsageTurns;
};

// grok-sessions.json: version 1, the pre-2.0 cursors by session id and the
// agent-host cursors by session id.
struct State {
  int64_t Version = 0;
  std::optional<std::map<std::string, Cursor>> Sessions;
  std::optional<std::map<std::string, AgentHostCursor>> AgentHost;
};

// .wispen/endpoint/state/grok-sessions.json in the home, or
// wispen/endpoint/state/grok-sessions.json below the temporary folder.
std::string DefaultStatePath();
// grok-sessions.json in the system base's state folder.
std::string SystemStatePath();
// Empty path or missing file: a fresh state. Not JSON: "read Grok session
// collector state PATH: ...". Another version or no "sessions": fresh.
Result<State> LoadState(const std::string& path);
// Empty path: nothing. Otherwise stamps version 1 and replaces the file.
Status SaveState(const std::string& path, State& state);

// How many sessions of both layouts exist and how many are collected, read
// without the cursor file's lock. A listing error: 0 of 0 with the error. No
// session: 0 of 0 and the cursor file is not read. A cursor file that does
// not load: 0 of the total with the error. A pre-2.0 session is collected
// when its cursor's updated_at_ms is not older than the session and it has
// events; an agent-host session when its cursor's updated_at_ms is above 0
// and not older than the session.
struct ProgressResult {
  int64_t collected = 0;
  int64_t total = 0;
  std::optional<Error> error;
};
ProgressResult Progress(const std::string& sessions_dir, const std::string& agent_host_dir,
                        const std::string& state_path);

namespace detail {
// A URL path segment with its percent escapes decoded; nullopt for a broken
// escape.
std::optional<std::string> pathUnescape(std::string_view segment);
}  // namespace detail

}  // namespace wispen::groksession
