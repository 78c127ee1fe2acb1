// `wispen traces` and `endpoint traces list|search|show`: traces read from
// the local history when it exists, else folded from the runtime log, as
// plain text or one line of JSON. Text that agents wrote is shown with its
// control characters escaped whatever the output is (a pager or `tee` passes
// a pipe on to a terminal), so a recorded prompt cannot retitle, clear or
// otherwise drive the reader's terminal.
#include "cmd/endpoint/traces/traces.h"

#include <fmt/format.h>
#include <strings.h>

#include <cstdlib>
#include <set>

#include "cmd/cmdutil/not_found.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/traces/traces_detail.h"
#include "cmd/memory/memory.h"
#include "cmd/root.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/endpoint/traceview/traceview.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::cmd {

namespace dashboard = endpoint::dashboard;
namespace mo = morvellanobserve;

std::function<Status(const std::string&, int, int)> runTraceBrowser = [](const std::string& log_path,
                                                                          int in_fd, int out_fd) {
  return endpoint::traceview::Run(log_path, in_fd, out_fd, selectedUserMode());
};

bool defaultTraceInteractive() {
  if (!isTerminal(0) || !isTerminal(1)) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || ::strcasecmp(term, "dumb") != 0;
}
std::function<bool()> traceInteractive = defaultTraceInteractive;
tracePromptStreams tracePrompt;

namespace {

std::string Shown(const cli::Writer& w, std::string_view text) { return cli::ShownText(w, text); }

void WriteJSONLine(cli::Writer& out, std::string json) {
  json += '\n';
  out.Write(json);
}

}  // namespace

std::string endpointTraceLogPath() {
  return endpoint::lifecycle::ResolveRuntimeLog(selectedUserMode(), selectedLogPath())
      .EffectiveLogPath;
}

namespace {

// The log the trace commands read, refused when --log-path names one that
// does not exist.
Result<std::string> namedTraceLog() {
  std::string log_path = endpointTraceLogPath();
  if (Status named = RequireNamedLog(selectedLogPath(), log_path); !named) return named.error();
  return log_path;
}

}  // namespace

dashboard::TraceQuery endpointTraceQuery() {
  dashboard::TraceQuery q;
  q.events.text = storedString("traces.query");
  q.Limit = storedInt("traces.limit");
  q.Page = storedInt("traces.page");
  q.State = storedString("traces.state");
  q.Visibility = storedString("traces.visibility");
  q.EventTypes = dashboard::splitCSV(storedString("traces.event-type"));
  q.ResultLevel = storedString("traces.result-level");
  q.Offset = storedInt("traces.offset");
  q.AroundEvent = storedInt("traces.around-event");
  q.Before = storedInt("traces.before");
  q.After = storedInt("traces.after");
  return q;
}

Result<dashboard::TraceQuery> endpointTraceFilteredQuery() {
  dashboard::TraceQuery q = endpointTraceQuery();
  q.events.harness = storedString("traces.harness");
  q.events.repository = storedString("traces.repository");
  auto since = parseMemoryTime("since", storedString("traces.since"));
  if (!since) return since.error();
  auto until = parseMemoryTime("until", storedString("traces.until"));
  if (!until) return until.error();
  if (*since && *until && **since > **until) return Error("since must be at or before until");
  if (*since) q.events.since = mo::Time::FromTimePoint(**since);
  if (*until) q.events.until = mo::Time::FromTimePoint(**until);
  return q;
}

std::string collapseTraceSpace(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::DecodeRune(text, i);
    if (unicode::IsSpace(d.rune)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

std::string indentTraceText(std::string_view text) {
  std::string_view trimmed = sys::TrimSpace(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = trimmed.find('\n', start);
    if (start > 0) out += '\n';
    out += "  ";
    out.append(trimmed.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string traceFirstNonEmpty(std::initializer_list<std::string_view> texts) {
  return dashboard::firstNonEmpty(texts);
}

void printPlainTraceList(cli::Writer& out, const mo::TraceListResultV1& result,
                         const std::string& log_path) {
  // The findings of the sessions listed, read from their records alone.
  std::set<std::string> sessions;
  for (const mo::TraceSummaryV1& t : result.traces)
    if (t.session) sessions.insert(t.session->id);
  auto findings = dashboard::FindingsBySession(selectedUserMode(), log_path, "", &sessions);
  for (const mo::TraceSummaryV1& t : result.traces) {
    std::string suffix;
    if (t.session) {
      if (auto f = findings.find(t.session->id); f != findings.end())
        suffix = fmt::format("\t{} ({} finding{})", Shown(out, f->second.max_severity),
                             f->second.count, f->second.count == 1 ? "" : "s");
    }
    if (!t.sharing.url.empty()) {
      suffix += "\t" + Shown(out, t.sharing.state) + " " + Shown(out, t.sharing.url);
      if (t.sharing.state == "stale" && !t.sharing.refresh_command.empty())
        suffix += " (" + Shown(out, t.sharing.refresh_command) + ")";
    }
    out.Write(fmt::format("{}\t{}\t{}\t{}{}\n", Shown(out, t.id), Shown(out, t.harness.name),
                          Shown(out, t.updated_at), Shown(out, collapseTraceSpace(t.title)),
                          suffix));
  }
  if (result.truncated) {
    out.Write(fmt::format(
        "Showing {} of {} traces; use `wispen endpoint traces list --page` to continue.\n",
        result.returned, result.total_matched));
  }
}

void warnFilteredTraceHistory(cli::Command& cmd, const dashboard::TraceQuery& query) {
  if (!endpoint::dashboard::history::HistoryStoreEnabled()) return;
  const auto& e = query.events;
  if (e.harness.empty() && e.repository.empty() && e.since.IsZero() && e.until.IsZero()) return;
  cmd.ErrOrStderr().Write(
      "Wispen: these filters read the runtime log only; results exclude traces kept only in "
      "local history.\n");
}

Status runTopLevelTraces(cli::Command& cmd, const std::vector<std::string>&) {
  auto named = namedTraceLog();
  if (!named) return named.error();
  const std::string log_path = *named;
  offerTraceHistory(cmd, log_path, true);
  cli::Writer& out = cmd.OutOrStdout();
  if (traceInteractive()) {
    int out_fd = out.Fd() >= 0 ? out.Fd() : 1;
    return runTraceBrowser(log_path, cmd.InFd(), out_fd);
  }
  dashboard::TraceQuery q;
  q.Limit = 100;
  auto list = dashboard::ReadTraceListSaved(log_path, std::move(q));
  if (!list) return list.error();
  printPlainTraceList(out, *list, log_path);
  return {};
}

Status runEndpointTracesList(cli::Command& cmd, const std::vector<std::string>&) {
  auto named = namedTraceLog();
  if (!named) return named.error();
  const std::string log_path = *named;
  auto query = endpointTraceFilteredQuery();
  if (!query) return query.error();
  warnFilteredTraceHistory(cmd, *query);
  offerTraceHistory(cmd, log_path, true);
  auto list = dashboard::ReadTraceListSaved(log_path, *query);
  if (!list) return list.error();
  cli::Writer& out = cmd.OutOrStdout();
  if (storedBool("json")) {
    WriteJSONLine(out, dashboard::EncodeTraceList(*list));
  } else {
    printPlainTraceList(out, *list, log_path);
  }
  return {};
}

Status runEndpointTracesSearch(cli::Command& cmd, const std::vector<std::string>& args) {
  auto query = endpointTraceFilteredQuery();
  if (!query) return query.error();
  query->events.text = args.empty() ? "" : args[0];
  query->ResultLevel = storedString("traces.result-level");
  auto named = namedTraceLog();
  if (!named) return named.error();
  const std::string log_path = *named;
  warnFilteredTraceHistory(cmd, *query);
  offerTraceHistory(cmd, log_path, true);
  auto found = dashboard::SearchTraces(log_path, *query);
  if (!found) return found.error();
  cli::Writer& out = cmd.OutOrStdout();
  if (storedBool("json")) {
    WriteJSONLine(out, dashboard::EncodeTraceSearch(*found));
    return {};
  }
  if (query->ResultLevel == "event") {
    for (const mo::TraceEventMatchV1& m : found->events) {
      std::string text =
          collapseTraceSpace(traceFirstNonEmpty({m.snippet, m.event.title, m.event.summary}));
      out.Write(fmt::format("{}\t#{}\t{}\t{}\n", Shown(out, m.trace.id), m.event.number,
                            Shown(out, m.event.type), Shown(out, text)));
    }
  } else {
    for (const mo::TraceSummaryV1& t : found->traces) {
      out.Write(fmt::format("{}\t{}\t{}\n", Shown(out, t.id), Shown(out, t.harness.name),
                            Shown(out, collapseTraceSpace(t.title))));
    }
  }
  return {};
}

Status runEndpointTracesShow(cli::Command& cmd, const std::vector<std::string>& args) {
  auto named = namedTraceLog();
  if (!named) return named.error();
  const std::string log_path = *named;
  offerTraceHistory(cmd, log_path, true);
  const std::string id = args.empty() ? "" : args[0];
  auto shown = dashboard::ShowTrace(log_path, id, endpointTraceQuery());
  if (!shown) return shown.error();
  if (!*shown) return NotFound(errors::Errorf("trace not found: {}", id));
  const mo::TraceShowResultV1& r = **shown;
  cli::Writer& out = cmd.OutOrStdout();
  if (storedBool("json")) {
    WriteJSONLine(out, dashboard::EncodeTraceShow(r));
    return {};
  }
  // Each line of a multi-line text escaped on its own, so its line feeds
  // stay line feeds on a terminal.
  auto indented = [&](std::string_view text) {
    std::string block = indentTraceText(text);
    std::string shown_block;
    size_t start = 0;
    while (true) {
      size_t nl = block.find('\n', start);
      shown_block += Shown(
          out, std::string_view(block).substr(start, nl == std::string::npos ? nl : nl - start));
      shown_block += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    out.Write(shown_block);
  };
  out.Write(fmt::format("{}\t{}\n", Shown(out, r.trace.id),
                        Shown(out, collapseTraceSpace(r.trace.title))));
  for (const mo::TraceEventV1& e : r.events) {
    out.Write(
        fmt::format("#{}\t{}\t{}\n", e.number, Shown(out, e.type),
                    Shown(out, collapseTraceSpace(traceFirstNonEmpty({e.title, e.summary})))));
    if (e.content && !e.content->text.empty()) indented(e.content->text);
    if (e.command && !e.command->command.empty()) indented(e.command->command);
  }
  if (r.range.returned_events < r.range.total_events) {
    out.Write(fmt::format("Showing {} of {} events from offset {}.\n", r.range.returned_events,
                          r.range.total_events, r.range.offset));
  }
  return {};
}

}  // namespace wispen::cmd
