// The engine's own steps behind mcpconnect.h: configuration files as read,
// backed up, replaced and removed; the manifest's load, look-ups and save;
// the document operations that planning, applying and disconnecting share;
// and the inspection of one runtime's MCP configuration. For the package and
// its tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpconnect/records.h"
#include "internal/mcpconnect/targets.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::mcpconnect::detail {

// A write abandoned because the file changed since it was read.
inline constexpr errors::Sentinel ErrChanged{"the file changed while it was being edited"};

// One configuration file as read. `real` is the path with links resolved
// (the path itself while it does not exist); backups, replacements and
// removals go there so a linked file keeps its link.
struct configFile {
  std::string path;
  std::string real;
  std::string data;
  bool exists = false;
  uint32_t perm = 0600;

  // Replaces the content through ".<name>.wispen-<suffix>" in the same
  // folder (created 0700 with its parents), flushed, given `perm` and
  // renamed over `real`. With `expect`, the file is read again just before
  // the rename and the write is abandoned when it no longer holds `expect`
  // (a missing file matches only a file that did not exist), failing with
  // ErrChanged as "%s changed while Wispen was editing it; the file was left
  // unchanged". The temporary
  // file never stays behind.
  errors::Status write(std::string_view text, const std::optional<std::string>* expect = nullptr) const;
  // Deletes `real`; a file already gone is no error.
  errors::Status remove() const;
  // Writes the old content to "<real>.wispen.<YYYYMMDDTHHMMSSZ>.bak" (then
  // ".1.bak", ".2.bak", ...), mode 0600; empty path for a missing or empty
  // file.
  Result<std::string> backup(std::chrono::system_clock::time_point now) const;
};

// Reads a configuration file: a missing file (or missing folder on the way)
// reads as not existing with `perm` 0600; a folder fails with "%s is a
// directory".
Result<configFile> readConfig(const std::string& path);

// SHA-256 of the text as 64 lower-case hex digits.
std::string digest(std::string_view text);

// Text of a time as the manifest writes it: UTC, RFC 3339, fraction digits
// only as needed, "Z".
std::string formatTime(std::chrono::system_clock::time_point t);

// ~/.wispen/mcp/connections.json below `home`.
std::string manifestPath(const std::string& home);

// A missing manifest is empty; "%s is not valid JSON: %w"; "%s has schema
// version %d; this Wispen understands %d".
Result<Manifest> loadManifest(const std::string& home);
const Record* find(const Manifest& m, std::string_view harness, std::string_view path);
void drop(Manifest& m, std::string_view harness, std::string_view path);
// Replaces the record of the same harness and path and keeps the list sorted.
void put(Manifest& m, Record r);
std::vector<Record> recordsFor(const Manifest& m, std::string_view harness);
// Deletes the file when there are no records; else writes it (two-space
// indent, final newline, 0600, folder 0700) through a temporary file.
errors::Status save(const Manifest& m, const std::string& home);
// Loads, changes and saves the manifest under an exclusive lock on
// "connections.json.lock" beside it, so concurrent runs keep each other's
// records.
errors::Status updateManifest(const std::string& home, const std::function<void(Manifest&)>& change);

// White space around and trailing "/" ignored; otherwise byte for byte.
bool sameURL(std::string_view a, std::string_view b);

// Document operations over generic trees.
Result<json::Value> parseTOML(std::string_view text);
// Both texts with the target's reader; a failure on the edited text becomes
// "Wispen's edit would not parse (%v)".
Result<std::pair<json::Value, json::Value>> parseBoth(std::string_view before,
                                                      std::string_view after, const Target& t);
// Keys in byte order, numbers as their digits, so TOML and JSON values that
// mean the same compare equal.
json::Value normalizeValue(const json::Value& v);
// The map at the end of the key path, or an empty map.
json::Value dig(const json::Value& m, const std::vector<std::string>& path);
void setPath(json::Value& m, const std::vector<std::string>& path, std::string_view name,
             json::Value v);
void dropWispenInputs(json::Value& m);
void dropEmptyTable(json::Value& m, std::string_view key);
bool isWispenInput(const json::Value& v);
// The VS Code prompt input that carries the token.
jsonc::Value vscodeInput();
// Whether the text is only white space.
bool blank(std::string_view text);

// What one configuration file holds of Wispen's entry.
struct inspection {
  configFile file;
  bool present = false;
  json::Value entry;  // an object
  std::string url;
  bool inputMatches = true;
  bool hasInput = false;
};
Result<inspection> inspect(const std::string& path, const Target& t);

// The wanted entry for an existing one: the target's entry, with a boolean
// "enabled" of the existing entry kept for switchable targets.
std::vector<jsonc::Field> desiredEntry(const Target& t, const json::Value& existing,
                                       const Options& o);
std::string conflictDetail(std::string_view requested, const inspection& in);

// Edits of the text.
struct connectEdit {
  std::string text;
  int created = 0;
  bool createdInputs = false;
};
Result<connectEdit> editForConnect(std::string_view text, const Target& t, const inspection& in,
                                   const Options& o);
errors::Status verifyConnect(std::string_view before, std::string_view after, const Target& t,
                             const Options& o);
std::string tomlBlock(std::string_view table, std::string_view name,
                      const std::vector<jsonc::Field>& members, std::string_view eol);
std::string tomlKey(std::string_view name);
std::string tomlString(std::string_view text);

Result<std::string> editForDisconnect(std::string_view text, const Target& t, const Record& r);
errors::Status verifyDisconnect(std::string_view before, std::string_view after, const Target& t,
                                const Record& r);
void deletePath(json::Value& m, const std::vector<std::string>& path, std::string_view name,
                int64_t levels);
bool onlySkeleton(std::string_view text, const Target& t);
AuthMode entryAuth(const json::Value& entry);

// "\r\n", "\n" or "\n" for a text without line ends.
std::string lineEnding(std::string_view text);
// The text with trailing white space removed and one line ending added, or
// nothing when only white space remains.
std::string endWithNewline(std::string_view text, std::string_view eol);

// Called by `configFile::write` after the temporary file is complete and
// before the check and rename; tests change the file here.
extern std::function<void(const std::string& real)> beforeReplace;

// The first container key: a TOML target keeps its servers in one table.
inline std::vector<std::string> treePath(const Target& t) {
  if (t.format == ConfigFormat::kTOML) return {t.container.front()};
  return t.container;
}

}  // namespace wispen::mcpconnect::detail
