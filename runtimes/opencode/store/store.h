// The OpenCode and Kilo Code session store: finds a runtime's data folder and
// database, lists the sessions of its SQLite database and of its legacy JSON
// tree as trace references, and reads one session's rows into records. One
// store serves both runtimes; the harness name ("kilo_code" or anything
// else for OpenCode) picks the folder, the database name and the messages'
// word. It only reads: files through the confined readers of
// internal/sessionfs, the database read-only through internal/sessionsqlite,
// opened anew and closed by every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtimes/opencode/store/opencodesession.h"
#include "runtimes/opencode/store/records.h"
#include "lib/errors/errors.h"

namespace wispen::opencodesession {

// Where a session was found: "sqlite" or "legacy".
using SourceKind = std::string;
inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kLegacy = "legacy";

// One session.
struct TraceRef {
  std::string ID;
  SourceKind Kind;
  // The database file ("sqlite") or the session's JSON file ("legacy").
  std::string SourcePath;
  std::string Title;
  std::string Preview;
  std::string Directory;
  int64_t UpdatedAtUnixMS = 0;
  int64_t CreatedAtUnixMS = 0;
  int64_t SizeBytes = 0;
  std::string RelatedTo;
  std::string RelationshipType;  // "subagent" when RelatedTo is set
};

struct Store {
  std::string DataDir;
  std::string SQLitePath;
  std::string LegacyStorageDir;

  // SQLitePath is a regular file or LegacyStorageDir a directory.
  bool Exists() const;
  // Every session of both layouts (a database session wins over a legacy
  // one of the same id), by update time then id. The list comes back with
  // the error when a layout failed (the two errors joined).
  std::pair<std::vector<TraceRef>, std::optional<Error>> List() const;
  // The records of one session, numbered from 1. A kind other than "sqlite"
  // and "legacy": "unknown WORD source kind \"KIND\"".
  Result<std::vector<Record>> Read(const TraceRef& ref) const;

  // "opencode" or "kilo": the word the messages name the runtime by.
  std::string Word() const;
  const std::string& harness() const { return harness_; }

 private:
  friend Result<Store> NewStoreForHarness(const std::string& path, const std::string& harness);
  std::pair<std::vector<TraceRef>, std::optional<Error>> listSQLite() const;
  std::pair<std::vector<TraceRef>, std::optional<Error>> listLegacy() const;
  Result<std::vector<Record>> readSQLite(const TraceRef& ref) const;
  Result<std::vector<Record>> readLegacy(const TraceRef& ref) const;
  std::string harness_ = "opencode";
};

// True for exactly "kilo_code".
bool IsKilo(std::string_view harness);

// A blank path takes the harness's default data folder and database (and
// fails with "WORD data directory is empty" when there is none); a path
// ending in ".db" names the database, any other the data folder. An empty
// harness is "opencode".
Result<Store> NewStoreForHarness(const std::string& path, const std::string& harness);

// The default data folder of the harness: XDG_DATA_HOME/NAME, else
// <home>/.local/share/NAME (NAME "kilo" or "opencode"); empty without either.
std::string DefaultDataDirFor(const std::string& harness);

namespace detail {
// The database of a data folder by the runtime's environment (OPENCODE_DB;
// KILO_DB, KILO_DISABLE_CHANNEL_DB and the one channel database).
std::string defaultDBPathFor(const std::string& data_dir, const std::string& harness);
bool kiloChannelDBDisabled();
// <dir>/<name> for the one entry of `dir` matching the shell pattern; empty
// when none or several match.
std::string singleChannelDB(const std::string& dir, const char* pattern);
// Names by their first number, then in byte order.
bool naturalLess(std::string_view a, std::string_view b);
int64_t firstNumber(std::string_view s);
// Lexical cleaning of a slash path ("." for an empty one).
std::string cleanPath(std::string_view path);
}  // namespace detail

}  // namespace wispen::opencodesession
