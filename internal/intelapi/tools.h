// What the three risk-index MCP tools say about themselves, and the strict
// reading of the arguments an agent sends them, before anything is sent.
// Every refusal is an InputError.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/intelapi/intelapi.h"
#include "lib/json/value.h"

namespace wispen::intelapi {

// One tool: its name slot, title, description, the JSON-schema fragment of
// each argument, and the required argument names.
struct ToolSpec {
  std::string Name;
  std::string Title;
  std::string Description;
  std::map<std::string, json::Value> Properties;
  std::vector<std::string> Required;
};

// The arguments of one call: each argument's raw JSON text. A JSON null
// counts as absent.
using Args = std::map<std::string, std::string>;

// The lookup, artifact and check tools, in that order, under the names
// given (which also fill the descriptions' cross references).
std::vector<ToolSpec> Tools(std::string_view lookup_name, std::string_view artifact_name,
                            std::string_view check_name);

// Each decoded value re-encoded as JSON text.
Result<Args> ArgsFromMap(const std::map<std::string, json::Value>& values);

// q (required), kind (optional) and limit (1 to 25, 10 when absent).
struct LookupArgs {
  std::string Q;
  std::string Kind;
  int64_t Limit = 10;
};
Result<LookupArgs> ParseLookupArgs(const Args& args);
// key: required, an entity key.
Result<std::string> ParseArtifactArgs(const Args& args);
// artifacts: 1 to 50 strings or {q, kind} objects.
Result<std::vector<CheckItem>> ParseCheckArgs(const Args& args);

// An InputError naming the first argument outside `allowed`.
errors::Status onlyKeys(const Args& args, const std::vector<std::string_view>& allowed);
// A required text argument, validated as a query.
Result<std::string> queryArg(const Args& args, std::string_view name);
// An optional kind: absent or null is "".
Result<std::string> kindArg(const Args& args, std::string_view name);

}  // namespace wispen::intelapi
