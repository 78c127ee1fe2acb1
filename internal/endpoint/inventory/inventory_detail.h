// Internal pieces of the inventory scan, shared by its files and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::inventory::detail {

// Files are never read beyond this many bytes.
inline constexpr int64_t kMaxFileBytes = 8 << 20;
inline constexpr int64_t kDefaultContentBytes = 65536;
inline constexpr size_t kMaxSkillsPerRoot = 200;

// One row of the candidate table.
using candidate = harness::ConfigCandidate;

// The runtimes whose candidates are listed, in listing order, and each one's
// inventory parts.
const std::vector<runtimes::catalog::Runtime>& InventoryOrder();
harness::InventoryParts PartsOf(runtimes::catalog::Runtime r);

struct contentOptions {
  std::string mode = "full";
  bool include = false;
  int64_t max_bytes = 0;
  int64_t limit() const { return max_bytes > 0 ? max_bytes : kDefaultContentBytes; }
};

// Paths, joined and cleaned lexically ("" parts skipped, as the platform's
// join does).
std::string joinPath(std::initializer_list<std::string_view> parts);
// UTC, RFC 3339, whole seconds, "Z".
std::string formatTime(std::chrono::system_clock::time_point t);

// Candidates.
std::vector<candidate> candidates(const std::string& home, const std::string& working_dir);
std::optional<std::set<std::string>> runtimeSet(const std::vector<std::string>& runtimes);
std::vector<candidate> filterCandidates(std::vector<candidate> rows,
                                        const std::vector<std::string>& runtimes);
std::pair<std::vector<MCPServer>, Config> inspectCandidate(const contentOptions& options,
                                                           const candidate& row);

// Digests and file access.
std::string hashString(std::string_view text);
std::string hashBytes(std::string_view bytes);
std::string canonicalHash(const json::Value& value);
std::string errReason(const Error& err);
bool isNotExist(const Error& err);
errors::Result<sessionfs::FileInfo> statPath(const std::string& path);
errors::Result<std::vector<sessionfs::DirEntry>> readDirPath(const std::string& path);
errors::Result<std::string> readFilePath(const std::string& path);

// Content redaction.
CapturedContent captureContent(std::string_view bytes, int64_t limit);
std::pair<std::string, int64_t> redactSecrets(std::string_view text);
std::string redactYAMLBlockScalarSecrets(std::string_view text);
// The key-value pass alone: `KEY SEP VALUE` with a secret key name and a value
// that is no marker yet has its value replaced, keeping its quotes.
std::string redactKeyValueSecrets(std::string_view text);
std::vector<std::string_view> splitLinesKeepEnd(std::string_view text);
json::Value redactStructured(const json::Value& value);

// MCP servers.
errors::Result<std::vector<MCPServer>> parseMCPServers(std::string_view bytes,
                                                       const contentOptions& options,
                                                       const candidate& row);
std::string inferTransport(const json::Value& definition, std::string_view url,
                           std::string_view command);
std::vector<std::string> mergeDirs(std::vector<std::string> a, const std::vector<std::string>& b);
std::vector<MCPServer> dedupeServers(std::vector<MCPServer> servers);
bool wispenManaged(std::string_view bytes, const candidate& row);
void resolvePackages(std::vector<MCPServer>& servers, const std::string& home,
                     const std::optional<launchpkg::RegistryEnv>& env, const Resolver& resolver);

// Skills.
std::vector<Skill> scanSkills(const std::string& home, const std::string& working_dir,
                              const std::string& mode, const std::vector<std::string>& runtimes,
                              bool include, int64_t max_bytes);

}  // namespace wispen::endpoint::inventory::detail
