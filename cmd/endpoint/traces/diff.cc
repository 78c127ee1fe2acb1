// `endpoint traces diff`: two traces side by side, as indented JSON or as a
// report of aligned tables and plus/minus lists sized for a terminal (long
// titles and commands cut, long command lists capped).
#include <fmt/format.h>

#include <cmath>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/traces/traces.h"
#include "cmd/endpoint/traces/traces_detail.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/unicode/unicode.h"

namespace wispen::cmd {

namespace dashboard = endpoint::dashboard;

namespace {

constexpr int kCommandCap = 25;
constexpr int kCommandWidth = 120;
constexpr int kTitleWidth = 80;

std::string CostCell(double usd) { return usd != 0 ? fmt::format("${:.4f}", usd) : "-"; }

// Lays out one table's tab-separated lines and writes it whole.
void WriteTable(cli::Writer& out, const std::string& lines) {
  tabwriter::Options options;
  options.min_width = 2;
  options.padding = 2;
  out.Write(tabwriter::Align(lines, options));
}

std::string Row(std::string_view label, int64_t a, int64_t b, int64_t delta) {
  return fmt::format("{}\t{}\t{}\t{}\n", label, a, b, signedInt(delta));
}

}  // namespace

std::string cleanTraceDiffCell(std::string_view text) {
  std::string out = collapseTraceSpace(text);
  return out.empty() ? "-" : out;
}

std::string truncatePlainCell(std::string_view text, int max) {
  std::string clean = cleanTraceDiffCell(text);
  if (max <= 0) return clean;
  // Byte offsets of the first characters, up to one past the limit.
  std::vector<size_t> starts;
  for (size_t i = 0; i < clean.size() && starts.size() <= static_cast<size_t>(max);) {
    starts.push_back(i);
    i += static_cast<size_t>(std::max(1, unicode::DecodeRune(clean, i).width));
  }
  if (starts.size() <= static_cast<size_t>(max)) return clean;
  if (max == 1) return clean.substr(0, starts[1]);
  return clean.substr(0, starts[static_cast<size_t>(max - 1)]) + "…";
}

std::string signedInt(int64_t n) { return n > 0 ? fmt::format("+{}", n) : fmt::format("{}", n); }

std::string formatUSDDelta(double usd) {
  if (usd > 0) return fmt::format("+${:.4f}", usd);
  if (usd < 0) return fmt::format("-${:.4f}", std::fabs(usd));
  return "$0.0000";
}

std::string formatUsageSource(const dashboard::TraceDiffTokensV1& tokens) {
  if (tokens.approximate && tokens.source.find("approximate") == std::string::npos)
    return tokens.source + " (approximate)";
  return tokens.source;
}

void printDiffSet(cli::Writer& out, const std::vector<std::string>& only_a,
                  const std::vector<std::string>& only_b, int cap,
                  const std::vector<std::string>& both, int width) {
  if (only_a.empty() && only_b.empty() && both.empty()) {
    out.Write("  (none)\n");
    return;
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"- [only A]", &only_a}, {"+ [only B]", &only_b}, {"= [both]  ", &both}};
  for (const auto& [label, list] : lists) {
    size_t shown = list->size();
    if (cap >= 1 && static_cast<size_t>(cap) < list->size()) shown = static_cast<size_t>(cap);
    std::string text;
    for (size_t i = 0; i < shown; ++i) {
      std::string entry =
          width >= 1 ? truncatePlainCell((*list)[i], width) : cleanTraceDiffCell((*list)[i]);
      text += fmt::format("  {} {}\n", label, cli::ShownText(out, entry));
    }
    if (shown < list->size()) {
      text += fmt::format("  ... ({} more omitted; pass --json for full output)\n",
                          list->size() - shown);
    }
    out.Write(text);
  }
}

void printPlainTraceDiff(cli::Writer& out, const dashboard::TraceDiffResultV1& r) {
  auto shown = [&](std::string_view text) { return cli::ShownText(out, text); };
  auto model = [](const morvellanobserve::TraceSummaryV1& t) {
    return cleanTraceDiffCell(t.model ? t.model->primary : "");
  };
  auto title = [](const morvellanobserve::TraceSummaryV1& t) {
    return truncatePlainCell(traceFirstNonEmpty({t.title, t.id}), kTitleWidth);
  };
  const auto& a = r.a.trace;
  const auto& b = r.b.trace;
  std::string trace = "TRACE\tA\tB\n";
  trace += fmt::format("ID\t{}\t{}\n", shown(a.id), shown(b.id));
  trace += fmt::format("Harness\t{}\t{}\n", shown(cleanTraceDiffCell(a.harness.name)),
                       shown(cleanTraceDiffCell(b.harness.name)));
  trace += fmt::format("Model\t{}\t{}\n", shown(model(a)), shown(model(b)));
  trace += fmt::format("Title\t{}\t{}\n", shown(title(a)), shown(title(b)));
  trace += fmt::format("Events\t{}\t{}\n", r.events.total_a, r.events.total_b);
  WriteTable(out, trace);
  out.Write("\n");

  const auto& ta = r.tokens.a;
  const auto& tb = r.tokens.b;
  const auto& td = r.tokens.delta;
  std::string tokens = "TOKENS & COST\tA\tB\tDELTA (B-A)\n";
  tokens += Row("Input tokens", ta.input_tokens, tb.input_tokens, td.input_tokens);
  tokens += Row("Output tokens", ta.output_tokens, tb.output_tokens, td.output_tokens);
  tokens += Row("Cache read", ta.cache_read_input_tokens, tb.cache_read_input_tokens,
                td.cache_read_input_tokens);
  tokens += Row("Cache create", ta.cache_creation_input_tokens, tb.cache_creation_input_tokens,
                td.cache_creation_input_tokens);
  if (ta.cache_creation_1h_input_tokens > 0 || tb.cache_creation_1h_input_tokens > 0)
    tokens += Row("Cache create (1h)", ta.cache_creation_1h_input_tokens,
                  tb.cache_creation_1h_input_tokens, td.cache_creation_1h_input_tokens);
  if (ta.reasoning_output_tokens > 0 || tb.reasoning_output_tokens > 0)
    tokens += Row("Reasoning tokens", ta.reasoning_output_tokens, tb.reasoning_output_tokens,
                  td.reasoning_output_tokens);
  tokens += Row("Total tokens", ta.total_tokens, tb.total_tokens, td.total_tokens);
  auto cost = [&](std::string_view label, double va, double vb, double delta) {
    if (va > 0 || vb > 0)
      tokens +=
          fmt::format("{}\t{}\t{}\t{}\n", label, CostCell(va), CostCell(vb), formatUSDDelta(delta));
  };
  cost("Reported cost (USD)", ta.reported_cost_usd, tb.reported_cost_usd, td.reported_cost_usd);
  cost("Estimated cost (USD)", ta.estimated_cost_usd, tb.estimated_cost_usd, td.estimated_cost_usd);
  cost("Effective cost (USD)", ta.effective_cost_usd, tb.effective_cost_usd, td.effective_cost_usd);
  tokens += fmt::format("Usage source\t{}\t{}\t{}\n", shown(formatUsageSource(ta)),
                        shown(formatUsageSource(tb)), td.approximate ? "approximate" : "-");
  WriteTable(out, tokens);
  if (td.approximate) {
    out.Write(
        "Note: at least one side uses pre-upgrade history or partial logs without full "
        "deduplication keys; token/cost deltas are approximate.\n");
  }
  out.Write("\n");

  const auto& tools = r.tools;
  std::string tool_table = "TOOLS & ERRORS\tA\tB\tDELTA (B-A)\n";
  tool_table += Row("Tool calls", tools.total_a, tools.total_b, tools.delta);
  tool_table += Row("Failed tools", tools.failed_tools_a, tools.failed_tools_b, tools.failed_delta);
  tool_table += Row("Error events", tools.error_events_a, tools.error_events_b, tools.errors_delta);
  for (const auto& row : tools.by_tool)
    tool_table += Row("Tool: " + shown(cleanTraceDiffCell(row.name)), row.a, row.b, row.delta);
  WriteTable(out, tool_table);
  out.Write("\n");

  const auto& c = r.commands;
  out.Write(fmt::format("COMMANDS (A: {} total / {} failed, B: {} total / {} failed, delta: {})\n",
                        c.total_a, c.failed_a, c.total_b, c.failed_b, signedInt(c.delta)));
  printDiffSet(out, c.only_a, c.only_b, kCommandCap, c.both, kCommandWidth);
  out.Write("\n");
  out.Write("FILES MODIFIED\n");
  printDiffSet(out, r.files.modified.only_a, r.files.modified.only_b, 0, r.files.modified.both, 0);
  out.Write("\n");
  out.Write("FILES TOUCHED\n");
  printDiffSet(out, r.files.touched.only_a, r.files.touched.only_b, 0, r.files.touched.both, 0);
}

Status runEndpointTracesDiff(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string log_path = endpointTraceLogPath();
  offerTraceHistory(cmd, log_path, true);
  const bool user_mode = selectedUserMode();
  auto loaded = dashboard::diffpricing::LoadPricer(
      dashboard::diffpricing::Default(), dashboard::diffpricing::DefaultOverridesPath(user_mode),
      false);
  if (loaded.error) return *loaded.error;
  auto result = dashboard::DiffTraces(log_path, args.size() > 0 ? args[0] : "",
                                      args.size() > 1 ? args[1] : "", user_mode, &loaded.pricer);
  if (!result) return result.error();
  cli::Writer& out = cmd.OutOrStdout();
  if (storedBool("json")) {
    out.Write(dashboard::EncodeTraceDiff(*result, true) + "\n");
  } else {
    printPlainTraceDiff(out, *result);
  }
  return {};
}

}  // namespace wispen::cmd
