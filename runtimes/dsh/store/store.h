// The DeepSeek Harness session store: the runtime's home, its per-session
// event logs at any depth under "sessions" (JSON Lines, plain or as a
// sequence of zstd frames), the header facts of each log, the reading of a
// log into numbered records, and the value readers every later step uses on
// the loosely shaped record data. Every file access goes through the confined
// reads of internal/sessionfs; nothing here writes to the runtime's files.
// A log is streamed through one bounded line reader, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionsync/fields.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::dshsession {

// No more than this many bytes of one line are held; a longer line is read
// to its end, discarded and counted malformed.
inline constexpr int64_t kMaxLineBytes = 8388608;
// Decompressed content of one log is at most this; also the decoder's window
// limit (2^28).
inline constexpr int64_t kMaxDecompressedBytes = 268435456;
// Plain reads and compressed input go through buffers of this size.
inline constexpr size_t kReadBufferBytes = 65536;
// A listing visits at most this many folders and files.
inline constexpr int64_t kMaxListFolders = 4000;
inline constexpr int64_t kMaxListFiles = 15000;

// The facts of a log's header records; every one empty when unknown.
struct SessionMeta {
  std::string ID;
  std::string CWD;
  std::string ParentSessionID;
  std::string Origin;  // "subagent" marks a sub-agent session
  std::string Title;
  std::string FirstPrompt;
  std::string Model;
};

// One listed session log.
struct SessionRef {
  // The header's id when it has one, else the name of the log's folder.
  std::string ID;
  std::string Path;  // the log file; the cursor key and part of every event key
  std::string Dir;   // the folder holding the log
  std::string DSHHome;
  int64_t ModTimeUnixMS = 0;
  int64_t SizeBytes = 0;  // as stored (compressed size for a compressed log)
  bool Compressed = false;
  std::optional<SessionMeta> Meta;
};

// One decoded line.
struct Record {
  int64_t Line = 0;  // 1-based line of the (decompressed) log
  std::string Kind;  // the "type" member as written
  int64_t TimeMS = 0;  // 0 when unknown
  json::Value Data;  // always an object
  std::string Raw;   // the line as read
  // The line carries a "surfaceOp" object: it feeds the mapper's context and
  // yields no event.
  bool SurfaceReplace = false;
};

// What one read saw.
struct ReadStats {
  int64_t Lines = 0;  // last complete line (blank, malformed and over-long ones count)
  int64_t Records = 0;
  int64_t MalformedLines = 0;
  bool PartialTail = false;   // ended in a line without a line feed (or a torn frame)
  bool PartialFrame = false;  // a compressed log ended in a frame that could not be decoded
  std::optional<Error> FirstError;  // the first line error met
};

// A compressed log whose content, window or frame would pass
// kMaxDecompressedBytes.
inline constexpr errors::Sentinel ErrSizeLimit{
    "DeepSeek session decompresses past the size limit (268435456 bytes)"};

// Called with each record of a streamed read; returning false stops it.
using RecordSink = std::function<bool(Record&&)>;
// Decides from a line's bytes whether it is decoded at all; a line it
// refuses is counted as read and skipped.
using LineFilter = std::function<bool(std::string_view)>;

// DSH_HOME trimmed when not blank, else ~/.dsh. Errors: "resolve home
// directory: ..." and "home directory is empty".
Result<std::string> DefaultDSHHome();

class Store {
 public:
  std::string DSHHome;
  std::string SessionsDir;

  // The sessions folder can be examined and is a folder.
  bool Exists() const;
  // Every session log, oldest first (equal times by path): the walk is depth
  // first in lexical order, at most 4,000 folders and 15,000 files; in one
  // folder a compressed log wins over a plain one, and among logs of one
  // kind the last met. Only regular files are taken (a link or FIFO named
  // like a log is passed over). A missing sessions folder lists as empty;
  // another failure: "read DeepSeek sessions directory: ...".
  Result<std::vector<SessionRef>> List() const;
  // Every record of the log from line 1 with the read's counts. Errors: a
  // file that cannot be opened or read (what is not a regular file is
  // refused after opening), "decode DeepSeek zstd frame: ..." for a damaged
  // frame before the last, and the size limit.
  Result<std::vector<Record>> Read(const SessionRef& ref, ReadStats* stats) const;
  // The same read, handing each record to `sink` as it is decoded; `filter`
  // (when set) picks the lines worth decoding.
  Status Scan(const SessionRef& ref, const RecordSink& sink, ReadStats* stats,
              const LineFilter& filter = nullptr) const;
};

// A store on `home` trimmed, or on DefaultDSHHome when that is blank.
Result<Store> NewStore(const std::string& home);

// The header facts of a log, read only as far as the id, folder, title and
// model are all known; nullopt when the read fails or yields none.
std::optional<SessionMeta> ReadMeta(const Store& store, const SessionRef& ref);

// The value readers shared by the mapper and the tool events. `obj` may be
// null or not an object, which reads as an empty object.
inline std::string textValue(const json::Value* v) {
  return sessionsync::ValueText(v, sessionsync::MemberText::kTrimmed);
}
inline std::string firstString(const json::Value* obj,
                               std::initializer_list<std::string_view> keys) {
  return sessionsync::FirstValueText(obj, keys, sessionsync::MemberText::kTrimmed);
}
inline std::string firstStringRaw(const json::Value* obj,
                                  std::initializer_list<std::string_view> keys) {
  return sessionsync::FirstRawValueText(obj, keys, sessionsync::MemberText::kTrimmed);
}
// (value, ok): ok for a number or decimal text at least 0.
std::pair<int64_t, bool> int64Value(const json::Value* v);
bool boolValue(const json::Value* v);
// The payload's "message" member when it is an object, else the payload.
const json::Value* messageObject(const json::Value* payload);
std::string userMessageText(const json::Value* payload);
bool userMessageFromPerson(const json::Value* payload);
std::string requestHeaderModel(const json::Value* payload);
// The member when it is an object; else null.
const json::Value* objectMember(const json::Value* obj, std::string_view key);

namespace detail {
// (compressed, matches) of a file name against
// ^session(?:\.v[0-9]+)?\.jsonl(?:\.zstd)?$.
std::pair<bool, bool> classifySessionFile(std::string_view name);
// One line (without its line ending) decoded. Errors: the JSON parser's,
// "dsh record type is empty", "decode dsh record data: ...", "decode dsh
// session header: ...".
Result<Record> decodeRecord(std::string_view line, int64_t number);
// Record time in Unix ms from a "time" or "createdAt" value; 0 when unusable.
int64_t timeMS(const json::Value* v);
}  // namespace detail

}  // namespace wispen::dshsession
