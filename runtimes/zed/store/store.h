// The read-only view of the Zed editor's agent thread database
// (threads/threads.db in Zed's data directory): where it lives, which threads
// it holds, and one thread's blob (plain or zstd-compressed JSON) decoded into
// typed messages, model and token usage, with the hash of each message's exact
// bytes on which the collector's cursor rests. Never writes to the database;
// the SQLite and zstd headers stay inside the .cc files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::zedsession {

// Decompressed thread text above this many bytes is refused.
inline constexpr int64_t kMaxThreadBytes = 67108864;

// One row of the `threads` table. A NULL column reads as empty text.
struct SessionRef {
  std::string ID;                // as stored, untrimmed
  std::string Title;             // summary, trimmed
  std::string WorkingDirectory;  // the thread's primary folder
  std::string ParentID;          // trimmed; set for a subagent thread
  std::string CreatedAt;         // trimmed
  std::string UpdatedAt;         // trimmed
  // UpdatedAt as RFC 3339 in Unix milliseconds; 0 when it does not read.
  int64_t ModTimeUnixMS = 0;
};

// What a mention in a user message points at. `URI` is the decoded `uri`
// member (absent: nullopt); `URIText` its exact source text, kept only when
// the reference falls back to it (an object without a usable member, an
// array, a number or a flag).
struct Mention {
  std::optional<json::Value> URI;
  std::string URIText;
  std::string Content;
  // The string a string `uri` holds (also empty; null gives empty), the first
  // non-blank of the object members uri, path, abs_path, url (trimmed), else
  // the source text of `uri` trimmed; an absent `uri` gives empty text.
  std::string Reference() const;
};

struct UserContent {
  std::string Text;
  std::optional<zedsession::Mention> Mention;
};

struct UserMessage {
  std::string ID;
  std::vector<UserContent> Content;
};

struct ToolUse {
  std::string ID;
  std::string Name;
  std::string RawInput;
  std::optional<json::Value> Input;  // absent: nullopt
  // The decoded arguments: a {type, value} wrapper's value, else the input
  // itself (unless it is a wrapper whose type is not a text), else raw_input
  // when it decodes; nullopt for none (also for a null input).
  std::optional<json::Value> Arguments() const;
};

struct ToolResult {
  std::string ToolUseID;
  std::string ToolName;
  bool IsError = false;
  std::vector<json::Value> Content;  // empty or null: none; an array: its elements; else one
  std::optional<json::Value> Output;  // read and not used
  // The non-empty texts of the parts (a string, or an object's "Text", else
  // "text" string member) joined with "\n".
  std::string ResultText() const;
};

struct AgentContent {
  std::string Kind;  // "Text", "Thinking", "ToolUse" or another member name
  std::string Text;
  std::string Thinking;
  std::optional<zedsession::ToolUse> ToolUse;
};

struct AgentMessage {
  std::vector<AgentContent> Content;
  std::map<std::string, ToolResult> ToolResults;
};

// One element of the thread's `messages`; an element that does not decode is
// an empty message (no kind) that still holds its place.
struct Message {
  std::string Kind;
  std::optional<UserMessage> User;
  std::optional<AgentMessage> Agent;
};

struct Model {
  std::string Provider;
  std::string Model;
  // Model when not empty, else Provider.
  const std::string& Name() const { return Model.empty() ? Provider : Model; }
};

struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  // Field by field this count minus the previous one, 0 where that is larger.
  TokenUsage minus(const TokenUsage& previous) const;
  // All four counts are 0.
  bool empty() const;
  bool operator==(const TokenUsage&) const = default;
};

// One decoded thread: the row it was read for and the blob's content.
struct Thread : SessionRef {
  std::string Version;  // untrimmed
  std::string JSONTitle;  // the JSON title, trimmed
  std::vector<Message> Messages;
  std::vector<std::string> MessageHashes;  // parallel to Messages
  zedsession::Model Model;
  std::map<std::string, TokenUsage> RequestTokenUsage;
  TokenUsage CumulativeTokenUsage;
  // A legacy thread format ("", "0.1.0" or "0.2.0" after trimming): the
  // collector skips such threads. A thread read for a vanished row has no
  // version and so counts as legacy too.
  bool isLegacy() const;
};

// The first 16 bytes of the SHA-256 of a message's exact source bytes, as 32
// lower-case hexadecimal digits.
std::string messageHash(std::string_view raw);

// Zed's data directory: $XDG_DATA_HOME/zed when set and not blank, else
// ~/.local/share/zed (Windows builds: %LOCALAPPDATA%\Zed, else
// ~\AppData\Local\Zed, else the relative path Zed).
std::string DefaultDataDir();

class Store {
 public:
  std::string DataDir;
  std::string DBPath;  // DataDir/threads/threads.db

  // DBPath can be examined and is not a directory.
  bool Exists() const;
  // Every thread row, oldest first (equal times by id). An absent database or
  // a table without an `id` column gives an empty list. A row whose id is
  // blank text is left out; one whose id is NULL or not text is left out too
  // and, when `bad_rows` is given, described there ("read Zed thread store:
  // row N: ...") so the pass counts it as a failed thread instead of losing
  // every other thread. Errors: "open Zed thread store: ..." and "read Zed
  // thread store: ..." (a table without `summary` or `updated_at` fails the
  // query).
  Result<std::vector<SessionRef>> List(std::vector<Error>* bad_rows = nullptr) const;
  // The thread stored under ref.ID, decoded; the ref's fields are copied
  // whatever happens. A missing store or row gives the ref-only thread.
  // Errors: "read Zed thread ID: ..." (query, data type, zstd, size cap) and
  // "decode Zed thread ID: ..." (the JSON).
  Result<Thread> Read(const SessionRef& ref) const;
};

// A blank directory takes DefaultDataDir(); otherwise it is used unchanged.
// Nothing is opened.
Store NewStore(const std::string& data_dir);

namespace detail {
// The Windows rule for the data directory, from LOCALAPPDATA and the home.
std::string WindowsDataDir(std::string_view local_app_data, std::string_view home);
// The Linux rule, from XDG_DATA_HOME and the home.
std::string LinuxDataDir(std::string_view xdg_data_home, std::string_view home);
// The thread's primary folder from folder_paths and folder_paths_order.
std::string primaryFolder(std::string_view folder_paths, std::string_view order);
// RFC 3339 text in Unix milliseconds; 0 when it does not read.
int64_t parseTimeMS(std::string_view text);
// The blob's bytes by its data type: zstd (also empty) decompressed with the
// size cap, json as is. Errors: `unknown thread data type "X"`, "thread
// exceeds the 67108864 byte decompression limit", the zstd stream's own.
Result<std::string> decodeBlob(std::string_view data_type, std::string_view data,
                               int64_t limit = kMaxThreadBytes);
// Decodes thread JSON into `thread` (its ref fields are left alone).
Status decodeThread(std::string_view text, Thread& thread);
// One `messages` element, trimmed of white space; an empty message when it
// does not decode.
Message decodeMessage(std::string_view raw);
Model decodeModel(const json::Value& v);
}  // namespace detail

}  // namespace wispen::zedsession
