// The local trace history from the command line: `endpoint traces status`,
// `reindex` and `reset`, and the one-time offer to create the history that
// the reading commands make.
#include <fmt/format.h>

#include <cstdlib>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/traces/traces.h"
#include "cmd/endpoint/traces/traces_detail.h"
#include "cmd/root.h"
#include "internal/onboarding/picker.h"
#include "internal/onboarding/profile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/tui/tui.h"

namespace wispen::cmd {

namespace dashboard = endpoint::dashboard;
namespace history = endpoint::dashboard::history;

namespace {

constexpr int64_t kMaxRetentionDays = 36500;
constexpr int64_t kMaxSizeMB = 1073741824;

void WriteJSONLine(cli::Writer& out, std::string json) {
  json += '\n';
  out.Write(json);
}

std::string NowRFC3339Seconds() {
  return dashboard::FormatTime(morvellanobserve::Time::FromTimePoint(sys::Now()), true);
}

void CreateHistoryFromOffer(cli::Writer& prompt, const std::string& log_path) {
  auto status = history::EnableHistoryStore(log_path, 0, 0, false, historyProgress(prompt));
  if (!status) {
    prompt.Write(fmt::format(
        "\r  Could not create the local history: {}\n  Traces are read from the runtime log "
        "instead.\n\n",
        status.error().Message()));
    return;
  }
  prompt.Write(fmt::format("\r  Local history ready: {} traces, {} events.            \n\n",
                           status->Traces, status->Events));
}

}  // namespace

std::string humanBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits = "KMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}iB", value, kUnits[unit]);
}

history::ProgressFn historyProgress(cli::Writer& out) {
  auto last = std::make_shared<int64_t>(-1);
  return [&out, last](int64_t done, int64_t total) {
    if (total < 1) return;
    const int64_t percent = done * 100 / total;
    if (percent == *last) return;
    *last = percent;
    out.Write(fmt::format("\r  Reading the runtime log... {}%", percent));
  };
}

void printTraceStoreStatus(cli::Writer& out, const std::string& log_path,
                           const history::HistoryStatus& s) {
  if (!s.Enabled) {
    out.Write(fmt::format(
        "Local history: not set up ({})\nRuntime log: {}\nTraces are read from the runtime log. "
        "Run `wispen endpoint traces reindex` to keep a local history.\n",
        s.Path, log_path));
    return;
  }
  std::string text = fmt::format("Local history: {}\nRuntime log: {}\n", s.Path, log_path);
  text += fmt::format("Traces: {}\nEvents: {}\nIndex rows: {}\n", s.Traces, s.Events, s.IndexRows);
  if (!s.OldestEventAt.empty())
    text += fmt::format("Oldest event: {}\nNewest event: {}\n", s.OldestEventAt, s.NewestEventAt);
  text += fmt::format("Size: {} of {}, kept for {} days\n", humanBytes(s.SizeBytes + s.WALBytes),
                      humanBytes(s.MaxBytes), s.RetentionDays);
  if (s.Gaps > 0) {
    text += fmt::format(
        "Gaps: {}. A log file left before the history finished reading it, so events may be "
        "missing",
        s.Gaps);
    if (s.GapBytes > 0) text += fmt::format(" (at least {} of the log)", humanBytes(s.GapBytes));
    text +=
        ". Trace commands read new events as they run; the log rotates away unread only if more "
        "than about 60 MB is written between two of them.\n";
  }
  if (!s.IndexedAt.empty()) text += fmt::format("Last updated: {}\n", s.IndexedAt);
  out.Write(text);
}

void offerTraceHistory(cli::Command& cmd, const std::string& log_path, bool hint) {
  if (history::HistoryStoreEnabled()) return;
  onboarding::Profile profile = onboarding::Load();
  if (profile.HistoryDeclined()) return;
  const char* ci = std::getenv("CI");
  const bool interactive =
      !storedBool("json") && (ci == nullptr || *ci == '\0') && traceInteractive();
  if (!interactive) {
    if (hint) {
      cmd.ErrOrStderr().Write(
          "Wispen: reading traces from the runtime log, which holds about a day or two of "
          "activity. Run `wispen endpoint traces reindex` to keep a local history.\n");
    }
    return;
  }
  cli::FdWriter prompt(tracePrompt.out_fd);
  // The offer is wrapped at words to the terminal's width (80 columns when
  // it cannot be read), each line indented by two.
  const int columns = tui::TerminalSize(tracePrompt.out_fd).width;
  const std::string wrapped = tui::Wrap(
      fmt::format("Wispen's runtime log rotates after about 60MB, a day or two of agent activity. A local "
                  "history keeps sessions after that, for 90 days or up to 1GB, and makes trace search "
                  "faster. It lives at {}, readable only by you, and holds the same prompts, commands and "
                  "output as the log. Nothing leaves this machine. Remove it with `wispen endpoint traces "
                  "reset`.",
                  runtimelog::config::HistoryStorePath().string()),
      (columns > 0 ? columns : 80) - 3);
  std::string offer = "\n";
  for (size_t start = 0; start <= wrapped.size();) {
    size_t end = wrapped.find('\n', start);
    if (end == std::string::npos) end = wrapped.size();
    offer += "  " + wrapped.substr(start, end - start) + "\n";
    start = end + 1;
  }
  prompt.Write(offer + "\n");
  auto choice = onboarding::Choose(
      tracePrompt.in_fd, tracePrompt.out_fd, "Keep a local history of your agent sessions?",
      {{"Create it now", "Reads the current log once, then keeps up as you work."},
       {"Not now",
        "Traces are read from the log each time. `wispen endpoint traces reindex` creates it "
        "later."}});
  if (!choice) return;
  if (*choice == 1) {
    profile.history = onboarding::History{.declined_at = NowRFC3339Seconds()};
    if (auto saved = onboarding::Save(profile); !saved)
      prompt.Write(fmt::format("  Could not record the answer: {}\n", saved.error().Message()));
    return;
  }
  CreateHistoryFromOffer(prompt, log_path);
}

Status runEndpointTracesStatus(cli::Command& cmd, const std::vector<std::string>&) {
  const std::string log_path = endpointTraceLogPath();
  offerTraceHistory(cmd, log_path, false);
  auto status = history::TraceStoreStatus(log_path);
  if (!status) return status.error();
  cli::Writer& out = cmd.OutOrStdout();
  if (storedBool("json")) {
    WriteJSONLine(out, history::EncodeHistoryStatus(*status));
  } else {
    printTraceStoreStatus(out, log_path, *status);
  }
  return {};
}

Status runEndpointTracesReindex(cli::Command& cmd, const std::vector<std::string>&) {
  const int64_t days = storedInt("traces.retention-days");
  if (days < 0 || days > kMaxRetentionDays) {
    return errors::Errorf(
        "--retention-days must be between 0 (keep the current setting) and {} (never expire)",
        kMaxRetentionDays);
  }
  const int64_t size_mb = storedInt("traces.max-size-mb");
  if (size_mb < 0 || size_mb > kMaxSizeMB) {
    return errors::Errorf("--max-size-mb must be between 0 (keep the current setting) and {}",
                          kMaxSizeMB);
  }
  const std::string log_path = endpointTraceLogPath();
  const bool json = storedBool("json");
  const bool progress = !json && stderrIsTerminal();
  cli::Writer& err = cmd.ErrOrStderr();
  auto status =
      history::EnableHistoryStore(log_path, days, size_mb * 1048576, storedBool("traces.rebuild"),
                                  progress ? historyProgress(err) : history::ProgressFn());
  if (progress) err.Write("\r\x1b[K");
  if (!status) return status.error();
  cli::Writer& out = cmd.OutOrStdout();
  if (json) {
    WriteJSONLine(out, history::EncodeHistoryStatus(*status));
  } else {
    out.Write(fmt::format("Local history: {} traces and {} events in {}\n", status->Traces,
                          status->Events, status->Path));
  }
  return {};
}

Status runEndpointTracesReset(cli::Command& cmd, const std::vector<std::string>&) {
  const std::string path = runtimelog::config::HistoryStorePath().string();
  cli::Writer& out = cmd.OutOrStdout();
  if (!history::HistoryStoreEnabled()) {
    out.Write(fmt::format("No local history at {}\n", path));
    return {};
  }
  if (!storedBool("traces.yes")) {
    if (!traceInteractive())
      return Error("pass --yes to delete the local history without a prompt");
    auto choice = onboarding::Choose(
        tracePrompt.in_fd, tracePrompt.out_fd,
        "Delete the local history? Sessions no longer in the runtime log are lost.",
        {{"Keep it", ""}, {"Delete it", ""}});
    if (!choice || *choice != 1) {
      out.Write("Local history kept.\n");
      return {};
    }
  }
  if (auto reset = history::ResetHistoryStore(); !reset) return reset.error();
  out.Write(fmt::format("Deleted the local history at {}\n", path));
  return {};
}

}  // namespace wispen::cmd
