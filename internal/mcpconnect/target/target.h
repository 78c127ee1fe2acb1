// What a runtime that can receive the cloud MCP entry "wispen-managed" is
// made of: whether Wispen writes the entry itself or only prints steps, where
// the runtime keeps its MCP servers, the members of the entry, and the texts
// telling the user what to do next; with the pieces the runtimes' targets
// share. Each runtime's target is defined in runtimes/<folder>/install/mcp/.
// Depends on the JSON-with-comments value type and the catalogue, never on
// commands.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonc/jsonc.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpconnect {

// The name every entry Wispen writes carries.
inline constexpr std::string_view kServerName = "wispen-managed";

enum class ConfigFormat : uint8_t { kJSON, kTOML };

// One connect target; every field is fixed at build time.
struct Target {
  runtimes::catalog::Runtime runtime{};
  // The runtime's id.
  std::string Name;
  std::string DisplayName;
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
  // The runtime's own command-line program, which adds and removes the
  // entry itself when it is on the PATH; empty: none.
  std::string cli;
  bool vscodeInputs = false;
  // The runtime rewrites the file while it runs: a write is abandoned when
  // the file changed since it was read.
  bool guardedWrite = false;
  bool strictJSON = false;
  bool switchable = false;
  std::string oauthNext;
  // How to sign in once the entry is written, named in the summary of a
  // connect without a token; empty: the summary's general words alone.
  std::string signInHint;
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

// Where personal MCP tokens are made and revoked: the web application's host
// followed by " → Dashboard → MCP Access".
std::string AccessLocation();

// A JSON snippet to paste: a root object with the one member `container_key`
// holding "wispen-managed" with the members, two-space indent, no final
// line end.
std::string jsonSnippet(std::string_view container_key, const std::vector<jsonc::Field>& members);

// Pieces the runtimes' targets share. ----------------------------------------

using Fields = std::vector<jsonc::Field>;
jsonc::Field member(std::string key, jsonc::Value v);
// "headers": {"Authorization": value}.
jsonc::Field authHeader(std::string value);
// The path of `parts` under the home.
std::function<Result<std::string>(const std::string&)> homePath(std::vector<std::string> parts);
// A regular file or anything else that is there and not a folder.
bool existsNotDir(const std::filesystem::path& p);
// The members with "Bearer <token>" headers for the user to fill in (unless
// `headers` is false), as a "mcpServers" snippet.
std::string snippetOf(Fields fields, bool headers = true);
// A target with the runtime's id as its name and `display` as its display
// name, every other member unset.
Target NewTarget(runtimes::catalog::Runtime r, std::string display);

}  // namespace wispen::mcpconnect
