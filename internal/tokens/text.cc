// The plain-text forms of the token report and the capture coverage. Every
// table is aligned on its own.
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/sys/sys.h"
#include "lib/tabwriter/tabwriter.h"

namespace wispen::tokens {

namespace {

constexpr tabwriter::Options kTable{.min_width = 2, .tab_width = 4, .padding = 2, .pad_char = ' '};

constexpr std::string_view kUsageColumns = "INPUT\tOUTPUT\tCACHE READ\tCACHE CREATE\tREASONING\tCOST USD\tEST COST USD\tEVENTS\n";

std::string costCell(const Usage& u) { return u.reported.IsZero() ? "-" : u.reported.Format(4); }

void writeUsageRow(std::string& table, std::string_view label, const Usage& u) {
  table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", label.empty() ? "total" : label, u.input_tokens,
                       u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens,
                       u.reasoning_output_tokens, costCell(u), detail::formatEstimate(u), u.events);
}

void flush(std::ostream& out, const std::string& table) { out << tabwriter::Align(table, kTable); }

// `unnamed`: the usage of records the grouping has no key for, a last row
// "(none)" when there is any.
void writeGroups(std::ostream& out, std::string_view title, const std::vector<Group>& groups,
                 const Usage* unnamed = nullptr) {
  const bool rest = unnamed != nullptr && unnamed->events != 0;
  if (groups.empty() && !rest) return;
  out << "\n";
  std::string table = fmt::format("{}\t{}", title, kUsageColumns);
  for (const Group& g : groups) writeUsageRow(table, g.key, g.usage);
  if (rest) writeUsageRow(table, "(none)", *unnamed);
  flush(out, table);
}

std::string ratioCell(double ratio, int64_t window) {
  if (window <= 0) return "-";
  return fmt::format("{:.1f}%", ratio * 100);
}

void writeStepRows(std::string& table, const std::vector<Step>& steps, int depth) {
  for (const Step& s : steps) {
    std::string label(sys::TrimSpace(s.name));
    if (label.empty()) label = s.action;
    if (label.empty()) label = s.span_id;
    const Usage& u = s.usage;
    table += fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", std::string(static_cast<size_t>(depth) * 2, ' '),
                         label, s.model, u.input_tokens, u.output_tokens, u.cache_read_input_tokens,
                         u.cache_creation_input_tokens, u.reasoning_output_tokens, costCell(u),
                         detail::formatEstimate(u));
    writeStepRows(table, s.children, depth + 1);
  }
}

void writePricingFooter(std::ostream& out, const Report& r) {
  if (r.events_with_usage == 0 || !r.pricing) return;
  const PricingSummary& p = *r.pricing;
  const bool inForce = p.overrides && p.overrides->error.empty();
  out << "\n";
  if (inForce) {
    out << "COST USD is what the runtimes reported. EST COST USD is an estimate at list price,\n"
           "or at your overrides file's rate for the models it names:\n";
  } else {
    out << "COST USD is what the runtimes reported. EST COST USD is an estimate at list price:\n";
  }
  std::string provenance = "generated " + p.catalog.generated_at;
  if (!p.catalog.commit.empty()) provenance = "commit " + p.catalog.commit.substr(0, 12) + ", " + provenance;
  out << fmt::format("  prices from {} ({});\n", p.catalog.name, provenance);
  if (p.overrides && !p.overrides->error.empty()) {
    out << fmt::format("  overrides file NOT used, list prices only: {};\n", p.overrides->error);
  } else if (inForce) {
    out << fmt::format("  overrides from {} (sha256 {}, {} model(s), {} alias(es));\n", p.overrides->path,
                       p.overrides->sha256.substr(0, 12), p.overrides->models, p.overrides->aliases);
    std::string named;
    for (const ModelPricing& m : p.models) {
      if (m.source != "override" && m.alias.empty()) continue;
      if (!named.empty()) named += ", ";
      named += m.model;
    }
    if (!named.empty()) out << fmt::format("  priced by the overrides file: {};\n", named);
  }
  if (inForce) {
    out << fmt::format("  catalog rates are {} tier, no batch, priority or subscription discounts;\n", p.tier);
  } else {
    out << fmt::format("  {} tier, no batch, priority or subscription discounts;\n", p.tier);
  }
  out << "  cache writes are priced at the 5m rate unless the source reported them as 1h writes.\n";
  out << "Effective cost (reported where the runtime reported one, the estimate elsewhere): "
      << detail::effectiveString(r.totals) << " USD";
  if (!r.totals.cost_source.empty()) out << " [" << r.totals.cost_source << "]";
  // A total that leaves tokens out says so beside it.
  if (r.totals.unpriced_tokens > 0) {
    out << " + " << detail::groupedCount(r.totals.unpriced_tokens) << " tokens of " << p.unpriced.size()
        << (p.unpriced.size() == 1 ? " unpriced model" : " unpriced models");
  }
  out << "\n";
  if (!p.unpriced.empty()) {
    std::string names;
    for (const UnpricedModel& u : p.unpriced) {
      if (!names.empty()) names += ", ";
      names += u.model.empty() ? "(no model)" : u.model;
    }
    out << fmt::format("Not in EST COST USD: {} event(s), {} tokens from models the catalog does not price: {}\n",
                       r.totals.unpriced_events, r.totals.unpriced_tokens, names);
    out << "  'wispen pricing show <model>' explains a lookup; an overrides file can price the rest.\n";
  }
}

}  // namespace

namespace detail {

std::string groupedCount(int64_t n) {
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string formatEstimate(const Usage& u) {
  if (u.estimated.value > 0) return u.estimated.Format(4);
  if (u.estimated_cost_usd > 0) return fmt::format("{:.4f}", u.estimated_cost_usd);
  if (u.unpriced_events > 0) return "?";
  return "-";
}

std::string effectiveString(const Usage& u) {
  if (u.effectiveReported.IsZero()) return u.effectiveEstimated.Format(4);
  return (Decimal::FromMicrodollars(u.effectiveEstimated) + u.effectiveReported).Format(4);
}

}  // namespace detail

void RenderText(std::ostream& out, const Report& r) {
  out << fmt::format("Token usage report ({} of {} events carry usage)\n\n", r.events_with_usage, r.total_events);
  std::string totals = fmt::format("TOTALS\t{}", kUsageColumns);
  writeUsageRow(totals, "total", r.totals);
  flush(out, totals);
  writeGroups(out, "BY MODEL", r.by_model);
  writeGroups(out, "BY SESSION", r.by_session);
  writeGroups(out, "BY USER", r.by_user, &r.without_user);
  writeGroups(out, "BY HARNESS", r.by_harness);
  writeGroups(out, "BY REPOSITORY", r.by_repository, &r.without_repository);
  writeGroups(out, "BY RUN", r.by_run);
  if (!r.utilization.empty()) {
    out << "\n";
    std::string table = "CONTEXT UTILIZATION\tWINDOW\tCALLS\tMAX INPUT\tMAX\tP95\tNEAR LIMIT\n";
    for (const ModelUtilization& m : r.utilization) {
      table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", m.model,
                           m.context_window > 0 ? std::to_string(m.context_window) : std::string("unknown"),
                           m.calls, m.max_input_tokens, ratioCell(m.max_ratio, m.context_window),
                           ratioCell(m.p95_ratio, m.context_window), m.near_limit_calls);
    }
    flush(out, table);
  }
  if (!r.series.empty()) {
    out << "\n";
    std::string table = fmt::format("BUCKET\t{}", kUsageColumns);
    for (const TimeBucket& b : r.series) writeUsageRow(table, b.start, b.usage);
    flush(out, table);
  }
  if (r.session_detail) {
    out << fmt::format("\nSESSION {}\n", r.session_detail->session_id);
    std::string table =
        "STEP\tMODEL\tINPUT\tOUTPUT\tCACHE READ\tCACHE CREATE\tREASONING\tCOST USD\tEST COST USD\n";
    writeStepRows(table, r.session_detail->steps, 0);
    flush(out, table);
  }
  writePricingFooter(out, r);
}

void RenderCoverageText(std::ostream& out, const CoverageReport& r) {
  out << fmt::format("Token coverage over {} events: {} runtime(s) reporting usage, {} silent\n", r.total_events,
                     r.covered, r.silent);
  if (r.total_events == 0) {
    out << "\nNo events in this window, so coverage cannot be judged. Widen --since/--until.\n";
    return;
  }
  out << "\n";
  std::string table = "RUNTIME\tSTATUS\tINSTALLED\tEVENTS\tUSAGE EVENTS\tTOKENS\tNOTE\n";
  for (const RuntimeCoverage& c : r.runtimes) {
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.harness, c.status, c.installed ? "yes" : "no", c.events,
                         c.usage_events, c.tokens, c.reason);
  }
  flush(out, table);
  if (r.silent > 0) {
    out << "\nSilent runtimes produced events but no token usage, and Wispen is built to read\n"
           "usage from them. Check that the runtime is current and its hooks or OTLP export\n"
           "are still configured: wispen endpoint status, wispen endpoint doctor.\n"
           "Where the note names a sync command, usage arrives only when that sync runs.\n";
  }
}

}  // namespace wispen::tokens
