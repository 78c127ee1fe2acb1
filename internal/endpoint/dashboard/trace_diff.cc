// Two traces side by side: tool calls, failures, commands, files, event
// types, tokens and cost, and the difference B - A of every figure.
#include <algorithm>

#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/dashboard/traces_json.h"
#include "internal/tokens/tokens.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::endpoint::dashboard {

namespace diffpricing {

AggregateTotals TokenReportTotals(const std::vector<Event>& events, const pricing::Pricer& pricer) {
  tokens::AggregateOptions options;
  options.Pricer = pricer;
  const tokens::Usage u = tokens::Aggregate(events, options).totals;
  AggregateTotals t;
  t.input_tokens = u.input_tokens;
  t.output_tokens = u.output_tokens;
  t.cache_read_input_tokens = u.cache_read_input_tokens;
  t.cache_creation_input_tokens = u.cache_creation_input_tokens;
  t.cache_creation_1h_input_tokens = u.cache_creation_1h_input_tokens;
  t.reasoning_output_tokens = u.reasoning_output_tokens;
  t.cost_usd = u.cost_usd;
  t.estimated_cost_usd = u.estimated_cost_usd;
  t.effective_cost_usd = u.effective_cost_usd;
  t.cost_source = u.cost_source;
  return t;
}

}  // namespace diffpricing

Error TraceNotFoundError(std::string id) {
  return Error::FromErrno(0, "trace not found: " + id, &ErrTraceNotFound);
}

std::optional<std::string> TraceNotFoundID(const Error& err) {
  if (!errors::Is(err, ErrTraceNotFound)) return std::nullopt;
  std::string m = err.Message();
  constexpr std::string_view kPrefix = "trace not found: ";
  if (!m.starts_with(kPrefix)) return std::string();
  return m.substr(kPrefix.size());
}

namespace {

constexpr char kNul = '\0';

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }
std::string LowerTrim(std::string_view s) { return unicode::ToLower(sys::TrimSpace(s)); }

bool traceEventFailed(const mo::TraceEventV1& e) {
  if (e.command && e.command->exit_code && *e.command->exit_code != 0) return true;
  return e.error && !Trim(e.error->type).empty();
}

bool isWriteFileEvent(const mo::TraceEventV1& e) {
  static const std::set<std::string> kOps = {"write",  "modify", "rename", "create",
                                             "delete", "edit",   "move"};
  static const std::set<std::string> kActions = {"file.created", "file.deleted", "file.modified",
                                                 "file.edited"};
  if (e.file && kOps.contains(LowerTrim(e.file->operation))) return true;
  return kActions.contains(LowerTrim(e.action));
}

std::string diffEventIdentityKey(const mo::TraceEventV1& e) {
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
      if (!first) out += kNul;
      first = false;
      out += p;
    }
    return out;
  };
  if (e.command && !Trim(e.command->command).empty())
    return join({"command", Trim(e.command->command)});
  if (e.tool && !Trim(e.tool->command).empty()) return join({"command", Trim(e.tool->command)});
  if (e.mcp && (!Trim(e.mcp->server).empty() || !Trim(e.mcp->tool).empty()))
    return join({"mcp", Trim(e.mcp->server), Trim(e.mcp->tool)});
  if (e.tool && !Trim(e.tool->name).empty())
    return join({"tool", Trim(e.tool->name), Trim(e.tool->path)});
  if (e.file && !Trim(e.file->path).empty())
    return join({"file", Trim(e.file->path), Trim(e.file->operation)});
  return "";
}

struct diffCallAccumulator {
  std::string name, command, mcp_name;
  bool has_cmd = false, has_file = false, has_mcp = false, failed = false;
};

void absorbDiffCall(diffCallAccumulator& acc, const mo::TraceEventV1& e) {
  if (e.tool) {
    if (acc.name.empty()) acc.name = Trim(e.tool->name);
    if (acc.command.empty()) acc.command = Trim(e.tool->command);
  }
  if (e.command) {
    acc.has_cmd = true;
    if (acc.command.empty()) acc.command = Trim(e.command->command);
  }
  if (e.mcp) {
    std::string server = Trim(e.mcp->server), tool = Trim(e.mcp->tool);
    if (!server.empty() || !tool.empty()) {
      acc.has_mcp = true;
      if (acc.mcp_name.empty()) {
        if (server.empty())
          acc.mcp_name = "mcp:" + tool;
        else if (tool.empty())
          acc.mcp_name = "mcp:" + server;
        else
          acc.mcp_name = "mcp:" + server + "/" + tool;
      }
    }
  }
  if (e.type == "mcp") acc.has_mcp = true;
  if (e.file || e.type == "file") acc.has_file = true;
  if (traceEventFailed(e)) acc.failed = true;
}

bool isApplyPatchText(std::string_view text) {
  if (text.find("*** Begin Patch") == std::string_view::npos) return false;
  return sys::TrimSpace(text).starts_with("*** Begin Patch") ||
         text.find("tools.apply_patch") != std::string_view::npos;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

void parseApplyPatchPaths(std::string_view text, std::vector<std::string>& out) {
  if (text.find("*** Begin Patch") == std::string_view::npos) return;
  std::string t(text);
  ReplaceAll(t, "\\r\\n", "\n");
  ReplaceAll(t, "\\n", "\n");
  static constexpr std::string_view kPrefixes[] = {
      "*** Add File:", "*** Update File:", "*** Delete File:", "*** Move to:"};
  size_t start = 0;
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line = sys::TrimSpace(
        std::string_view(t).substr(start, nl == std::string::npos ? nl : nl - start));
    for (std::string_view p : kPrefixes) {
      if (line.starts_with(p)) {
        std::string_view rest = sys::TrimSpace(line.substr(p.size()));
        if (!rest.empty()) out.emplace_back(rest);
        break;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void parseApplyPatchFromArgs(const json::Value& args, std::vector<std::string>& out) {
  if (args.is_string()) {
    parseApplyPatchPaths(args.text(), out);
    return;
  }
  if (!args.is_object()) return;
  for (const char* key : {"patch", "input", "diff"}) {
    const json::Value* v = args.Find(key);
    if (v != nullptr && v->is_string()) parseApplyPatchPaths(v->text(), out);
  }
}

std::vector<std::string> extractPatchPathsFromEvent(const mo::TraceEventV1& e) {
  std::vector<std::string> out;
  if (e.command && isApplyPatchText(e.command->command))
    parseApplyPatchPaths(e.command->command, out);
  if (e.tool && isApplyPatchText(e.tool->command)) parseApplyPatchPaths(e.tool->command, out);
  if (e.tool && sys::EqualFold(Trim(e.tool->name), "apply_patch") && !e.tool->arguments.is_null())
    parseApplyPatchFromArgs(e.tool->arguments, out);
  return out;
}

// Count descending, then name ascending.
template <class T, class Count, class Name>
void SortByCount(std::vector<T>& rows, Count count, Name name) {
  std::stable_sort(rows.begin(), rows.end(), [&](const T& a, const T& b) {
    if (count(a) != count(b)) return count(a) > count(b);
    return name(a) < name(b);
  });
}

std::vector<TraceDiffNamedCountV1> sortedNamedCounts(const std::map<std::string, int64_t>& counts) {
  std::vector<TraceDiffNamedCountV1> out;
  for (const auto& [name, n] : counts) out.push_back({name, n});
  SortByCount(
      out, [](const auto& r) { return r.count; },
      [](const auto& r) -> const std::string& { return r.name; });
  return out;
}

std::vector<TraceDiffCommandCountV1> sortedCommandCounts(
    const std::map<std::string, TraceDiffCommandCountV1>& counts) {
  std::vector<TraceDiffCommandCountV1> out;
  for (const auto& [_, c] : counts) out.push_back(c);
  SortByCount(
      out, [](const auto& r) { return r.count; },
      [](const auto& r) -> const std::string& { return r.command; });
  return out;
}

struct SideSummary {
  TraceDiffSideV1 side;
  std::map<std::string, int64_t> by_type;
};

SideSummary summarizeDiffSide(const std::vector<mo::TraceEventV1>& events) {
  SideSummary out;
  TraceDiffSideV1& side = out.side;
  std::set<std::string> touched, modified;
  std::vector<diffCallAccumulator> calls;
  std::map<std::string, size_t> by_call_id, by_identity;
  for (const auto& e : events) {
    std::string type = Trim(e.type);
    if (type.empty()) type = "other";
    ++out.by_type[type];
    if (type == "approval" || sys::EqualFold(e.category, "approval")) continue;
    if (e.file && !Trim(e.file->path).empty()) {
      touched.insert(Trim(e.file->path));
      if (isWriteFileEvent(e)) modified.insert(Trim(e.file->path));
    }
    if (e.tool && !Trim(e.tool->path).empty()) touched.insert(Trim(e.tool->path));
    for (auto& p : extractPatchPathsFromEvent(e)) {
      touched.insert(p);
      modified.insert(std::move(p));
    }
    bool call_type = type == "mcp" || type == "file" || type == "command" || type == "tool_call" ||
                     type == "tool_result";
    if (!call_type) {
      if (type == "error" || traceEventFailed(e)) ++side.error_events;
      continue;
    }
    std::string call_id = Trim(e.tool_call_id);
    std::optional<std::string> identity;
    if (call_id.empty() && type != "tool_call" && !e.timestamp.empty()) {
      std::string key = diffEventIdentityKey(e);
      if (!key.empty()) identity = key + kNul + e.timestamp;
    }
    std::optional<size_t> at;
    if (!call_id.empty()) {
      if (auto it = by_call_id.find(call_id); it != by_call_id.end()) at = it->second;
    } else if (identity) {
      if (auto it = by_identity.find(*identity); it != by_identity.end()) at = it->second;
    }
    if (!at) {
      calls.emplace_back();
      at = calls.size() - 1;
      if (!call_id.empty()) by_call_id[call_id] = *at;
    }
    if (identity) by_identity.try_emplace(*identity, *at);
    absorbDiffCall(calls[*at], e);
  }
  std::map<std::string, int64_t> tools;
  std::map<std::string, TraceDiffCommandCountV1> commands;
  for (const auto& c : calls) {
    std::string name;
    if (!c.name.empty())
      name = c.name;
    else if (c.has_mcp && !c.mcp_name.empty())
      name = c.mcp_name;
    else if (c.has_cmd || !c.command.empty())
      name = "command";
    else if (c.has_file)
      name = "file";
    else if (c.has_mcp)
      name = "mcp";
    else
      name = "unknown";
    ++tools[name];
    if (c.failed) ++side.failed_tools;
    if (!c.command.empty()) {
      auto& row = commands[c.command];
      row.command = c.command;
      ++row.count;
      if (c.failed) ++row.failed;
      ++side.commands_total;
    }
  }
  side.tool_calls = static_cast<int64_t>(calls.size());
  side.tools = sortedNamedCounts(tools);
  side.commands = sortedCommandCounts(commands);
  side.files_touched.assign(touched.begin(), touched.end());
  side.files_modified.assign(modified.begin(), modified.end());
  return out;
}

TraceDiffTokensV1 FromTotals(const diffpricing::AggregateTotals& t, std::string source,
                             bool approximate) {
  TraceDiffTokensV1 out;
  out.input_tokens = t.input_tokens;
  out.output_tokens = t.output_tokens;
  out.cache_read_input_tokens = t.cache_read_input_tokens;
  out.cache_creation_input_tokens = t.cache_creation_input_tokens;
  out.cache_creation_1h_input_tokens = t.cache_creation_1h_input_tokens;
  out.reasoning_output_tokens = t.reasoning_output_tokens;
  out.total_tokens =
      t.input_tokens + t.output_tokens + t.cache_read_input_tokens + t.cache_creation_input_tokens;
  out.reported_cost_usd = t.cost_usd;
  out.estimated_cost_usd = t.estimated_cost_usd;
  out.effective_cost_usd = t.effective_cost_usd;
  out.cost_source = t.cost_source;
  out.source = std::move(source);
  out.approximate = approximate;
  return out;
}

TraceDiffTokensV1 computeDiffTokens(const fs::path& log_path, size_t shown,
                                    const std::vector<Event>& raw,
                                    const mo::TraceSummaryV1& summary,
                                    const pricing::Pricer& pricer) {
  TraceDiffTokensV1 none;
  none.source = "none";
  if (shown == 0) return none;
  if (raw.size() == shown) return FromTotals(diffpricing::Aggregate(raw, pricer), "events", false);
  auto history = historyTraceRawEvents(log_path, summary.id);
  if (history && history->found && !history->events.empty()) {
    bool exact = history->complete;
    return FromTotals(diffpricing::Aggregate(history->events, pricer),
                      exact ? "history" : "history_approximate", !exact);
  }
  if (!raw.empty()) return FromTotals(diffpricing::Aggregate(raw, pricer), "partial_events", true);
  if (summary.token_usage) {
    const mo::TraceUsageV1& u = *summary.token_usage;
    diffpricing::AggregateTotals t;
    t.input_tokens = u.input_tokens;
    t.output_tokens = u.output_tokens;
    t.cache_read_input_tokens = u.cache_read_input_tokens;
    t.cache_creation_input_tokens = u.cache_creation_input_tokens;
    t.cache_creation_1h_input_tokens = u.cache_creation_1h_input_tokens;
    t.reasoning_output_tokens = u.reasoning_output_tokens;
    t.cost_usd = u.cost_usd;
    t.effective_cost_usd = u.cost_usd;
    if (u.cost_usd > 0) t.cost_source = "reported";
    return FromTotals(t, "summary", true);
  }
  return none;
}

std::vector<TraceDiffCountRowV1> compareDiffCountMaps(const std::map<std::string, int64_t>& a,
                                                      const std::map<std::string, int64_t>& b) {
  std::map<std::string, TraceDiffCountRowV1> rows;
  for (const auto& [k, n] : a) rows[k].a = n;
  for (const auto& [k, n] : b) rows[k].b = n;
  std::vector<TraceDiffCountRowV1> out;
  for (auto& [k, r] : rows) {
    r.name = k;
    r.delta = r.b - r.a;
    out.push_back(std::move(r));
  }
  SortByCount(
      out, [](const auto& r) { return std::max(r.a, r.b); },
      [](const auto& r) -> const std::string& { return r.name; });
  return out;
}

std::map<std::string, int64_t> CountMap(const std::vector<TraceDiffNamedCountV1>& rows) {
  std::map<std::string, int64_t> out;
  for (const auto& r : rows) out[r.name] += r.count;
  return out;
}

TraceDiffSetV1 compareDiffStringSets(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  TraceDiffSetV1 out;
  for (const auto& s : sa) (sb.contains(s) ? out.both : out.only_a).push_back(s);
  for (const auto& s : sb)
    if (!sa.contains(s)) out.only_b.push_back(s);
  return out;
}

TraceDiffToolComparisonV1 compareDiffTools(const TraceDiffSideV1& a, const TraceDiffSideV1& b) {
  TraceDiffToolComparisonV1 out;
  out.total_a = a.tool_calls;
  out.total_b = b.tool_calls;
  out.delta = b.tool_calls - a.tool_calls;
  out.failed_tools_a = a.failed_tools;
  out.failed_tools_b = b.failed_tools;
  out.failed_delta = b.failed_tools - a.failed_tools;
  out.error_events_a = a.error_events;
  out.error_events_b = b.error_events;
  out.errors_delta = b.error_events - a.error_events;
  out.by_tool = compareDiffCountMaps(CountMap(a.tools), CountMap(b.tools));
  return out;
}

TraceDiffCommandComparisonV1 compareDiffCommands(const TraceDiffSideV1& a,
                                                 const TraceDiffSideV1& b) {
  TraceDiffCommandComparisonV1 out;
  out.total_a = a.commands_total;
  out.total_b = b.commands_total;
  out.delta = b.commands_total - a.commands_total;
  std::map<std::string, TraceDiffCommandRowV1> rows;
  std::vector<std::string> ca, cb;
  for (const auto& c : a.commands) {
    out.failed_a += c.failed;
    auto& r = rows[c.command];
    r.count_a += c.count;
    r.failed_a += c.failed;
    ca.push_back(c.command);
  }
  for (const auto& c : b.commands) {
    out.failed_b += c.failed;
    auto& r = rows[c.command];
    r.count_b += c.count;
    r.failed_b += c.failed;
    cb.push_back(c.command);
  }
  TraceDiffSetV1 set = compareDiffStringSets(ca, cb);
  out.only_a = std::move(set.only_a);
  out.only_b = std::move(set.only_b);
  out.both = std::move(set.both);
  for (auto& [cmd, r] : rows) {
    r.command = cmd;
    r.delta = r.count_b - r.count_a;
    out.rows.push_back(std::move(r));
  }
  SortByCount(
      out.rows, [](const auto& r) { return std::max(r.count_a, r.count_b); },
      [](const auto& r) -> const std::string& { return r.command; });
  return out;
}

std::optional<TraceDiffPricingV1> diffPricingSummary(const pricing::Pricer& pricer) {
  if (const auto& o = pricer.GetOverrides()) {
    diffpricing::PricingOverrides p;
    p.path = o->Path().string();
    p.sha256 = o->SHA256();
    p.models = static_cast<int64_t>(o->Models().size());
    p.aliases = static_cast<int64_t>(o->Aliases().size());
    return TraceDiffPricingV1{p};
  }
  if (const auto& err = pricer.OverridesError()) {
    diffpricing::PricingOverrides p;
    p.path = pricer.OverridesPath().string();
    p.error = err->Message();
    return TraceDiffPricingV1{p};
  }
  return std::nullopt;
}

}  // namespace

Result<TraceDiffResultV1> DiffTraces(const fs::path& log_path, std::string_view a_in,
                                     std::string_view b_in, bool user_mode,
                                     const pricing::Pricer* pricer) {
  std::string id_a = Trim(a_in), id_b = Trim(b_in);
  if (id_a.empty() || id_b.empty()) return errors::New("two trace ids are required");
  TraceQuery every;
  every.events.unlimited = true;
  auto show_a = ShowTrace(log_path, id_a, every);
  if (!show_a) return show_a.error();
  if (!*show_a) return TraceNotFoundError(id_a);
  auto show_b = ShowTrace(log_path, id_b, every);
  if (!show_b) return show_b.error();
  if (!*show_b) return TraceNotFoundError(id_b);

  std::optional<pricing::Pricer> own;
  if (pricer == nullptr) {
    own.emplace(diffpricing::LoadPricer(diffpricing::Default(),
                                        diffpricing::DefaultOverridesPath(user_mode), false)
                    .pricer);
    pricer = &*own;
  }

  std::vector<Event> raw_a, raw_b;
  auto walk = StreamEventRecords(log_path, [&](EventRecord&& r) -> Status {
    std::string id = mo::TraceProjectionID(r.event);
    bool in_a = id == id_a, in_b = id == id_b;
    if (in_a && in_b) {
      raw_a.push_back(r.event);
      raw_b.push_back(std::move(r.event));
    } else if (in_a) {
      raw_a.push_back(std::move(r.event));
    } else if (in_b) {
      raw_b.push_back(std::move(r.event));
    }
    return {};
  });
  if (!walk) return walk.error();

  const mo::TraceShowResultV1& sa = **show_a;
  const mo::TraceShowResultV1& sb = **show_b;
  SideSummary side_a = summarizeDiffSide(sa.events);
  SideSummary side_b = summarizeDiffSide(sb.events);
  side_a.side.trace = sa.trace;
  side_b.side.trace = sb.trace;
  side_a.side.tokens = computeDiffTokens(log_path, sa.events.size(), raw_a, sa.trace, *pricer);
  side_b.side.tokens = computeDiffTokens(log_path, sb.events.size(), raw_b, sb.trace, *pricer);

  TraceDiffResultV1 out;
  out.a = std::move(side_a.side);
  out.b = std::move(side_b.side);
  const TraceDiffTokensV1 &ta = out.a.tokens, &tb = out.b.tokens;
  out.tokens.a = ta;
  out.tokens.b = tb;
  TraceDiffTokensDeltaV1& d = out.tokens.delta;
  d.input_tokens = tb.input_tokens - ta.input_tokens;
  d.output_tokens = tb.output_tokens - ta.output_tokens;
  d.cache_read_input_tokens = tb.cache_read_input_tokens - ta.cache_read_input_tokens;
  d.cache_creation_input_tokens = tb.cache_creation_input_tokens - ta.cache_creation_input_tokens;
  d.cache_creation_1h_input_tokens =
      tb.cache_creation_1h_input_tokens - ta.cache_creation_1h_input_tokens;
  d.reasoning_output_tokens = tb.reasoning_output_tokens - ta.reasoning_output_tokens;
  d.total_tokens = tb.total_tokens - ta.total_tokens;
  d.reported_cost_usd = tb.reported_cost_usd - ta.reported_cost_usd;
  d.estimated_cost_usd = tb.estimated_cost_usd - ta.estimated_cost_usd;
  d.effective_cost_usd = tb.effective_cost_usd - ta.effective_cost_usd;
  d.approximate = ta.approximate || tb.approximate;
  out.pricing = diffPricingSummary(*pricer);
  out.tools = compareDiffTools(out.a, out.b);
  out.commands = compareDiffCommands(out.a, out.b);
  out.files.touched = compareDiffStringSets(out.a.files_touched, out.b.files_touched);
  out.files.modified = compareDiffStringSets(out.a.files_modified, out.b.files_modified);
  out.events.total_a = static_cast<int64_t>(sa.events.size());
  out.events.total_b = static_cast<int64_t>(sb.events.size());
  out.events.delta = out.events.total_b - out.events.total_a;
  out.events.by_type = compareDiffCountMaps(side_a.by_type, side_b.by_type);
  return out;
}

std::string EncodeTraceDiff(const TraceDiffResultV1& result, bool indent) {
  return json::Marshal(result, {.indent = indent});
}

}  // namespace wispen::endpoint::dashboard

namespace wispen::endpoint::dashboard::diffpricing {

// The replaceable entry points declared in trace_pricing.h, defined once here
// rather than in every file that includes it.
std::function<pricing::Catalog()> Default = [] { return pricing::Default(); };
std::function<std::filesystem::path(bool)> DefaultOverridesPath = [](bool user_mode) {
  return pricing::DefaultOverridesPath(user_mode);
};
std::function<pricing::LoadedPricer(pricing::Catalog, const std::filesystem::path&, bool)>
    LoadPricer = [](pricing::Catalog catalog, const std::filesystem::path& path, bool strict) {
      return pricing::LoadPricer(std::move(catalog), path, strict);
    };
std::function<AggregateTotals(const std::vector<morvellanobserve::Event>&, const pricing::Pricer&)>
    Aggregate = TokenReportTotals;

}  // namespace wispen::endpoint::dashboard::diffpricing
