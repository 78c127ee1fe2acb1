// The activity operations: each reads the log anew through the dashboard's
// event reader and keeps nothing between calls.
#include "internal/endpoint/activity/activity.h"

#include <algorithm>
#include <system_error>

#include "internal/runtimelog/writer/retention.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::activity {

namespace fs = std::filesystem;
namespace db = dashboard;

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr size_t kTopValues = 20;
constexpr int64_t kInspectWindow = 25;
constexpr int64_t kInspectArchives = 5;

db::EventQuery ToEventQuery(const ActivityQuery& q) {
  db::EventQuery out;
  out.limit = q.Limit == 0 ? kDefaultLimit : q.Limit;
  out.since = q.Since;
  out.until = q.Until;
  out.text = q.Query;
  out.harness = q.Harness;
  out.model = q.Model;
  out.action = q.Action;
  out.severity = q.Severity;
  out.category = q.Category;
  out.repository = q.Repository;
  out.session = q.Session;
  out.file = q.File;
  out.command = q.Command;
  out.mcp = q.MCP;
  out.approval = q.Approval;
  out.decision = q.Decision;
  out.policy = q.Policy;
  out.review = q.Review;
  out.wazuh_level = q.WazuhLevel;
  return out;
}

// The window every listing operation answers from.
Result<db::EventResult> ReadWindow(const ActivityQuery& q) {
  if (q.LogPath.empty()) return errors::New(std::string(kErrLogPathRequired));
  return db::ReadEvents(q.LogPath, ToEventQuery(q));
}

ResultMeta MetaFromResult(const db::EventResult& r) {
  ResultMeta m;
  m.total_matched = r.total_matched;
  m.malformed_lines = r.malformed_lines;
  m.limit = r.limit;
  m.returned = r.returned;
  m.truncated = r.truncated;
  m.query = r.query;
  if (r.filters) m.filters = *r.filters;
  if (r.truncated) m.caveats.emplace_back(kCaveatTruncated);
  if (r.malformed_lines > 0) m.caveats.emplace_back(kCaveatMalformed);
  return m;
}

void Add(std::map<std::string, int64_t>& facet, std::string_view value) {
  std::string_view v = sys::TrimSpace(value);
  if (!v.empty()) ++facet[std::string(v)];
}

// ---- encoding ----

void StringIf(json::Writer& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}
void IntIf(json::Writer& w, std::string_view key, int64_t value) {
  if (value == 0) return;
  w.Key(key);
  w.Int(value);
}
void BoolIf(json::Writer& w, std::string_view key, bool value) {
  if (!value) return;
  w.Key(key);
  w.Bool(true);
}
void Strings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

void WriteMeta(json::Writer& w, const ResultMeta& m) {
  w.BeginObject();
  w.Key("total_matched");
  w.Int(m.total_matched);
  w.Key("malformed_lines");
  w.Int(m.malformed_lines);
  w.Key("limit");
  w.Int(m.limit);
  w.Key("returned");
  w.Int(m.returned);
  w.Key("truncated");
  w.Bool(m.truncated);
  StringIf(w, "query", m.query);
  if (!m.filters.empty()) {
    w.Key("filters");
    w.BeginObject();
    for (const auto& [k, v] : m.filters) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (!m.caveats.empty()) {
    w.Key("caveats");
    Strings(w, m.caveats);
  }
  w.EndObject();
}

void WriteSummary(json::Writer& w, const EventSummary& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.id);
  w.Key("timestamp");
  w.String(e.timestamp);
  StringIf(w, "harness", e.harness);
  StringIf(w, "action", e.action);
  StringIf(w, "category", e.category);
  StringIf(w, "severity", e.severity);
  StringIf(w, "message", e.message);
  if (e.session) {
    w.Key("session");
    w.BeginObject();
    StringIf(w, "id", e.session->id);
    StringIf(w, "working_directory", e.session->working_directory);
    w.EndObject();
  }
  if (e.tool) {
    w.Key("tool");
    w.BeginObject();
    StringIf(w, "name", e.tool->name);
    StringIf(w, "command", e.tool->command);
    StringIf(w, "path", e.tool->path);
    w.EndObject();
  }
  if (e.file) {
    w.Key("file");
    w.BeginObject();
    StringIf(w, "path", e.file->path);
    StringIf(w, "operation", e.file->operation);
    StringIf(w, "language", e.file->language);
    StringIf(w, "diff_hash", e.file->diff_hash);
    IntIf(w, "diff_bytes", e.file->diff_bytes);
    w.EndObject();
  }
  if (e.command) {
    w.Key("command");
    w.BeginObject();
    StringIf(w, "command", e.command->command);
    if (e.command->exit_code) {
      w.Key("exit_code");
      w.Int(*e.command->exit_code);
    }
    IntIf(w, "duration_ms", e.command->duration_ms);
    w.EndObject();
  }
  if (e.mcp) {
    w.Key("mcp");
    w.BeginObject();
    StringIf(w, "server", e.mcp->server);
    StringIf(w, "tool", e.mcp->tool);
    w.EndObject();
  }
  if (e.approval) {
    w.Key("approval");
    w.BeginObject();
    BoolIf(w, "required", e.approval->required);
    StringIf(w, "decision", e.approval->decision);
    StringIf(w, "reason", e.approval->reason);
    w.EndObject();
  }
  if (e.policy) {
    w.Key("policy");
    w.BeginObject();
    StringIf(w, "id", e.policy->id);
    StringIf(w, "name", e.policy->name);
    StringIf(w, "decision", e.policy->decision);
    StringIf(w, "enforcement", e.policy->enforcement);
    StringIf(w, "reason", e.policy->reason);
    w.EndObject();
  }
  if (e.content) {
    w.Key("content");
    w.BeginObject();
    StringIf(w, "retention", e.content->retention);
    w.Key("included");
    w.Bool(e.content->included);
    BoolIf(w, "redacted", e.content->redacted);
    BoolIf(w, "truncated", e.content->truncated);
    BoolIf(w, "field_truncated", e.content->field_truncated);
    w.EndObject();
  }
  StringIf(w, "model", e.model);
  StringIf(w, "repository", e.repository);
  StringIf(w, "branch", e.branch);
  IntIf(w, "wazuh_level", e.wazuh_level);
  if (!e.caveats.empty()) {
    w.Key("caveats");
    Strings(w, e.caveats);
  }
  w.EndObject();
}

}  // namespace

EventSummary SummarizeRecord(const db::EventRecord& record) {
  const morvellanobserve::Event& e = record.event;
  EventSummary s;
  s.id = record.id;
  s.timestamp = e.timestamp;
  s.harness = e.harness.name;
  s.action = e.event.action;
  s.category = e.event.category;
  s.severity = e.severity;
  s.message = e.message;
  if (e.session) s.session = SessionSummary{e.session->id, e.session->working_directory};
  if (e.tool) s.tool = ToolSummary{e.tool->name, e.tool->command, e.tool->path};
  if (e.file) {
    s.file = FileSummary{e.file->path, e.file->operation, e.file->language, e.file->diff_hash, e.file->diff_bytes};
  }
  if (e.command) s.command = CommandSummary{e.command->command, e.command->exit_code, e.command->duration_ms};
  if (e.mcp) s.mcp = MCPSummary{e.mcp->server, e.mcp->tool};
  if (e.approval) s.approval = ApprovalSummary{e.approval->required, e.approval->decision, e.approval->reason};
  if (e.policy) {
    s.policy = PolicySummary{e.policy->id, e.policy->name, e.policy->decision, e.policy->enforcement,
                             e.policy->reason};
  }
  if (e.content || e.truncated) {
    ContentSummary c;
    c.field_truncated = e.truncated;
    if (e.content) {
      c.retention = e.content->retention;
      c.included = e.content->included;
      c.redacted = e.content->redacted;
      c.truncated = e.content->truncated;
    }
    if (c.redacted) s.caveats.emplace_back(kCaveatRedacted);
    if (c.truncated || c.field_truncated) s.caveats.emplace_back(kCaveatContentTruncated);
    s.content = c;
  }
  s.model = e.model;
  s.repository = e.repository;
  s.branch = e.branch;
  s.wazuh_level = record.has_parsed ? record.wazuh_level : dashboard::logread::WazuhLevel(e.event.action);
  return s;
}

std::vector<ValueCount> TopValues(const std::map<std::string, int64_t>& counts, size_t n) {
  std::vector<ValueCount> out;
  out.reserve(counts.size());
  for (const auto& [v, c] : counts) out.push_back({v, c});  // the map gives byte order
  std::stable_sort(out.begin(), out.end(), [](const ValueCount& a, const ValueCount& b) { return a.count > b.count; });
  if (out.size() > n) out.resize(n);
  return out;
}

Result<SearchResult> Search(const ActivityQuery& query) {
  auto read = ReadWindow(query);
  if (!read) return read.error();
  SearchResult out;
  out.meta = MetaFromResult(*read);
  out.events.reserve(read->events.size());
  for (const auto& r : read->events) out.events.push_back(SummarizeRecord(r));
  return out;
}

Result<SummaryResult> Summarize(const ActivityQuery& query) {
  auto read = ReadWindow(query);
  if (!read) return read.error();
  SummaryResult out;
  out.meta = MetaFromResult(*read);
  out.summary = db::BuildSummary(*read);
  return out;
}

Result<GetEventResult> GetEvent(std::string_view log_path, std::string_view id) {
  if (log_path.empty()) return errors::New(std::string(kErrLogPathRequired));
  auto found = db::FindEvent(fs::path(log_path), id);
  if (!found) return found.error();
  GetEventResult out;
  if (!*found) return out;
  out.found = true;
  out.event = SummarizeRecord(**found);
  return out;
}

Result<FilterValuesResult> ListFilters(const ActivityQuery& query) {
  auto read = ReadWindow(query);
  if (!read) return read.error();
  FilterValuesResult out;
  out.meta = MetaFromResult(*read);
  std::map<std::string, std::map<std::string, int64_t>> facets;
  for (const char* name : {"actions", "categories", "harnesses", "models", "repositories", "sessions",
                           "mcp_servers", "mcp_tools", "commands", "files"}) {
    facets[name];
  }
  for (const auto& r : read->events) {
    const morvellanobserve::Event& e = r.event;
    Add(facets["actions"], e.event.action);
    Add(facets["categories"], e.event.category);
    Add(facets["harnesses"], e.harness.name);
    Add(facets["models"], e.model);
    Add(facets["repositories"], e.repository);
    if (e.session) Add(facets["sessions"], e.session->id);
    if (e.mcp) {
      Add(facets["mcp_servers"], e.mcp->server);
      Add(facets["mcp_tools"], e.mcp->tool);
    }
    if (e.command) Add(facets["commands"], e.command->command);
    if (e.tool) Add(facets["commands"], e.tool->command);
    if (e.file) Add(facets["files"], e.file->path);
  }
  for (const auto& [name, counts] : facets) out.filters[name] = TopValues(counts, kTopValues);
  if (read->truncated) out.meta.caveats.emplace_back(kCaveatFilterWindow);
  return out;
}

Result<InspectResult> InspectLog(std::string_view log_path) {
  ActivityQuery q;
  q.LogPath = std::string(log_path);
  q.Limit = kInspectWindow;
  auto read = ReadWindow(q);
  if (!read) return read.error();
  InspectResult out;
  out.sampled_events = read->returned;
  out.malformed_lines = read->malformed_lines;
  std::vector<fs::path> paths = runtimelog::writer::RetainedPaths(fs::path(log_path), kInspectArchives);
  for (size_t i = 1; i < paths.size(); ++i) {
    std::error_code ec;
    (void)fs::status(paths[i], ec);
    if (!ec) out.archives.push_back(paths[i].string());
  }
  return out;
}

std::string EncodeSearchResult(const SearchResult& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("meta");
  WriteMeta(w, result.meta);
  w.Key("events");
  w.BeginArray();
  for (const auto& e : result.events) WriteSummary(w, e);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string EncodeSummaryResult(const SummaryResult& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("meta");
  WriteMeta(w, result.meta);
  w.Key("summary");
  w.Raw(db::EncodeSummary(result.summary));
  w.EndObject();
  return w.Take();
}

std::string EncodeFilterValuesResult(const FilterValuesResult& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("meta");
  WriteMeta(w, result.meta);
  w.Key("filters");
  w.BeginObject();
  for (const auto& [name, values] : result.filters) {
    w.Key(name);
    w.BeginArray();
    for (const auto& v : values) {
      w.BeginObject();
      w.Key("value");
      w.String(v.value);
      w.Key("count");
      w.Int(v.count);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string EncodeGetEventResult(const GetEventResult& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("found");
  w.Bool(result.found);
  if (result.event) {
    w.Key("event");
    WriteSummary(w, *result.event);
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeInspectResult(const InspectResult& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("sampled_events");
  w.Int(result.sampled_events);
  w.Key("malformed_lines");
  w.Int(result.malformed_lines);
  w.Key("archives");
  Strings(w, result.archives);
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::endpoint::activity
