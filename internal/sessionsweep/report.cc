// The text a user reads after a sweep, and the --rotate-bytes flag and
// retention notes every per-runtime sync shares.
#include <fmt/ranges.h>

#include <ctime>

#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/civil/civil.h"

namespace wispen::sessionsweep {

void ReportSessionSweep(cli::Writer& out, std::string_view title, const BackfillResult& r) {
  std::string window = fmt::format("from the last {} days", kWindowDays);
  if (!r.Skipped.empty()) {
    out.Print("{} skipped: {}.\n", title, r.Skipped);
    return;
  }
  if (r.Events != 0 || r.Limited || !r.Runtimes.empty()) {
    std::vector<std::string> pieces;
    for (const auto& row : r.Runtimes) {
      if (row.Events > 0) pieces.push_back(fmt::format("{} {}", row.Name, row.Events));
    }
    std::string line = fmt::format("{}: {} events {}", title, r.Events, window);
    if (!pieces.empty()) line += " (" + fmt::format("{}", fmt::join(pieces, ", ")) + ")";
    out.Print("{}.\n", line);
    for (const auto& row : r.Runtimes) {
      for (const auto& path : row.Oversized) {
        out.Print(
            "  {}: {} is too large for a system backfill to copy; run `{}` as the console user "
            "to read it.\n",
            row.Name, cli::ShownText(out, path), row.Sync);
      }
      if (row.Err) {
        if (row.Oversized.empty()) {
          out.Print("  {}: {}; retry with `{}`.\n", row.Name, cli::ShownText(out, row.Err->Message()), row.Sync);
        }
        continue;
      }
      if (row.RetentionLimited) {
        out.Print(
            "  {}: stopped before log rotation would move what it wrote out of the local view; "
            "`{}` reads the rest.\n",
            row.Name, row.Sync);
      } else if (row.Limited) {
        out.Print("  {}: stopped at the backfill size limit; `{}` reads the rest.\n", row.Name,
                  row.Sync);
      }
    }
  } else {
    out.Print("{}: no new agent session activity {}.\n", title, window);
  }
  ReportSessionSyncFloor(out, r);
  ReportEndpointBackfillRefusals(out, r);
}

void ReportSessionSyncFloor(cli::Writer& out, const BackfillResult& r) {
  if (r.Floored == TimePoint{}) return;
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(r.Floored));
  struct tm tm {};
  localtime_r(&secs, &tm);
  const std::string when = civil::RFC3339(secs, 0, civil::Fraction::kNone, tm.tm_gmtoff);
  out.Print(
      "  Runtimes not read before the skipped backfill at {} read only sessions active since.\n",
      when);
}

void ReportEndpointBackfillRefusals(cli::Writer& out, const BackfillResult& r) {
  if (r.Refused == 0) return;
  out.Print(
      "  Skipped {} session store path(s) a system backfill does not read as root (links leading "
      "out of the console user's home, files that user does not own, special files, or stores "
      "too large to copy):\n",
      r.Refused);
  for (const auto& ex : r.RefusedExamples) out.Print("    {}\n", ex);
}

void AddSyncRotateBytesFlag(cli::FlagSet& flags) {
  flags.Int("rotate-bytes", 0, 0,
            "Rotate the runtime log at this many bytes while this sync writes it (default "
            "10485760, the size every Wispen writer uses; must not be smaller)");
}

Status CheckSyncRotateBytes(int64_t value) {
  if (value == 0 || value >= runtimelog::writer::kDefaultRotateSize) return {};
  return errors::Errorf(
      "--rotate-bytes must be at least {}, the size every Wispen writer rotates the runtime log at",
      runtimelog::writer::kDefaultRotateSize);
}

void ReportSyncRetention(cli::Writer& out, int64_t retained, int64_t rotated_out, bool limited) {
  (void)retained;
  if (limited) {
    out.Print(
        "  stopped before log rotation would move this sweep's own events out of the local view; "
        "the rest is left for the next sweep.\n"
        "  The next sweep's events will push these out of the local view (the runtime log's "
        "newest ~60 MiB); its older archives\n"
        "  still hold them for forwarding and the local history. To keep every event in view, "
        "sync in one sweep with a larger --rotate-bytes.\n");
  }
  if (rotated_out >= 1) {
    out.Print(
        "  {} event(s) this sweep wrote were rotated out of the local view (the runtime log's "
        "newest ~60 MiB) by another writer before it finished; its older archives still hold "
        "them\n",
        rotated_out);
  }
}

}  // namespace wispen::sessionsweep
