// The machinery every destination content pack stands on: the pack's files
// stored inside the executable, writing a pack into a folder with the
// runtime-log path filled into its templates, the sibling logs a forwarder
// tails beside the runtime log, and the escapers that make a path safe inside
// a JSON, TOML, YAML or POSIX shell string. Knows no destination; depends on
// lib/json, lib/sys and the runtime-log writer's retained-path list only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::endpoint::siempack {

// The file names a forwarder tails beside the runtime log.
inline constexpr std::string_view kInventoryLogName = "inventory_state.jsonl";
inline constexpr std::string_view kBackfillLogName = "cloud-backfill.jsonl";

// The four placeholders a template may hold.
inline constexpr std::string_view kLogPathPlaceholder = "{{LOG_PATH}}";
inline constexpr std::string_view kInventoryLogPathPlaceholder = "{{INVENTORY_LOG_PATH}}";
inline constexpr std::string_view kBackfillLogPathPlaceholder = "{{BACKFILL_LOG_PATH}}";
inline constexpr std::string_view kRetainedLogPathsPlaceholder = "{{RETAINED_LOG_PATHS}}";

// One stored file: its path in the tree ("pack/vector.toml.tmpl") and bytes.
struct StoredFile {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of stored files (the table a package's pack/ folder is
// assembled into). Copies share the table.
class StoredTree {
 public:
  StoredTree() = default;
  explicit StoredTree(std::span<const StoredFile> files) : files_(files) {}
  // The file at `path` (exact match); a missing one is
  // "open <path>: file does not exist", recognisable as sys::ErrNotExist.
  Result<std::string> Read(std::string_view path) const;

 private:
  std::span<const StoredFile> files_;
};

// One file to be written into an output folder.
struct File {
  std::string Name;  // a plain file name, never a path with folders
  std::string Content;
  bool TemplateLogPath = false;  // fill the log-path placeholders first
};

// One row of a pack's file list.
struct PackAsset {
  std::string Source;  // path in the stored tree, "pack/vector.toml.tmpl"
  std::string Name;    // output name, "vector.toml"
  bool TemplateLogPath = false;
};

// One embedded pack, built once by its package and never changed afterwards.
struct Pack {
  std::string Name;            // destination name, used in error texts
  StoredTree FS;               // the stored files, all under pack/
  std::string DefaultLogPath;  // used when a caller passes an empty log path
  std::string DefaultDir;      // "wispen-<name>-pack", relative to the working folder
  std::vector<PackAsset> Assets;

  // The stored file `source` as text; a failure is
  // "<name> pack asset \"<source>\": <cause>".
  Result<std::string> Read(std::string_view source) const;
  // Every asset read into a File in asset order, contents not rendered; the
  // first unreadable asset fails the whole list.
  Result<std::vector<File>> Files() const;
  // The stored file rendered with `log_path` (DefaultLogPath when empty); the
  // source path selects the escaper, its ".tmpl" cut off.
  Result<std::string> Render(std::string_view source, std::string_view log_path) const;
  // Files() then Install() into `dir` (DefaultDir when empty) with `log_path`
  // (DefaultLogPath when empty). A missing asset writes nothing.
  Status Install(const std::filesystem::path& dir, std::string_view log_path) const;
};

// `content` with the four placeholders filled for log path `log_path`, each
// value escaped for the kind of file `name` names (a file name or a stored
// path; ".json", ".toml", ".yaml"/".yml", ".sh"; anything else verbatim).
// One left-to-right pass: inserted values are never scanned again, and any
// other text in double braces is left as it is. Never fails.
std::string RenderLogPath(std::string_view name, std::string_view content,
                          std::string_view log_path);

// `inventory_state.jsonl` / `cloud-backfill.jsonl` in the log path's folder;
// the bare name for an empty log path or a bare file name.
std::string InventoryLogPath(std::string_view log_path);
std::string BackfillLogPath(std::string_view log_path);

// The inside of a JSON string literal (no quotes), encoded HTML-safe:
// `<`, `>`, `&`, U+2028, U+2029 and control characters escaped, each invalid
// UTF-8 byte as \ufffd; DEL and other non-ASCII text copied as UTF-8.
std::string JSONEscapeForString(std::string_view text);
// The inside of a TOML basic string: the JSON form with DEL as \u007f.
std::string TOMLEscape(std::string_view text);

// 0755 for a name ending in ".sh", else 0644.
uint32_t Mode(std::string_view name);

// The stored file `path` of `tree` as text, or the read error.
Result<std::string> ReadFile(const StoredTree& tree, std::string_view path);

// Creates `dir` (and missing parents, 0755; an existing folder is fine) and
// writes each file into it in order, templates rendered with `log_path` (the
// output name selects the escaper), each with Mode(Name). The first failure
// is returned unchanged; files written before it stay.
Status Install(const std::filesystem::path& dir, const std::vector<File>& files,
               std::string_view log_path);

}  // namespace wispen::endpoint::siempack
