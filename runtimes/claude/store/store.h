// The Claude Code transcript store: the JSON Lines transcripts under the
// configuration folder's "projects" folder, plus those the active-session
// registry names outside it, listed as session references and decoded line
// by line into records. Every file access goes through the confined reads of
// internal/sessionfs; registry-named files only through the owner-only open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/sessionfs/sessionfs.h"
#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"

namespace wispen::claudesession {

// One row of a project's sessions-index.json.
struct IndexEntry {
  std::string sessionId;
  std::string fullPath;
  int64_t fileMtime = 0;
  std::string firstPrompt;
  std::string summary;
  int64_t messageCount = 0;
  std::string created;
  std::string modified;
  std::string gitBranch;
  std::string projectPath;
  bool isSidechain = false;
};
constexpr auto JsonFields(json::Tag<IndexEntry>) {
  return json::List{json::Field{"sessionId", &IndexEntry::sessionId},
                    json::Field{"fullPath", &IndexEntry::fullPath},
                    json::Field{"fileMtime", &IndexEntry::fileMtime},
                    json::Field{"firstPrompt", &IndexEntry::firstPrompt},
                    json::Field{"summary", &IndexEntry::summary},
                    json::Field{"messageCount", &IndexEntry::messageCount},
                    json::Field{"created", &IndexEntry::created},
                    json::Field{"modified", &IndexEntry::modified},
                    json::Field{"gitBranch", &IndexEntry::gitBranch},
                    json::Field{"projectPath", &IndexEntry::projectPath},
                    json::Field{"isSidechain", &IndexEntry::isSidechain}};
}

struct SubagentMeta {
  std::string agentType;
  std::string description;
  std::string toolUseId;
};
constexpr auto JsonFields(json::Tag<SubagentMeta>) {
  return json::List{json::Field{"agentType", &SubagentMeta::agentType},
                    json::Field{"description", &SubagentMeta::description},
                    json::Field{"toolUseId", &SubagentMeta::toolUseId}};
}

// What the first lines of a transcript say.
struct Head {
  std::string CWD;
  std::string GitBranch;
  std::string FirstPrompt;
};

struct SessionRef {
  std::string ID;
  std::string Path;  // as found; the key of its cursor
  std::string ProjectDir;
  std::string ProjectPath;
  int64_t ModTimeUnixMS = 0;
  int64_t SizeBytes = 0;
  bool IsSidechain = false;
  std::string ParentSessionID;
  std::optional<SubagentMeta> Meta;
  std::optional<IndexEntry> Index;
  std::optional<claudesession::Head> Head;
  bool Recorded = false;  // from the active-session registry: opened owner-only
};

// One transcript line, keeping only these members.
struct Entry {
  std::string ParentUUID;
  bool IsSidechain = false;
  std::string PromptID;
  std::string Type;
  std::string Subtype;
  std::string UUID;
  std::string Timestamp;
  std::string UserType;
  std::string Entrypoint;
  std::string CWD;
  std::string SessionID;
  std::string Version;
  std::string GitBranch;
  bool IsMeta = false;
  std::string SourceToolUseID;
  json::Value Message;     // object or null
  json::Value Attachment;  // object or null
  std::string RequestID;
  std::string AttributionAgent;
  std::string AgentID;
};
constexpr auto JsonFields(json::Tag<Entry>) {
  return json::List{json::Field{"parentUuid", &Entry::ParentUUID},
                    json::Field{"isSidechain", &Entry::IsSidechain},
                    json::Field{"promptId", &Entry::PromptID},
                    json::Field{"type", &Entry::Type},
                    json::Field{"subtype", &Entry::Subtype},
                    json::Field{"uuid", &Entry::UUID},
                    json::Field{"timestamp", &Entry::Timestamp},
                    json::Field{"userType", &Entry::UserType},
                    json::Field{"entrypoint", &Entry::Entrypoint},
                    json::Field{"cwd", &Entry::CWD},
                    json::Field{"sessionId", &Entry::SessionID},
                    json::Field{"version", &Entry::Version},
                    json::Field{"gitBranch", &Entry::GitBranch},
                    json::Field{"isMeta", &Entry::IsMeta},
                    json::Field{"sourceToolUseID", &Entry::SourceToolUseID},
                    json::Field{"message", &Entry::Message},
                    json::Field{"attachment", &Entry::Attachment},
                    json::Field{"requestId", &Entry::RequestID},
                    json::Field{"attributionAgent", &Entry::AttributionAgent},
                    json::Field{"agentId", &Entry::AgentID}};
}

struct Record {
  int64_t Line = 0;
  claudesession::Entry Entry;
};

// Decodes one transcript line; fails when it is not one JSON object, a
// member has the wrong type, or "type" is empty.
Result<Entry> DecodeEntry(std::string_view line);

// What reading a transcript gives: the records in line order, the last
// complete line number (blank and malformed lines included), the malformed
// line count, whether the file ends in a line without a line feed, and a
// read error (returned with what was gathered before it).
struct ReadResult {
  std::vector<Record> records;
  int64_t last_line = 0;
  int64_t malformed = 0;
  bool partial = false;
  std::optional<Error> error;
};

inline constexpr int64_t kMaxLineBytes = 8 * 1024 * 1024;
inline constexpr int64_t kSmallFileBytes = 4 * 1024 * 1024;

using OpenFunc = std::function<Result<sessionfs::File>(const std::string&)>;

// What one walk over a transcript found: the last complete line number
// (blank and malformed lines included), the malformed line count, whether the
// file ends in a line without a line feed, and a read error.
struct WalkResult {
  int64_t last_line = 0;
  int64_t malformed = 0;
  bool partial = false;
  std::optional<Error> error;
};

struct PlanFacts;

// An open transcript that can be walked record by record more than once
// without holding its records: the first walk reads to the end of the file,
// every later walk reads exactly the same bytes again, so lines appended in
// between are left for the next pass. Holds at most one line (within the
// line cap) at a time.
class Transcript {
 public:
  // `each` gets every record in line order and returns false to stop early.
  WalkResult Walk(const std::function<bool(Record&)>& each);
  // The same walk with the lines decoded on `jobs` threads (1: on this one),
  // for a caller that picks the threads itself.
  WalkResult Walk(const std::function<bool(Record&)>& each, int jobs);
  // The same walk handing `each` the text of every line that is not blank,
  // for a caller with its own decoding: `each` returns nullopt for a line it
  // cannot decode (counted as malformed), else whether to go on.
  WalkResult WalkText(const std::function<std::optional<bool>(int64_t, std::string_view)>& each);
  // The walk that plans a transcript: `each` gets the planning facts of
  // every line that is not blank and decodes (detail::DecodePlanFacts), in
  // line order.
  WalkResult WalkPlan(const std::function<void(int64_t, const PlanFacts&)>& each);
  // The same walk with the lines decoded on `jobs` threads (1: on this one).
  WalkResult WalkPlan(const std::function<void(int64_t, const PlanFacts&)>& each, int jobs);

 private:
  // Walk and WalkPlan with the lines decoded on several threads (see
  // sessionsync::ReadJobs), chunk by chunk, and `each` called on this one
  // in line order: the same calls and the same result as the plain walks.
  template <class T, class Decode, class Each>
  WalkResult WalkChunked(int jobs, const Decode& decode, const Each& each);

  friend class Store;
  sessionfs::File file_;
  std::string path_;
  int64_t bytes_ = -1;  // bytes the first walk read; -1 before it
};

// Claude Code's configuration folder for `home`: CLAUDE_CONFIG_DIR trimmed
// when non-blank, else empty for a blank home, else .claude in the home.
std::string ConfigDir(const std::string& home);
Result<std::string> DefaultProjectsDir();

class Store {
 public:
  std::string ProjectsDir;
  std::string RecordPath;  // active-session registry; empty for an explicit folder

  // List joins the walk of the projects folder with the registry's recent
  // "claude_code" transcripts that lie outside it (extension ".jsonl", a
  // regular file the user owns; marked Recorded), sorted by modification
  // time, then path. A missing, unreadable or undecodable registry adds none.
  // A missing projects folder walks nothing; the registry is read all the
  // same. A walked transcript that is not a regular file (a device, FIFO,
  // socket, also through a link) is listed without reading its head, and
  // Open refuses it, so the pass reports it instead of reading it.

  bool Exists() const;
  Result<std::vector<SessionRef>> List() const;
  ReadResult Read(const SessionRef& ref) const;
  // Opens the transcript as Read does (owner-only for a recorded one).
  Result<Transcript> Open(const SessionRef& ref) const;
};

// Blank folder: the default store.
Result<Store> NewStore(const std::string& folder);

// Splits a file into lines with the line cap; `line` gets each complete line
// (or nullopt for a too-long one) with its number, and returns false to stop.
// Returns the partial tail (bytes after the last line feed, within the cap).
namespace detail {
struct LineScan {
  int64_t last_line = 0;
  bool partial = false;
  std::string tail;
  std::optional<Error> error;
};
LineScan ScanLines(int fd, int64_t max_line, int64_t max_total, int64_t max_lines,
                   const std::function<bool(int64_t, const std::string*)>& line,
                   int64_t* consumed = nullptr);
std::string ProjectPathFromDir(const std::string& project_dir);
// Folds one transcript line into `head`: what ReadHead does with each line.
void FoldHead(Head& head, std::string_view line);
// The same, always decoding the line: the reference FoldHead agrees with.
void FoldHeadByDecoding(Head& head, std::string_view line);
}  // namespace detail

Head ReadHeadWith(const OpenFunc& open, const std::string& path);
Head ReadHead(const std::string& path);

}  // namespace wispen::claudesession
