// The Codex session store: the Codex home, its JSON Lines rollout files under
// "sessions" with the thread names of session_index.jsonl, and the decoding
// of rollout lines into typed records. Every file access goes through the
// confined reads of internal/sessionfs; nothing here writes. Depends on the
// lib/ layers and sessionfs only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::codexsession {

// No more than this many bytes of one line (its line feed counted) are held;
// a longer line is read to its end, discarded and counted malformed.
inline constexpr int64_t kMaxLineBytes = 8 * 1024 * 1024;
// The reads of a rollout go through a buffer of this size.
inline constexpr size_t kReadBufferBytes = 64 * 1024;

// One row of session_index.jsonl.
struct IndexEntry {
  std::string id;
  std::string thread_name;
  std::string updated_at;
};
constexpr auto JsonFields(json::Tag<IndexEntry>) {
  return json::List{json::Field{"id", &IndexEntry::id},
                    json::Field{"thread_name", &IndexEntry::thread_name},
                    json::Field{"updated_at", &IndexEntry::updated_at}};
}

// One rollout file found by List.
struct SessionRef {
  std::string ID;
  std::string Path;  // the sessions folder joined with the relative path; the cursor key
  std::string CodexDir;
  int64_t ModTimeUnixMS = 0;
  int64_t SizeBytes = 0;
  std::string Workspace;  // "cwd" of the first record; empty when unknown
  std::optional<IndexEntry> Index;
};

// Six counts, each absent when zero.
struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_output_tokens = 0;
  int64_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};
constexpr auto JsonFields(json::Tag<TokenUsage>) {
  return json::List{
      json::Field{"input_tokens", &TokenUsage::input_tokens, json::kOmitEmpty},
      json::Field{"cached_input_tokens", &TokenUsage::cached_input_tokens, json::kOmitEmpty},
      json::Field{"cache_write_input_tokens", &TokenUsage::cache_write_input_tokens,
                  json::kOmitEmpty},
      json::Field{"output_tokens", &TokenUsage::output_tokens, json::kOmitEmpty},
      json::Field{"reasoning_output_tokens", &TokenUsage::reasoning_output_tokens,
                  json::kOmitEmpty},
      json::Field{"total_tokens", &TokenUsage::total_tokens, json::kOmitEmpty}};
}

struct SessionMeta {
  std::string session_id;
  std::string id;
  std::string timestamp;
  std::string cwd;
  std::string originator;
  std::string cli_version;
  std::string source;
  std::string thread_source;
  std::string model_provider;
  json::Value git;
  json::Value base_instructions;
};
constexpr auto JsonFields(json::Tag<SessionMeta>) {
  return json::List{json::Field{"session_id", &SessionMeta::session_id},
                    json::Field{"id", &SessionMeta::id},
                    json::Field{"timestamp", &SessionMeta::timestamp},
                    json::Field{"cwd", &SessionMeta::cwd},
                    json::Field{"originator", &SessionMeta::originator},
                    json::Field{"cli_version", &SessionMeta::cli_version},
                    json::Field{"source", &SessionMeta::source},
                    json::Field{"thread_source", &SessionMeta::thread_source},
                    json::Field{"model_provider", &SessionMeta::model_provider},
                    json::Field{"git", &SessionMeta::git},
                    json::Field{"base_instructions", &SessionMeta::base_instructions}};
}

struct TurnContext {
  std::string turn_id;
  std::string root_turn_id;
  std::string cwd;
  std::vector<std::string> workspace_roots;
  std::string model;
  std::string effort;
  std::string approval_policy;
  json::Value sandbox_policy;
};
constexpr auto JsonFields(json::Tag<TurnContext>) {
  return json::List{json::Field{"turn_id", &TurnContext::turn_id},
                    json::Field{"root_turn_id", &TurnContext::root_turn_id},
                    json::Field{"cwd", &TurnContext::cwd},
                    json::Field{"workspace_roots", &TurnContext::workspace_roots},
                    json::Field{"model", &TurnContext::model},
                    json::Field{"effort", &TurnContext::effort},
                    json::Field{"approval_policy", &TurnContext::approval_policy},
                    json::Field{"sandbox_policy", &TurnContext::sandbox_policy}};
}

// One item of the model conversation. `Arguments` is filled after decoding
// from the raw "arguments" value (see ArgumentsText).
struct ResponseItem {
  std::string type;
  std::string id;
  std::string role;
  json::Value content;
  std::string status;
  std::string call_id;
  std::string name;
  std::string namespace_;
  json::Value input;
  json::Value output;
  json::Value arguments;
  json::Value tools;
  json::Value internal_chat_message_metadata_passthrough;
  std::string Arguments;
};
constexpr auto JsonFields(json::Tag<ResponseItem>) {
  return json::List{json::Field{"type", &ResponseItem::type},
                    json::Field{"id", &ResponseItem::id},
                    json::Field{"role", &ResponseItem::role},
                    json::Field{"content", &ResponseItem::content},
                    json::Field{"status", &ResponseItem::status},
                    json::Field{"call_id", &ResponseItem::call_id},
                    json::Field{"name", &ResponseItem::name},
                    json::Field{"namespace", &ResponseItem::namespace_},
                    json::Field{"input", &ResponseItem::input},
                    json::Field{"output", &ResponseItem::output},
                    json::Field{"arguments", &ResponseItem::arguments},
                    json::Field{"tools", &ResponseItem::tools},
                    json::Field{"internal_chat_message_metadata_passthrough",
                                &ResponseItem::internal_chat_message_metadata_passthrough}};
}

struct TokenCountInfo {
  std::optional<TokenUsage> total_token_usage;
  std::optional<TokenUsage> last_token_usage;
  int64_t model_context_window = 0;
};
constexpr auto JsonFields(json::Tag<TokenCountInfo>) {
  return json::List{json::Field{"total_token_usage", &TokenCountInfo::total_token_usage},
                    json::Field{"last_token_usage", &TokenCountInfo::last_token_usage},
                    json::Field{"model_context_window", &TokenCountInfo::model_context_window}};
}

struct EventMessage {
  std::string type;
  std::string thread_id;
  std::string turn_id;
  int64_t started_at = 0;
  int64_t completed_at = 0;
  int64_t duration_ms = 0;
  int64_t time_to_first_token_ms = 0;
  std::string last_agent_message;
  std::optional<TokenCountInfo> info;
};
constexpr auto JsonFields(json::Tag<EventMessage>) {
  return json::List{json::Field{"type", &EventMessage::type},
                    json::Field{"thread_id", &EventMessage::thread_id},
                    json::Field{"turn_id", &EventMessage::turn_id},
                    json::Field{"started_at", &EventMessage::started_at},
                    json::Field{"completed_at", &EventMessage::completed_at},
                    json::Field{"duration_ms", &EventMessage::duration_ms},
                    json::Field{"time_to_first_token_ms", &EventMessage::time_to_first_token_ms},
                    json::Field{"last_agent_message", &EventMessage::last_agent_message},
                    json::Field{"info", &EventMessage::info}};
}

struct TokenUsageRecord {
  std::string thread_id;
  std::string turn_id;
  std::string session_id;
  std::string root_turn_id;
  std::string response_id;
  std::optional<TokenUsage> usage;
  std::optional<TokenUsage> turn_token_usage;
  std::optional<TokenUsage> thread_token_usage;
};
constexpr auto JsonFields(json::Tag<TokenUsageRecord>) {
  return json::List{json::Field{"thread_id", &TokenUsageRecord::thread_id},
                    json::Field{"turn_id", &TokenUsageRecord::turn_id},
                    json::Field{"session_id", &TokenUsageRecord::session_id},
                    json::Field{"root_turn_id", &TokenUsageRecord::root_turn_id},
                    json::Field{"response_id", &TokenUsageRecord::response_id},
                    json::Field{"usage", &TokenUsageRecord::usage},
                    json::Field{"turn_token_usage", &TokenUsageRecord::turn_token_usage},
                    json::Field{"thread_token_usage", &TokenUsageRecord::thread_token_usage}};
}

struct Compacted {
  std::vector<json::Value> replacement_history;
};
constexpr auto JsonFields(json::Tag<Compacted>) {
  return json::List{json::Field{"replacement_history", &Compacted::replacement_history}};
}

// One element of a tool search output's "tools".
struct SearchTool {
  std::string type;
  std::string name;
  std::string description;
  json::Value parameters;
  json::Value tools;
};
constexpr auto JsonFields(json::Tag<SearchTool>) {
  return json::List{json::Field{"type", &SearchTool::type}, json::Field{"name", &SearchTool::name},
                    json::Field{"description", &SearchTool::description},
                    json::Field{"parameters", &SearchTool::parameters},
                    json::Field{"tools", &SearchTool::tools}};
}

// A decoded line: the envelope and at most one payload record, the one its
// type names. A line of another type keeps its payload as a plain value in
// `Payload`; typed lines hand theirs to the record.
struct Entry {
  std::string Type;
  std::string Timestamp;
  json::Value Payload;
  std::optional<codexsession::SessionMeta> SessionMeta;
  std::optional<codexsession::TurnContext> TurnContext;
  std::optional<codexsession::ResponseItem> ResponseItem;
  std::optional<codexsession::EventMessage> EventMessage;
  std::optional<codexsession::TokenUsageRecord> TokenUsageRecord;
  std::optional<codexsession::Compacted> Compacted;
};

struct Record {
  int64_t Line = 0;  // 1-based physical line, blank and malformed lines counted
  codexsession::Entry Entry;
};

struct ReadStats {
  int64_t Lines = 0;      // complete lines consumed; the collection cursor
  int64_t Malformed = 0;  // too long or not decodable
  bool Partial = false;   // the file ended in a line without a line feed
};

// What Read gives back.
struct ReadResult {
  std::vector<Record> records;
  ReadStats stats;
  std::optional<Error> error;
};

// Decodes one line (without its line feed). Errors: "codex session entry:
// ..." for a line that is not an envelope, "codex session entry: missing
// type", and "codex TYPE: ..." for a payload of one of the six types that is
// missing or does not decode.
Result<Entry> DecodeEntry(std::string_view line);

// The text of a raw "arguments" value: a string's text, "" for null, the
// compact JSON text of anything else.
std::string ArgumentsText(const json::Value& arguments);
// The text of custom base instructions ({"text", "provenance": {"type":
// "custom"}}) when it is not empty.
std::optional<std::string> CustomBaseInstructions(const SessionMeta& meta);
// The elements of a raw tools list that decode, in order; none for anything
// but a list.
std::vector<SearchTool> SearchTools(const json::Value& tools);
// "content_item_kinds" of the item's metadata passthrough; none when absent
// or not decodable.
std::vector<std::string> ContentItemKinds(const ResponseItem& item);

// The Codex home of a user whose home directory is `home`: CODEX_HOME when
// set (checked to be a directory, resolved and made absolute), else
// home/.codex unchecked.
Result<std::string> HomeDir(const std::string& home);

struct InstallHome {
  std::string dir;
  bool set_aside = false;  // an outside launcher's CODEX_HOME was set aside
};
// The home installers edit: home/.codex when CODEX_HOME and ORCA_CODEX_HOME
// name the same folder (the launcher's rebuilt home), else HomeDir.
Result<InstallHome> InstallHomeDir(const std::string& home);
// The current user's Codex home.
Result<std::string> DefaultCodexDir();

// What one streamed read reports per record; returning false stops the read
// (the stats then cover the lines consumed so far).
using RecordSink = std::function<bool(Record&&)>;

class Store {
 public:
  std::string CodexDir;
  std::string SessionsDir;

  // The sessions folder exists and is a directory (links followed).
  bool Exists() const;
  // Every rollout, oldest first (ties by path). Never fails: unreadable
  // folders, entries, a missing index and bad index rows are skipped.
  Result<std::vector<SessionRef>> List() const;
  // Every record of the file from its first line, with the counts. An open
  // error comes back alone; a read error comes back with the records and
  // counts gathered before it.
  ReadResult Read(const SessionRef& ref) const;
};

// A store on `dir` (trimmed), or on DefaultCodexDir when that is blank.
Result<Store> NewStore(const std::string& dir);

// A rollout opened for streamed reading: at most the bytes it held when it
// was opened are read, so two passes over it see the same lines.
class Rollout {
 public:
  static Result<Rollout> Open(const std::string& path);
  // Hands every complete line to `line` (nullptr for a too-long line), with
  // its 1-based number; `line` returns false to stop. Fills the stats'
  // Lines and Partial; a read error is returned.
  Status ScanLines(const std::function<bool(int64_t, const std::string*)>& line,
                   ReadStats* stats) const;
  // Decodes every line into records (malformed lines counted) and hands
  // them to `sink`, in line order; the lines are decoded on
  // sessionsync::ReadJobs() threads.
  Status ScanRecords(const RecordSink& sink, ReadStats* stats) const;
  // Every non-empty "turn_id" of the file's token usage records.
  Result<std::vector<std::string>> UsageRecordTurns() const;
  int64_t size() const { return size_; }

  Rollout(Rollout&&) noexcept = default;
  Rollout& operator=(Rollout&&) noexcept = default;

 private:
  Rollout() = default;
  // ScanLines with each line decoded into a T by `decode`, on any of
  // sessionsync::ReadJobs() threads (see sessionsync::ScanDecodedLines).
  template <class T>
  Status ScanDecoded(const std::function<T(int64_t, std::string_view)>& decode,
                     const std::function<bool(int64_t, T*)>& line, ReadStats* stats) const;
  sys::Fd fd_;
  std::string path_;
  int64_t size_ = 0;
};

namespace detail {
// The session id a rollout's file name carries.
std::string IDFromFileName(const std::string& path);
// The id and workspace the first non-blank line of an open file names (a
// "session_meta" record); nullopt when it names none.
std::optional<std::pair<std::string, std::string>> ReadMetadata(int fd);
}  // namespace detail

}  // namespace wispen::codexsession
