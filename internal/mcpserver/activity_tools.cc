// The activity tools: search, summary, one event and filter values over the
// runtime log, each a thin translation of the call's arguments into one
// activity query.
#include <cmath>
#include <limits>
#include <utility>

#include "internal/mcpserver/mcpserver_detail.h"
#include "lib/sys/sys.h"

namespace wispen::mcpserver::detail {

namespace activity = endpoint::activity;

namespace {

// The nineteen properties and the query field each one fills.
struct QueryProperty {
  std::string_view name, type, description;
  std::string activity::ActivityQuery::*field;  // null for limit, since and until
};

const QueryProperty kQueryProperties[] = {
    {"limit", "integer", "Maximum number of events to return.", nullptr},
    {"since", "string", "RFC3339 lower time bound, inclusive.", nullptr},
    {"until", "string", "RFC3339 upper time bound, inclusive.", nullptr},
    {"q", "string", "Free-text query across structured event fields.",
     &activity::ActivityQuery::Query},
    {"harness", "string", "Agent harness name, such as claude, cursor, or codex.",
     &activity::ActivityQuery::Harness},
    {"model", "string", "Model name substring.", &activity::ActivityQuery::Model},
    {"action", "string", "Wispen event action.", &activity::ActivityQuery::Action},
    {"severity", "string", "Wispen severity.", &activity::ActivityQuery::Severity},
    {"category", "string", "Event category such as prompt, tool, command, file, mcp, or approval.",
     &activity::ActivityQuery::Category},
    {"repository", "string", "Repository substring.", &activity::ActivityQuery::Repository},
    {"session", "string", "Session ID substring.", &activity::ActivityQuery::Session},
    {"file", "string", "File path substring.", &activity::ActivityQuery::File},
    {"command", "string", "Command or tool command substring.", &activity::ActivityQuery::Command},
    {"mcp", "string", "MCP server or tool substring.", &activity::ActivityQuery::MCP},
    {"approval", "string", "Approval decision or reason substring.",
     &activity::ActivityQuery::Approval},
    {"decision", "string", "Approval or policy decision substring.",
     &activity::ActivityQuery::Decision},
    {"policy", "string", "Policy ID, name, decision, or reason substring.",
     &activity::ActivityQuery::Policy},
    {"review", "string", "Set true to return events needing review.",
     &activity::ActivityQuery::Review},
    {"wazuh_level", "string", "Wazuh-compatible severity level.",
     &activity::ActivityQuery::WazuhLevel},
};

Error InvalidParamsError(std::string message) {
  return Error::FromErrno(0, "invalid params: " + message, &ErrInvalidParams);
}

// A tool whose handler runs one activity call over the parsed query and
// encodes its answer.
template <class Call, class Encode>
Tool QueryTool(std::string name, std::string description, std::string schema_description,
               const std::string& log_path, Call call, Encode encode) {
  Tool tool;
  tool.Name = std::move(name);
  tool.Description = std::move(description);
  tool.InputSchema = querySchema(schema_description);
  tool.Handler = [log_path, call, encode, schema = tool.InputSchema](
                     const context::Context&, const Args& args) -> Result<std::string> {
    if (Status ok = checkQueryArguments(schema, args); !ok) return ok.error();
    auto query = parseQuery(log_path, args);
    if (!query) return query.error();
    auto result = call(*query);
    if (!result) return result.error();
    return encode(*result);
  };
  return tool;
}

}  // namespace

Status checkQueryArguments(const json::Value& schema, const Args& args) {
  const json::Value* properties = schema.Find("properties");
  if (properties == nullptr || !properties->is_object()) return {};
  for (const auto& [key, value] : args) {
    if (value.is_null()) continue;
    const json::Value* property = properties->Find(key);
    const json::Value* type = property != nullptr ? property->Find("type") : nullptr;
    if (type == nullptr || !type->is_string()) continue;
    const std::string& want = type->text();
    bool ok = true;
    std::string_view what;
    if (want == "string") {
      ok = value.is_string(), what = "a string";
    } else if (want == "integer" || want == "number") {
      ok = value.is_number(), what = "a number";
    } else if (want == "boolean") {
      ok = value.is_bool(), what = "true or false";
    } else if (want == "array") {
      ok = value.is_array(), what = "an array";
    } else if (want == "object") {
      ok = value.is_object(), what = "an object";
    }
    if (!ok) return InvalidParamsError(fmt::format("argument {:?} must be {}", key, what));
    if (key == "limit" && value.is_number()) {
      auto d = value.AsDouble();
      if (d && *d < 0) return InvalidParamsError(fmt::format("argument {:?} must not be negative", key));
    }
  }
  return {};
}

json::Value schemaProperty(std::string_view type, std::string_view description) {
  json::Value p = json::Value::Object();
  p.Set("type", json::Value::String(std::string(type)));
  p.Set("description", json::Value::String(std::string(description)));
  return p;
}

json::Value objectSchema(json::Value properties, std::string_view description) {
  json::Value schema = json::Value::Object();
  schema.Set("type", json::Value::String("object"));
  schema.Set("properties", std::move(properties));
  if (!description.empty()) {
    schema.Set("description", json::Value::String(std::string(description)));
  }
  return schema;
}

json::Value idOnlySchema(std::string_view description) {
  json::Value properties = json::Value::Object();
  properties.Set("id", schemaProperty("string", description));
  json::Value schema = objectSchema(std::move(properties), "");
  schema.Set("required", json::Value::Array({json::Value::String("id")}));
  return schema;
}

std::string stringArg(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_string()) return {};
  return std::string(sys::TrimSpace(it->second.text()));
}

int64_t intArg(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->second.is_number()) return 0;
  if (auto exact = it->second.AsInt64()) return *exact;
  auto d = it->second.AsDouble();
  if (!d || std::isnan(*d)) return 0;
  const double t = std::trunc(*d);
  if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

json::Value querySchema(std::string_view description) {
  json::Value properties = json::Value::Object();
  for (const QueryProperty& p : kQueryProperties) {
    properties.Set(std::string(p.name), schemaProperty(p.type, p.description));
  }
  return objectSchema(std::move(properties), description);
}

Result<Time> timeArg(const Args& args, std::string_view name) {
  const std::string text = stringArg(args, name);
  if (text.empty()) return Time{};
  auto parsed = morvellanobserve::ParseTimestamp(text);
  if (!parsed) return errors::Wrap(parsed.error(), "{} must be RFC3339", name);
  return *parsed;
}

Result<activity::ActivityQuery> parseQuery(const std::string& log_path, const Args& args) {
  activity::ActivityQuery query;
  query.LogPath = log_path;
  if (args.empty()) return query;
  query.Limit = intArg(args, "limit");
  for (const QueryProperty& p : kQueryProperties) {
    if (p.field) query.*(p.field) = stringArg(args, p.name);
  }
  auto since = timeArg(args, "since");
  if (!since) return since.error();
  query.Since = *since;
  auto until = timeArg(args, "until");
  if (!until) return until.error();
  query.Until = *until;
  return query;
}

void registerActivityTools(Server& server) {
  const std::string& log = server.logPath;
  server.AddTool(
      QueryTool("search_activity",
                "Search local Wispen agent activity logs and return compact event summaries.",
                "Search filters for local activity events.", log, activity::Search,
                activity::EncodeSearchResult));
  server.AddTool(
      QueryTool("summarize_activity",
                "Summarize local Wispen agent activity over a time window and optional filters.",
                "Summary filters for local activity events.", log, activity::Summarize,
                activity::EncodeSummaryResult));

  Tool get;
  get.Name = "get_activity_event";
  get.Description =
      "Fetch one compact Wispen activity log entry by ID returned from search_activity.";
  get.InputSchema = idOnlySchema("Event ID, such as line-12 or archive-1-line-4.");
  get.Handler = [log](const context::Context&, const Args& args) -> Result<std::string> {
    std::string id;
    if (auto it = args.find("id"); it != args.end() && it->second.is_string())
      id = it->second.text();
    if (sys::TrimSpace(id).empty()) return errors::New("id is required");
    auto result = activity::GetEvent(log, id);
    if (!result) return result.error();
    return activity::EncodeGetEventResult(*result);
  };
  server.AddTool(std::move(get));

  server.AddTool(QueryTool("list_activity_filters",
                           "List common filter values found in local Wispen activity logs.",
                           "Filters for selecting the activity window to inspect.", log,
                           activity::ListFilters, activity::EncodeFilterValuesResult));
}

}  // namespace wispen::mcpserver::detail
