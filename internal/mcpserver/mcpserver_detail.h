// Private helpers of the MCP server: the tool and prompt registrations, the
// argument readers and the standup window, exposed for the folder's tests.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "internal/endpoint/activity/activity.h"
#include "internal/learning/learning.h"
#include "internal/mcpserver/server.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::mcpserver::detail {

using morvellanobserve::Time;

// The prompt as prompts/list writes it.
std::string EncodePrompt(const Prompt& prompt);

void registerActivityTools(Server& server);
void registerMemoryTools(Server& server);
// The four risk-index tools: intel_lookup, intel_get_artifact and
// intel_check as the index client describes them, then
// intel_check_installed.
void registerIntelTools(Server& server);

// The flags of intel_check_installed and their defaults.
struct checkInstalledArgs {
  bool includePrivate = false;
  bool includeProject = true;
  bool dryRun = false;
};
json::Value checkInstalledSchema();
// Each member must be one of the three flags and a JSON boolean.
Result<checkInstalledArgs> parseCheckInstalledArgs(const Args& args);
// The audit's report as compact JSON, or the tool's failure.
Result<std::string> checkInstalled(const IntelHooks& hooks, const std::string& version,
                                   const context::Context& ctx, const Args& args);
// One scan of this user's configuration, with the process's working
// directory as the project when `include_project`.
endpoint::inventory::Result defaultInventory(bool include_project);
Prompt standupPromptFor(std::string log_path);

// ---- Schemas and argument readers ----

// {"type": type, "description": description}.
json::Value schemaProperty(std::string_view type, std::string_view description);
// {"type":"object","properties":...,"description":...}, the description
// left out when empty.
json::Value objectSchema(json::Value properties, std::string_view description);
// An object schema with one required text property "id".
json::Value idOnlySchema(std::string_view description);

// The member when it is a JSON string, trimmed; else "".
std::string stringArg(const Args& args, std::string_view key);
// A JSON number with its fraction dropped; any other value, or none, 0.
int64_t intArg(const Args& args, std::string_view key);

// {"type":"object","properties":...,"description":...} with the nineteen
// activity properties; description left out when empty.
json::Value querySchema(std::string_view description);
// Each argument the schema types must have that JSON type (null counts as
// absent; arguments it does not name are left alone), and a limit must not
// be negative: an activity call is never answered as if a filter or limit it
// sent were absent. Otherwise ErrInvalidParams naming the argument.
Status checkQueryArguments(const json::Value& schema, const Args& args);
// The activity query of a tool call. Errors: "since must be RFC3339: ..."
// (then the same for until).
Result<endpoint::activity::ActivityQuery> parseQuery(const std::string& log_path, const Args& args);
// A bound: unset (zero) when not a string or blank; else RFC 3339 or
// "NAME must be RFC3339: CAUSE".
Result<Time> timeArg(const Args& args, std::string_view name);

json::Value memoryQuerySchema(std::string_view description);
// The memory query of a tool call: limit 1..20 (0 or less: 5), text from q
// then task, and, when neither project nor project_id is given, the
// project id of the working directory (its resolution's error fails).
Result<learning::ListQuery> parseMemoryQuery(const Args& args);

// ---- The standup window ----

// Seconds east of UTC of the process's zone (TZ) at that instant.
int32_t localOffset(int64_t unix_seconds);
// The instant in the process's zone.
Time localTime(std::chrono::system_clock::time_point t);
// Midnight at the start of the local calendar day of `t`, moved by `days`
// calendar days.
Time localMidnight(const Time& t, int days);

struct Window {
  Time since, until;
};
// The default window: yesterday, or Friday to Monday on a Monday.
Window StandupWindow(const Time& now);
// An RFC 3339 time, or YYYY-MM-DD as local midnight; else "NAME must be an
// RFC3339 time or YYYY-MM-DD date".
Result<Time> parseWindowTime(std::string_view name, std::string_view text);
Result<Window> standupWindowFor(const Time& now, std::string_view since, std::string_view until);

// RFC 3339 with whole seconds, "Z" for a zero offset, else +hh:mm.
std::string FormatWindowTime(const Time& t);
// "Thu Mar 5 09:00" in the time's own offset.
std::string FormatShortTime(const Time& t);

// The prompt's whole answer for a window and its filters.
Result<PromptResult> standupPrompt(const std::string& log_path, const Time& now,
                                   const std::map<std::string, std::string>& args);

}  // namespace wispen::mcpserver::detail
