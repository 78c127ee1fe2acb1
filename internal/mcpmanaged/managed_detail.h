// The system-file primitives and the two runtimes' edits behind managed.h;
// for the package and its tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpmanaged/managed.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::mcpmanaged::detail {

inline constexpr std::string_view kMarker =
    "# Pushed by `wispen mcp managed`; Wispen replaces this table on every apply.";

struct systemFile {
  std::string content;
  bool exists = false;
};
// Reads without following a link: "%s is a symlink; Wispen does not write
// through it", "%s is not a regular file"; an absent file is empty.
errors::Result<systemFile> readSystemFile(const std::string& path);
// Replaces through a temporary file in the same folder, keeping an existing
// file's permission bits (0644 for a new one). With `expect`, the file is
// compared with it just before the rename under an exclusive lock on
// "<path>.wispen.lock" and nothing is written when it changed.
errors::Status writeSystemFile(const std::string& path, std::string_view content,
                               const std::optional<systemFile>& expect = std::nullopt);
// Creates the missing folders of the chain with mode 0755.
errors::Status mkdirReadable(const std::string& dir);

std::string renderClaude(const Servers& servers);
std::string codexBlock(std::string_view key, const Server& s, std::string_view eol);
std::vector<std::string> codexOwned(std::string_view text);
std::pair<std::string, bool> removeOwnedTable(std::string_view text, std::string_view name);
errors::Result<json::Value> parseTOML(std::string_view text);
struct codexPlan {
  std::string text;
  std::vector<std::string> written;
  std::vector<std::string> conflicts;
};
errors::Result<codexPlan> planCodex(std::string_view text, const Servers& servers);
errors::Status verifyCodex(const json::Value& old_tree, std::string_view new_text,
                           const std::vector<std::string>& owned,
                           const std::vector<std::string>& written, const Servers& servers);
json::Value normalizeValue(const json::Value& v);

Result applyClaude(const Servers& servers, const Paths& paths, bool dry_run);
Result applyCodex(const Servers& servers, const Paths& paths, bool dry_run);
RuntimeStatus claudeStatus(const Paths& paths);
RuntimeStatus codexStatus(const Paths& paths);

}  // namespace wispen::mcpmanaged::detail
