#include "cmd/endpoint/sync/runtime_status.h"

#include <fmt/core.h>
#include <time.h>

#include "lib/sys/sys.h"

namespace wispen::cmd {

std::string statusUTCSeconds(int64_t unix_ms) {
  if (unix_ms <= 0) return "";
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void printSessionsStatus(cli::Writer& out, std::string_view name, std::string_view dir,
                         bool present, const std::vector<SessionStatusLine>& lines) {
  if (!present) {
    out.Print("{} sessions: none ({} does not exist)\n", name, ShownText(out, dir));
    return;
  }
  out.Print("{} sessions: {} in {}\n", name, lines.size(), ShownText(out, dir));
  for (const SessionStatusLine& l : lines) {
    out.Write(fmt::format("  {}  {}  {}  {}", ShownText(out, l.id),
                          l.collected ? "collected" : "pending", l.progress,
                          ShownText(out, l.workspace)) +
              l.suffix + "\n");
  }
}

void printDirectoryStatus(cli::Writer& out, std::string_view label, std::string_view dir,
                          bool present, std::string_view missing, std::string_view state_path,
                          const std::vector<DirectorySessionStatus>& rows) {
  out.Print("{}: {}\n", label, ShownText(out, dir));
  if (!present) {
    out.Print("{}\n", missing);
    return;
  }
  out.Print("Collector state: {}\n", ShownText(out, state_path));
  out.Print("Sessions: {}\n", rows.size());
  for (const DirectorySessionStatus& row : rows) {
    out.Print("  {} {}{} line={} size={} workspace={}\n", row.collected ? "collected" : "pending",
              ShownText(out, row.session_id), row.is_sidechain ? " sidechain" : "",
              row.collected_line, row.size_bytes, ShownText(out, row.workspace));
  }
}

std::vector<SessionStatusLine> sessionFileLines(const std::vector<SessionFileStatus>& rows) {
  std::vector<SessionStatusLine> lines;
  for (const SessionFileStatus& row : rows) {
    lines.push_back({.id = row.session_id,
                     .collected = row.collected,
                     .progress = fmt::format("line {}", row.collected_line),
                     .workspace = std::string(sys::TrimSpace(row.workspace))});
  }
  return lines;
}

void reportUnreadableLines(cli::Writer& out, int64_t n, std::string_view where) {
  if (n > 0) out.Print("  {} unreadable line(s) in {}\n", n, where);
}

void printSessionLogStatus(cli::Writer& out, std::string_view name, std::string_view dir,
                           bool present, const std::vector<SessionLogStatus>& rows) {
  printStatusRows(
      out, name, dir, present, rows,
      [](const SessionLogStatus& row) {
        return fmt::format("line {}/{}", row.collected_line, row.last_line);
      },
      [](const SessionLogStatus& row) {
        return row.spool_bytes > 0 ? fmt::format("  (spool {}B awaiting drain)", row.spool_bytes)
                                   : std::string();
      });
}

void reportPartialSessions(cli::Writer& out, int64_t n) {
  if (n > 0) {
    out.Print("  {} session(s) had a partly written record; it will be read on the next sweep\n",
              n);
  }
}

}  // namespace wispen::cmd
