// The Factory Droid session store: one JSON Lines transcript per session in a
// folder per project under the sessions folder (~/.factory/sessions), each
// with an optional <id>.settings.json beside it holding the model and the
// running token totals. Lists the sessions and streams one transcript as
// numbered records. Every access goes through the confined reads of
// internal/sessionfs; nothing here writes to Factory's files, and no
// transcript is ever held whole. Depends on sessionfs, lib/json and lib/sys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::factorysession {

// No more than this many bytes of a transcript line (its line feed counted)
// are held; a longer line is skipped and counted malformed.
inline constexpr int64_t kMaxLineBytes = 4194304;
// Settings files above this size are not read.
inline constexpr int64_t kMaxSettingsBytes = 1048576;
inline constexpr size_t kReadBufferBytes = 65536;

// Running token totals of a session's settings file.
struct TokenUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheCreationTokens = 0;
  int64_t cacheReadTokens = 0;
  int64_t thinkingTokens = 0;
  double factoryCredits = 0;
};

// The decoded <id>.settings.json.
struct Settings {
  std::string model;
  std::string providerLock;
  int64_t assistantActiveTimeMs = 0;
  std::optional<TokenUsage> tokenUsage;
  std::optional<TokenUsage> inclusiveTokenUsage;
  json::Value childInclusiveTokenUsageBySessionId;  // any object, kept generic
  json::Value Raw;                                  // the whole file, generic (not a key)
};

// One element of a message's content array.
struct Block {
  std::string type;
  std::string id;
  std::string text;
  std::string thinking;
  std::string name;
  json::Value input;    // undecoded
  json::Value content;  // undecoded
  std::string tool_use_id;
  bool is_error = false;
};

struct Message {
  std::string role;        // "user", "assistant", "tool" or other
  std::string visibility;  // "user_only", "llm_only" or other
  std::string model;
  json::Value content;  // a string or an array of blocks, undecoded
  std::string thinking;
};

struct AnchorMessage {
  std::string id;
};

// One transcript line. A member of the wrong JSON type fails the whole line.
struct Record {
  std::string type;
  std::string id;
  std::string timestamp;
  std::string title;
  std::string cwd;
  std::optional<Message> message;
  std::string summaryText;
  std::optional<int64_t> summaryTokens;  // absent and 0 told apart
  std::optional<AnchorMessage> anchorMessage;
  // Not JSON keys: the 1-based line number and the trimmed line.
  int64_t Line = 0;
  std::string Raw;
};

// One session found by List.
struct SessionRef {
  std::string ID;  // transcript name without ".jsonl"
  std::string ProjectDirName;
  std::string Path;
  std::string SettingsPath;  // set whether or not the file exists
  std::string CWD;           // the header's cwd, else decoded from the folder name
  std::string Title;
  std::string Model;                 // the settings' model
  std::optional<Settings> settings;  // none when absent or unreadable
  int64_t ModTimeUnixMS = 0;
  int64_t SettingsUnixMS = 0;  // 0 without settings
  int64_t SizeBytes = 0;
};

// The counts of one read of a transcript.
struct ReadStats {
  int64_t Lines = 0;  // complete lines consumed, blank and malformed ones included
  int64_t Malformed = 0;
  bool Partial = false;  // ended inside a line, or the read failed
};

// Gets each decoded record in line order; returns false to stop reading.
using RecordSink = std::function<bool(Record&&)>;

// <home>/.factory/sessions. Errors: "resolve home directory: ..." and "home
// directory is empty".
Result<std::string> DefaultSessionsDir();

class Store {
 public:
  std::string Dir;

  // The sessions folder can be examined and is a folder.
  bool Exists() const;
  // Every session: each real folder (a link is skipped) of the sessions
  // folder, each regular file in it named <id>.jsonl with a valid id (links,
  // FIFOs and other kinds are left out unopened), sorted by modification time
  // then id. A missing folder lists as empty; an unreadable one fails with
  // "read Factory sessions directory: ...". Unreadable project folders, bad
  // headers and bad settings files leave their part out silently.
  Result<std::vector<SessionRef>> List() const;
  // Streams the transcript from line 1: each decoded record goes to `sink`.
  // Blank lines count but give nothing; undecodable and over-long lines count
  // as malformed; an unfinished last line is neither counted nor decoded and
  // sets Partial. What is not a regular file is refused after opening (an
  // error alone, no counts). A read failure midway sets Partial and is
  // returned after the records before it.
  Status Scan(const SessionRef& ref, const RecordSink& sink, ReadStats* stats) const;
  // The same read, collected.
  Result<std::vector<Record>> Read(const SessionRef& ref, ReadStats* stats) const;
};

// A store on `dir` as given when it is not blank, else on DefaultSessionsDir.
Result<Store> NewStore(const std::string& dir);

// The transcript's first line when it is a "session_start" record; nullopt
// for a blank first line or any other type. The line is read within
// kMaxLineBytes (a longer one gives nullopt); an undecodable one is an error.
Result<std::optional<Record>> ReadHeader(const std::string& path);

// The settings file and its modification time in ms. A file over
// kMaxSettingsBytes fails with "Factory settings PATH is N bytes, over the
// 1048576-byte limit" unread; undecodable files fail with the decoder's error.
Result<std::pair<Settings, int64_t>> ReadSettings(const std::string& path);

namespace detail {
// Empty, ".", "..", longer than 255 bytes, or anything but ASCII letters,
// digits, "-" and "_": "invalid Factory session id \"ID\"".
Status ValidateSessionID(std::string_view id);
// "-home-ann-web-app" gives "/home/ann/web/app"; a name without a leading "-"
// comes back unchanged.
std::string DecodeProjectDirName(std::string_view name);
// Reads the lines of `fd` through one buffer, holding at most `max` bytes of
// a line (its line feed counted). `line` gets each complete line's number
// and text without "\n" and one "\r" (null for an over-long line) and
// returns false to stop. An unfinished last line sets Partial and is not
// counted.
Status ScanLines(int fd, int64_t max, const std::function<bool(int64_t, std::string*)>& line,
                 ReadStats* stats);
}  // namespace detail

}  // namespace wispen::factorysession
