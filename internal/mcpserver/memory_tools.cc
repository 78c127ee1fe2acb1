// The memory tools: approved project memory from the store beside the
// runtime log, opened afresh for every call. Only memories in effect are
// answered, and every body passes the secret redaction before it leaves.
#include <fmt/format.h>

#include <climits>
#include <utility>

#include "internal/mcpserver/mcpserver_detail.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::mcpserver::detail {

namespace mo = morvellanobserve;

namespace {

constexpr int kSummaryBodyLimit = 1200;
constexpr int64_t kDefaultMemoryLimit = 5;
constexpr int64_t kMaxMemoryLimit = 20;
constexpr int64_t kMaxContextLimit = 5;

// One memory in compact form: the body redacted and cut.
void WriteSummary(json::Writer& w, const mo::LearningMemoryV1& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.id);
  w.Key("kind");
  w.String(m.kind);
  w.Key("title");
  w.String(m.title);
  if (!m.applicability.empty()) {
    w.Key("applicability");
    w.String(m.applicability);
  }
  const std::string body = mo::CleanString(m.body, kSummaryBodyLimit, true);
  if (!body.empty()) {
    w.Key("body");
    w.String(body);
  }
  if (!m.tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const std::string& tag : m.tags) w.String(tag);
    w.EndArray();
  }
  w.EndObject();
}

// search_memory (list key "memories") and get_memory_context (key
// "context", limit at most 5).
Tool ListTool(std::string name, std::string description, std::string schema_description,
              std::string list_key, int64_t max_limit, const std::string& log_path) {
  Tool tool;
  tool.Name = std::move(name);
  tool.Description = std::move(description);
  tool.InputSchema = memoryQuerySchema(schema_description);
  tool.Handler = [log_path, list_key, max_limit](const context::Context&,
                                                 const Args& args) -> Result<std::string> {
    auto query = parseMemoryQuery(args);
    if (!query) return query.error();
    if (query->Limit < 1 || query->Limit > max_limit) {
      query->Limit = std::min(kDefaultMemoryLimit, max_limit);
    }
    const learning::Store store(learning::PathForRuntimeLog(log_path));
    auto memories = store.ListMemories(*query);
    if (!memories) return memories.error();
    if (static_cast<int64_t>(memories->size()) > query->Limit) {
      memories->resize(static_cast<size_t>(query->Limit));
    }
    json::Writer w;
    w.BeginObject();
    w.Key(list_key);
    w.BeginArray();
    for (const auto& m : *memories) WriteSummary(w, m);
    w.EndArray();
    w.Key("returned");
    w.Int(static_cast<int64_t>(memories->size()));
    w.Key("limit");
    w.Int(query->Limit);
    w.EndObject();
    return w.Take();
  };
  return tool;
}

}  // namespace

json::Value memoryQuerySchema(std::string_view description) {
  json::Value properties = json::Value::Object();
  properties.Set("limit", schemaProperty("integer", "Maximum number of memories to return."));
  properties.Set("q", schemaProperty("string", "Free-text query across approved memory."));
  properties.Set("task",
                 schemaProperty("string", "Current task text used to select relevant memory."));
  properties.Set("kind",
                 schemaProperty("string", fmt::format("Memory kind: one of {}.",
                                                      fmt::join(learning::MemoryKinds(), ", "))));
  properties.Set("project", schemaProperty("string", "Project path for memory scoping."));
  properties.Set("project_id",
                 schemaProperty("string", "Resolved Wispen project ID for memory scoping."));
  return objectSchema(std::move(properties), description);
}

Result<learning::ListQuery> parseMemoryQuery(const Args& args) {
  learning::ListQuery query;
  query.Limit = intArg(args, "limit");
  if (query.Limit <= 0) query.Limit = kDefaultMemoryLimit;
  if (query.Limit > kMaxMemoryLimit) query.Limit = kMaxMemoryLimit;
  query.ProjectID = stringArg(args, "project_id");
  query.ProjectPath = stringArg(args, "project");
  query.Kind = stringArg(args, "kind");
  query.Text = learning::firstNonEmpty({stringArg(args, "q"), stringArg(args, "task")});
  if (query.ProjectID.empty() && query.ProjectPath.empty()) {
    auto project = learning::ResolveProject("");
    if (!project) return project.error();
    query.ProjectID = project->id;
  }
  return query;
}

void registerMemoryTools(Server& server) {
  const std::string& log = server.logPath;
  server.AddTool(ListTool(
      "search_memory", "Search approved Wispen project memory and return compact summaries.",
      "Search filters for approved project memory.", "memories", kMaxMemoryLimit, log));

  Tool get;
  get.Name = "get_memory";
  get.Description = "Fetch one approved Wispen memory item by ID.";
  get.InputSchema = idOnlySchema("Approved memory ID.");
  get.Handler = [log](const context::Context&, const Args& args) -> Result<std::string> {
    const std::string id = stringArg(args, "id");
    if (id.empty()) return errors::New("id is required");
    const learning::Store store(learning::PathForRuntimeLog(log));
    auto memory = store.GetMemory(id);
    if (!memory) return memory.error();
    if (!*memory || !(*memory)->superseded_by.empty()) {
      return errors::Errorf("memory not found: {}", id);
    }
    // The whole record, its body redacted but never cut.
    mo::LearningMemoryV1 answer = std::move(**memory);
    answer.body = mo::CleanString(answer.body, INT_MAX, true);
    return json::Marshal(answer);
  };
  server.AddTool(std::move(get));

  server.AddTool(ListTool(
      "get_memory_context", "Return a small approved-memory context set for the current task.",
      "Task and project filters for approved memory context.", "context", kMaxContextLimit, log));
}

}  // namespace wispen::mcpserver::detail
