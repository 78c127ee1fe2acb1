// The runtimes that can receive the cloud MCP entry "wispen-managed": their
// names, whether Wispen writes the entry itself or only prints steps, where
// each runtime keeps its MCP servers, the members of the entry, and the texts
// telling the user what to do next. A fixed table; depends on the runtimes'
// location helpers and the JSON-with-comments value type, never on commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonc/jsonc.h"
#include "lib/errors/errors.h"

namespace wispen::mcpconnect {

// The name every entry Wispen writes carries.
inline constexpr std::string_view kServerName = "wispen-managed";

enum class ConfigFormat : uint8_t { kJSON, kTOML };

// One connect target; every field is fixed at build time.
struct Target {
  std::string Name;
  std::string DisplayName;
  // The first alias is the name listed in errors.
  std::vector<std::string> Aliases;
  bool Automatic = false;
  ConfigFormat format = ConfigFormat::kJSON;
  // The runtime's MCP configuration file for a home directory.
  std::function<Result<std::string>(const std::string& home)> path;
  // Key path of the object (JSON) or table prefix (TOML) that holds the servers.
  std::vector<std::string> container;
  // The members of the entry for a URL and a token variable (empty: OAuth).
  std::function<std::vector<jsonc::Field>(const std::string& url, const std::string& token_env)>
      entry;
  // Members a new or empty file starts with, before the servers object.
  std::vector<jsonc::Field> skeleton;
  // The runtime's own command-line program ("claude"), or empty.
  std::string cli;
  bool vscodeInputs = false;
  bool strictJSON = false;
  bool switchable = false;
  std::string oauthNext;
  // "%s" stands for the token variable.
  std::string tokenNext;
  // The steps to add the entry by hand, for a URL (manual targets only).
  std::function<std::string(const std::string& url)> manual;
  bool manualOwnsIntro = false;
  // For a manual target: a file `mcp status` reads to see whether the user
  // added the entry, and the entry members that may hold its URL.
  std::function<Result<std::string>(const std::string& home)> statusPath;
  std::vector<std::string> statusURLKeys;

  // The next step after writing the entry with `auth`: tokenNext (with the
  // variable in place of "%s") for "token-env", else oauthNext.
  std::string NextStep(std::string_view auth, std::string_view token_env) const;
  // The manual steps for `url`, with the standard first line unless the text
  // carries its own; empty for a target without manual steps.
  std::string ManualSteps(const std::string& url) const;
};

// The sixteen targets in table order: seven automatic, then nine manual.
const std::vector<Target>& Targets();

// Trimmed, lower-cased, each "_" as "-".
std::string NormalizeKey(std::string_view name);

// The first target whose name or an alias matches `name` after NormalizeKey
// on both sides; nullptr for an empty or unknown name.
const Target* Lookup(std::string_view name);

// Where personal MCP tokens are made and revoked: the web application's host
// followed by " → Dashboard → MCP Access".
std::string AccessLocation();

// The cloud MCP endpoint's address, named when no URL can be found.
std::string CloudMCPAddress();

// A JSON snippet to paste: a root object with the one member `container_key`
// holding "wispen-managed" with the members, two-space indent, no final
// line end.
std::string jsonSnippet(std::string_view container_key, const std::vector<jsonc::Field>& members);

}  // namespace wispen::mcpconnect
