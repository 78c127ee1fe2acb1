// The inventory of one user's agent runtimes: which configuration files exist
// in their well-known places, which MCP servers they define (described
// without their secrets), which Agent Skills are installed, and which files
// carry this system's own hooks. A scan only reads; it never writes and never
// fails as a whole. Heavy parsers stay in the .cc files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/launchpkg/launchpkg.h"
#include "lib/json/value.h"

namespace wispen::endpoint::inventory {

// Whose files were read.
struct UserScope {
  std::string Mode = "current_user";
  std::string HomePath;
  std::string HomeHash;
  std::string WorkingDir;
  std::string WorkDirHash;
};

// Redacted file contents, captured on request.
struct CapturedContent {
  int64_t Bytes = 0;  // size of the file as read, before redaction
  bool Truncated = false;
  int64_t RedactedCount = 0;
  std::string Text;
};

// One candidate configuration file, found or not.
struct Config {
  std::string Runtime;
  std::string Path;
  std::string PathHash;
  std::string Scope;       // "user", "project" or "managed"
  std::string ConfigKind;  // "native_config", "hook_config", "plugin", "profile", "managed_config"
  std::string ParserMode;  // "json", "toml", "yaml" or "metadata_only"
  bool Exists = false;
  bool Readable = false;
  std::string Reason;
  std::string ParserStatus;  // "not_found", "unreadable", "unsupported", "ok", "parse_failed"
  std::string FileSHA256;
  std::string ModifiedAt;
  bool Volatile = false;
  int64_t MCPServerCount = 0;
  bool WispenManaged = false;
  std::string Redaction;
  std::optional<CapturedContent> Content;
};

// One MCP server definition.
struct MCPServer {
  std::string Runtime;
  std::string ServerName;
  std::string ServerNameHash;
  std::string SourcePath;
  std::string SourcePathHash;
  std::string SourceScope;
  std::string Transport;  // "stdio", "sse", "http", "websocket" or "unknown"
  bool CommandPresent = false;
  std::string CommandName;
  std::string CommandNameHash;
  int64_t ArgsCount = 0;
  bool URLPresent = false;
  std::vector<std::string> EnvKeys;  // names that do not look secret, sorted
  int64_t EnvKeyCount = 0;
  std::string DefinitionHash;
  std::string ParserStatus = "ok";
  std::string Redaction;
  json::Value Definition;  // only when contents were requested
  std::string Package;
  std::string PackageRegistry;  // "public" or "private"
  std::string PrivatePackage;   // never serialised
  json::Value Launch;           // never serialised: the redacted definition
  std::vector<std::string> projectDirs;  // never serialised

  // Records one resolved package: a private one only as "private" with the
  // reference kept out of `Package`.
  void RecordPackage(const launchpkg::Package& pkg);
};

// One skill, or one skill root that yielded none.
struct Skill {
  std::string Runtime;  // the runtime's id, or "agent_skills" for the shared roots
  std::string SkillName;
  std::string SkillNameHash;
  std::string RootPath;
  std::string RootPathHash;
  std::string SourceScope;
  std::string ManifestPath;
  std::string ManifestPathHash;
  bool Exists = false;
  bool Readable = false;
  std::string Reason;
  std::string ParserStatus;
  std::string FileSHA256;
  std::string ModifiedAt;
  std::string Redaction;
  std::optional<CapturedContent> Content;
  std::string IntelKey;
};

// One scan. `Configs` and `MCPServers` encode as null when empty; `Skills`
// always as a list.
struct Result {
  std::string GeneratedAt;
  std::vector<Config> Configs;
  std::vector<MCPServer> MCPServers;
  std::vector<Skill> Skills;
  inventory::UserScope UserScope;
};

// Launch-package resolver: one answer per query, or an error.
using Resolver = std::function<errors::Result<std::vector<launchpkg::Answer>>(
    const launchpkg::RegistryEnv&, const std::vector<launchpkg::Query>&)>;

struct ScanOptions {
  std::string Home;        // empty: the current user's home
  std::string WorkingDir;  // empty: the process's directory unless NoWorkingDir
  bool NoWorkingDir = false;
  std::vector<std::string> Runtimes;  // empty or only blanks: every runtime
  std::function<std::chrono::system_clock::time_point()> Now;  // none: the system clock
  bool IncludeContents = false;
  int64_t MaxContentBytes = 0;  // 0 or less: 65,536
  std::optional<launchpkg::RegistryEnv> RegistryEnv;
  inventory::Resolver Resolver;  // none: the default
};

// One pass over the candidate files, MCP servers and skill roots. Never fails:
// every problem is recorded on the record of the file it concerns.
Result Scan(const ScanOptions& options);

// The scan the risk checks read: this account's files, with the registry
// settings of this process's environment, and the current folder's project
// files when `include_project` is set.
Result ScanWithCurrentRegistries(bool include_project);

// The whole result as compact JSON (members in their fixed order).
std::string EncodeResult(const Result& result);

// One runtime settings file that is there and does not parse as its format.
struct BrokenSettings {
  std::string Runtime;  // the runtime's id ("codex_cli")
  std::string Path;
  std::string Problem;  // where and what: "line 3 column 9: ..."
};

// The user and project configuration files of every runtime (the candidates
// of a scan for `home` and `working_dir`, in the scan's order) that are JSON,
// TOML or YAML, could be read and do not parse, JSON read as leniently as
// the runtimes read it. Only reads; a missing or unreadable file is not
// listed.
std::vector<BrokenSettings> BrokenSettingsFiles(const std::string& home,
                                                const std::string& working_dir);

}  // namespace wispen::endpoint::inventory
