// The browser's screens: the trace list (heading, search line, day-grouped
// two-line rows, footer) and the detail of one trace (header, a window of
// five events, the selected event's details). Every text that comes from a
// trace is drawn with its control characters escaped, so a recorded prompt
// cannot drive the terminal of whoever browses it.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "internal/endpoint/traceview/traceview.h"
#include "internal/endpoint/traceview/traceview_detail.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/width.h"

namespace wispen::endpoint::traceview {

namespace {

constexpr std::string_view kEllipsis = "…";

struct textStyle {
  std::string open;  // empty: plain text
  std::string Render(std::string_view text) const {
    if (open.empty()) return std::string(text);
    return open + std::string(text) + "\x1b[0m";
  }
};

textStyle MakeStyle(int fg, int bg, bool bold) {
  std::string sgr = bold ? "1;" : "";
  sgr += fmt::format("38;5;{}", fg);
  if (bg >= 0) sgr += fmt::format(";48;5;{}", bg);
  return textStyle{"\x1b[" + sgr + "m"};
}

struct styles {
  textStyle title = MakeStyle(99, -1, true);
  textStyle muted = MakeStyle(245, -1, false);
  textStyle selected = MakeStyle(15, 237, true);
  textStyle error = MakeStyle(203, -1, false);
  textStyle rule = MakeStyle(240, -1, false);
};

// The view being drawn styles its text only when its model allows colour.
thread_local bool plain_view = false;

const styles& Styles() {
  static const styles s;
  static const styles none{{}, {}, {}, {}, {}};
  return plain_view ? none : s;
}

// No line wider than the terminal: each is cut to `width` columns with an
// ellipsis (escape sequences take no column), and a cut styled line ends
// its style.
std::string FitViewLines(const std::string& text, int width) {
  if (width <= 0) return text;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (nl == std::string::npos ? text.size() : nl) - start);
    if (unicode::DisplayWidth(line) > width) {
      out += unicode::TruncateWidth(line, width, kEllipsis);
      if (line.find('\x1b') != std::string_view::npos) out += "\x1b[0m";
    } else {
      out += line;
    }
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string Clean(std::string_view text) { return textquote::EscapeControl(text); }

void Line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

void Rule(std::string& out, int width) {
  std::string bar;
  for (int i = 0, n = std::max(1, width - 4); i < n; ++i) bar += "─";
  Line(out, "  " + Styles().rule.Render(bar));
}

std::string Trimmed(std::string_view s) { return std::string(sys::TrimSpace(s)); }

// A value's JSON text, two-space indented; empty for null.
std::string IndentedJSON(const json::Value& v) {
  if (v.is_null()) return "";
  json::WriteOptions options;
  options.indent = true;
  return json::Encode(v, options);
}

void AddSection(std::vector<std::string>& lines, int width, std::string_view label,
                std::string_view value) {
  std::string trimmed = Trimmed(value);
  if (trimmed.empty()) return;
  lines.push_back(Styles().title.Render(label));
  for (auto& l : detail::wrapLines(trimmed, width)) lines.push_back(std::move(l));
}

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) s += ' ';
    s += p;
    first = false;
  }
  return Trimmed(s);
}

std::string listView(const Model& m) {
  const styles& st = Styles();
  std::string out;
  Line(out, "  " + st.title.Render("W I S P E N   T R A C E S"));
  Rule(out, m.width);
  if (m.searching) {
    Line(out, "  Search › " + Clean(m.searchInput) + "█");
  } else if (!m.query.empty()) {
    Line(out, fmt::format("  Search: {}  {}", st.title.Render(Clean(m.query)),
                          st.muted.Render("(c clear)")));
  } else {
    Line(out, "  " + st.muted.Render("Local endpoint traces · nothing is sent anywhere"));
  }
  if (m.loading) {
    Line(out, "");
    Line(out, "  Loading traces…");
    return out;
  }
  if (m.err) {
    Line(out, "");
    Line(out, "  " + st.error.Render(Clean(m.err->Message())));
    Line(out, "");
    Line(out, "  " + st.muted.Render("r retry · q quit"));
    return out;
  }
  if (m.traces.empty()) {
    Line(out, "");
    Line(out, "  No local traces found.");
    Line(out, "  " + st.muted.Render("Generate agent activity or press / to change the search."));
    return out;
  }
  const int title_width = std::max(12, m.width - 35);
  const int cut = std::max(1, m.width);
  const int n = static_cast<int>(m.traces.size());
  const int end = std::min(n, m.listOffset + visibleTraceCount(m));
  std::string last_date;
  bool first = true;
  for (int i = std::max(0, m.listOffset); i < end; ++i) {
    const mo::TraceSummaryV1& t = m.traces[static_cast<size_t>(i)];
    auto [date, clock] = detail::displayTime(t.updated_at);
    if (first || date != last_date) Line(out, "  " + st.muted.Render(date));
    first = false;
    last_date = date;
    std::string main = fmt::format("{:<8}  {}  {}", clock, detail::fit(t.title, title_width),
                                   Clean(detail::runtimeName(t.harness.name)));
    std::string sub =
        fmt::format("           {} · {} events · {}{}", Clean(detail::tracePath(t)), t.event_count,
                    Clean(detail::contentLabel(t)), detail::sharingLabel(t));
    if (i == m.selected) {
      Line(out, st.selected.Render(unicode::TruncateWidth("  ❯ " + main, cut, kEllipsis)));
      Line(out, st.selected.Render(unicode::TruncateWidth("    " + sub, cut, kEllipsis)));
    } else {
      Line(out, unicode::TruncateWidth("    " + main, cut, kEllipsis));
      Line(out, st.muted.Render(unicode::TruncateWidth("    " + sub, cut, kEllipsis)));
    }
  }
  std::string count = fmt::format("{} traces", m.totalMatched);
  if (static_cast<int64_t>(m.traces.size()) < m.totalMatched)
    count = fmt::format("{} of {} traces loaded", m.traces.size(), m.totalMatched);
  Line(out, "");
  Line(out, "  " + st.muted.Render(count + " · ↑/↓ move · enter open · / search · r refresh · "
                                           "q quit"));
  return out;
}

// The rank of a finding's severity: info 1 up to critical 5, else 0.
int FindingRank(std::string_view severity) {
  static constexpr std::array<std::string_view, 5> kOrder = {"info", "low", "medium", "high",
                                                             "critical"};
  for (size_t i = 0; i < kOrder.size(); ++i)
    if (severity == kOrder[i]) return static_cast<int>(i) + 1;
  return 0;
}

std::string detailView(const Model& m) {
  const styles& st = Styles();
  std::string out;
  const mo::TraceSummaryV1& t = m.detail.trace;
  std::string title = t.title;
  if (title.empty() && !m.traces.empty()) {
    size_t i = std::min(static_cast<size_t>(std::max(0, m.selected)), m.traces.size() - 1);
    title = m.traces[i].title;
  }
  const int header_width = std::max(20, m.width - 4);
  Line(out, "  " + st.title.Render(detail::truncate(title, header_width)));
  Line(out, "  " + st.muted.Render(fmt::format(
                       "{} · {} · {}{} · filter: {}", Clean(detail::runtimeName(t.harness.name)),
                       Clean(detail::tracePath(t)), Clean(detail::localStamp(t.updated_at)),
                       detail::traceUsageLabel(t), m.filterLabel)));
  for (const std::string& l : detail::sharingLines(t))
    Line(out, "  " + st.muted.Render(detail::truncate(l, header_width)));
  Rule(out, m.width);
  if (m.loading) {
    Line(out, "");
    Line(out, "  Loading events…");
    return out;
  }
  if (m.err) {
    Line(out, "");
    Line(out, "  " + st.error.Render(Clean(m.err->Message())));
    return out;
  }
  const auto& events = m.detail.events;
  if (!m.findings.empty()) {
    // The session's findings first, each with the numbers of the events
    // it cites; the events themselves carry a mark below.
    std::string highest;
    for (const TraceFinding& f : m.findings)
      if (FindingRank(f.severity) > FindingRank(highest)) highest = f.severity;
    const size_t n = m.findings.size();
    Line(out, "  " + st.error.Render(detail::truncate(
                         fmt::format("Findings: {} ({} finding{})", highest, n, n == 1 ? "" : "s"),
                         header_width)));
    for (size_t i = 0; i < n && i < static_cast<size_t>(detail::kShownFindings); ++i) {
      const TraceFinding& f = m.findings[i];
      std::string numbers;
      for (const mo::TraceEventV1& e : events)
        if (detail::cites(f, e)) numbers += fmt::format("{}#{}", numbers.empty() ? "" : ", ", e.number);
      // The cited events before the title, so a narrow screen keeps them.
      std::string text = fmt::format("! {} {}", f.severity, f.rule_id);
      if (!numbers.empty()) text += " · events " + numbers;
      text += ": " + dashboard::firstNonEmpty({f.title, f.reason});
      Line(out, "  " + detail::truncate(text, header_width));
    }
    if (n > static_cast<size_t>(detail::kShownFindings))
      Line(out, "  " + st.muted.Render(fmt::format("… and {} more", n - detail::kShownFindings)));
  }
  if (!events.empty()) {
    const int n = static_cast<int>(events.size());
    const int selected = std::clamp(m.eventIndex, 0, n - 1);
    auto [first, end] = detail::eventWindow(n, selected);
    const int cut = std::max(1, m.width);
    for (int i = first; i < end; ++i) {
      const mo::TraceEventV1& e = events[static_cast<size_t>(i)];
      // Local times; a line with the date where it changes from the event
      // before (the header gives the first one).
      auto [date, clock] = detail::eventTime(e.timestamp);
      if (detail::opensDate(events, i)) Line(out, "    " + st.muted.Render(date));
      std::string line = fmt::format("#{:<4} {:<8} {:<16} {}", e.number, clock, Clean(e.type),
                                     detail::eventTitle(e));
      // With findings, each event line opens with the mark of a cited one.
      if (!m.findings.empty()) line = (detail::citedByFinding(m, e) ? "! " : "  ") + line;
      if (i == selected) {
        Line(out, st.selected.Render(unicode::TruncateWidth("  ❯ " + line, cut, kEllipsis)));
      } else {
        Line(out, unicode::TruncateWidth("    " + line, cut, kEllipsis));
      }
    }
    Rule(out, m.width);
    std::vector<std::string> lines =
        detail::eventDetails(header_width, events[static_cast<size_t>(selected)]);
    const int count = static_cast<int>(lines.size());
    const int scroll = std::max(0, std::min(m.detailScroll, count - 1));
    const int stop = std::min(count, scroll + detailPageHeight(m));
    for (int i = scroll; i < stop; ++i) Line(out, "  " + lines[static_cast<size_t>(i)]);
  } else {
    Line(out, "");
    Line(out, "  No events match this filter.");
  }
  const auto& range = m.detail.range;
  if (range.returned_events < range.total_events) {
    Line(out, "");
    Line(out, "  " + st.error.Render(fmt::format("Showing {} of {} events", range.returned_events,
                                                 range.total_events)));
  }
  Line(out, "");
  Line(out, "  " + st.muted.Render("esc back · ↑/↓ event · pgup/pgdn details · 1 all · 2 messages "
                                   "· 3 tools · 4 errors · q quit"));
  return out;
}

}  // namespace

std::string View(const Model& m) {
  if (m.width == 0) return "Loading Wispen traces…";
  plain_view = !m.color;
  std::string out = m.mode == viewMode::kDetail ? detailView(m) : listView(m);
  plain_view = false;
  return FitViewLines(out, m.width);
}

namespace detail {

std::string truncate(std::string_view text, int width) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  flat = Clean(flat);
  if (width <= 0) return flat;
  return unicode::TruncateWidth(flat, width, kEllipsis);
}

std::string fit(std::string_view text, int width) {
  std::string s = truncate(text, width);
  int w = unicode::DisplayWidth(s);
  if (w < width) s.append(static_cast<size_t>(width - w), ' ');
  return s;
}

std::vector<std::string> wordWrap(std::string_view text, int width) {
  if (width <= 0) return {std::string(text)};
  std::vector<std::string> out;
  std::string line;
  int line_width = 0;
  size_t at = 0;
  while (at < text.size()) {
    // The next word and the blanks before it; blanks at the end are dropped.
    const size_t word_start = text.find_first_not_of(' ', at);
    if (word_start == std::string_view::npos) break;
    size_t word_end = text.find(' ', word_start);
    if (word_end == std::string_view::npos) word_end = text.size();
    std::string_view gap = text.substr(at, word_start - at);
    const std::string_view word = text.substr(word_start, word_end - word_start);
    at = word_end;
    const int gap_width = unicode::DisplayWidth(gap);
    const int word_width = unicode::DisplayWidth(word);
    if (line_width + gap_width + word_width <= width) {
      line.append(gap);
      line.append(word);
      line_width += gap_width + word_width;
      continue;
    }
    if (line_width > 0) {
      // The blanks where a line breaks go with the break.
      out.push_back(std::move(line));
      line.clear();
      line_width = 0;
      gap = {};
    }
    // A word wider than a line is cut where it must be.
    std::vector<std::string> pieces = unicode::HardWrap(std::string(gap) + std::string(word), width);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) out.push_back(std::move(pieces[i]));
    if (!pieces.empty()) {
      line = std::move(pieces.back());
      line_width = unicode::DisplayWidth(line);
    }
  }
  if (!line.empty() || out.empty()) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> wrapLines(std::string_view text, int width) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) {
      out.emplace_back();
    } else {
      for (auto& l : wordWrap(Clean(piece), width)) out.push_back(std::move(l));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> eventDetails(int width, const mo::TraceEventV1& e) {
  const styles& st = Styles();
  std::vector<std::string> lines;
  lines.push_back(st.title.Render(fmt::format("#{} {}", e.number, Clean(e.type))));
  lines.push_back(st.muted.Render(Clean(Trimmed(localStamp(e.timestamp) + "  " + e.action))));
  AddSection(lines, width, "Summary",
             dashboard::firstNonEmpty({e.content ? e.content->text : "", e.summary}));
  // A command and its output come first: they are what the row is about,
  // and the tool's raw arguments and result repeat them at length.
  if (e.command) {
    AddSection(lines, width, "Command", e.command->command);
    if (e.command->output) AddSection(lines, width, "Output", e.command->output->text);
  }
  if (e.tool) {
    AddSection(lines, width, "Tool", Joined({e.tool->name, e.tool->command, e.tool->path}));
    AddSection(lines, width, "Arguments", IndentedJSON(e.tool->arguments));
    AddSection(lines, width, "Result", IndentedJSON(e.tool->result));
  }
  if (e.file) {
    AddSection(lines, width, "File", Joined({e.file->operation, e.file->path}));
    if (e.file->diff) AddSection(lines, width, "Diff", e.file->diff->text);
  }
  if (e.mcp)
    AddSection(lines, width, "MCP",
               Joined({e.mcp->server, e.mcp->tool, e.mcp->method, e.mcp->resource_uri}));
  if (e.approval)
    AddSection(lines, width, "Approval", Joined({e.approval->decision, e.approval->reason}));
  if (e.usage)
    AddSection(
        lines, width, "Usage",
        fmt::format("input {} · output {} · cache read {} · cost ${:.6f}", e.usage->input_tokens,
                    e.usage->output_tokens, e.usage->cache_read_input_tokens, e.usage->cost_usd));
  return lines;
}

std::string eventTitle(const mo::TraceEventV1& e) {
  return truncate(
      dashboard::firstNonEmpty({e.title, e.summary, e.content ? e.content->text : "", e.action}),
      100);
}

std::pair<std::string, std::string> displayTime(std::string_view timestamp) {
  auto parsed = sys::ParseRFC3339(timestamp);
  if (!parsed) return {"Unknown date", "--:--"};
  const time_t secs = std::chrono::system_clock::to_time_t(*parsed);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return {"Unknown date", "--:--"};
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string date = fmt::format("{}, {} {}", kDays[static_cast<size_t>(local.tm_wday % 7)],
                                 kMonths[static_cast<size_t>(local.tm_mon % 12)], local.tm_mday);
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  std::string clock =
      fmt::format("{}:{:02} {}", hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
  return {date, clock};
}

namespace {

// The local time of an RFC 3339 text; false when it does not read as one.
bool localTime(std::string_view timestamp, struct tm& local) {
  auto parsed = sys::ParseRFC3339(timestamp);
  if (!parsed) return false;
  const time_t secs = std::chrono::system_clock::to_time_t(*parsed);
  return localtime_r(&secs, &local) != nullptr;
}

std::string localDate(const struct tm& local) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {} {} {}", kDays[static_cast<size_t>(local.tm_wday % 7)],
                     kMonths[static_cast<size_t>(local.tm_mon % 12)], local.tm_mday,
                     local.tm_year + 1900);
}

}  // namespace

std::pair<std::string, std::string> eventTime(std::string_view timestamp) {
  struct tm local {};
  if (!localTime(timestamp, local)) return {"Unknown date", "--:--:--"};
  return {localDate(local),
          fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec)};
}

bool opensDate(const std::vector<mo::TraceEventV1>& events, int i) {
  if (i <= 0 || i >= static_cast<int>(events.size())) return false;
  return eventTime(events[static_cast<size_t>(i)].timestamp).first !=
         eventTime(events[static_cast<size_t>(i - 1)].timestamp).first;
}

int dateLines(const Model& m) {
  const auto& events = m.detail.events;
  if (events.empty()) return 0;
  const int n = static_cast<int>(events.size());
  auto [first, end] = eventWindow(n, std::clamp(m.eventIndex, 0, n - 1));
  int lines = 0;
  for (int i = first; i < end; ++i) lines += opensDate(events, i) ? 1 : 0;
  return lines;
}

std::string localStamp(std::string_view timestamp) {
  if (sys::TrimSpace(timestamp).empty()) return "";
  auto [date, clock] = eventTime(timestamp);
  if (date == "Unknown date") return std::string(timestamp);
  return date + " " + clock;
}

std::string runtimeName(std::string_view harness) {
  if (auto r = runtimes::catalog::Find(harness)) return std::string(runtimes::catalog::DisplayName(*r));
  return std::string(harness);
}

std::string tracePath(const mo::TraceSummaryV1& t) {
  if (t.session && !t.session->working_directory.empty()) return t.session->working_directory;
  if (t.repository && !t.repository->path.empty()) return t.repository->path;
  return "local";
}

std::string contentLabel(const mo::TraceSummaryV1& t) {
  std::string label = t.content.retention.empty() ? "metadata" : t.content.retention;
  if (t.content.has_redactions) label += ", redacted";
  if (t.content.has_truncations) label += ", truncated";
  return label;
}

std::string sharingLabel(const mo::TraceSummaryV1& t) {
  if (t.sharing.url.empty()) return "";
  return t.sharing.state == "stale" ? " · shared (stale)" : " · shared";
}

std::string traceUsageLabel(const mo::TraceSummaryV1& t) {
  if (!t.token_usage) return "";
  const int64_t total = t.token_usage->input_tokens + t.token_usage->output_tokens;
  if (t.token_usage->cost_usd > 0)
    return fmt::format(" · {} tokens · ${:.4f}", total, t.token_usage->cost_usd);
  return fmt::format(" · {} tokens", total);
}

std::vector<std::string> sharingLines(const mo::TraceSummaryV1& t) {
  std::vector<std::string> lines;
  if (t.sharing.url.empty()) return lines;
  const bool stale = t.sharing.state == "stale";
  lines.push_back(fmt::format("Shared ({}, {}): {}",
                              dashboard::firstNonEmpty({t.sharing.visibility, "direct"}),
                              stale ? "stale: newer local activity" : "shared", t.sharing.url));
  if (stale && !t.sharing.refresh_command.empty())
    lines.push_back("Refresh with: " + t.sharing.refresh_command);
  return lines;
}

std::pair<int, int> eventWindow(int count, int selected) {
  if (count <= 5) return {0, count};
  int first = std::max(0, selected - 2);
  if (first + 5 > count) first = count - 5;
  return {first, first + 5};
}

}  // namespace detail

}  // namespace wispen::endpoint::traceview
