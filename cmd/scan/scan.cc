// `wispen scan`: runs the active threat-detection rules over the runtime log
// once and reports the findings as text or JSON.
#include <fmt/core.h>

#include "cmd/cmdutil/jobs_flag.h"
#include "cmd/cmdutil/not_found.h"
#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/endpoint/detect/detect.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace {

namespace detect = endpoint::detect;
namespace tr = morvellanobserve::threatrules;

// Line feeds and carriage returns become blanks; past `limit` code points the
// text keeps limit-1 of them and an ellipsis.
std::string Truncate(std::string_view text, size_t limit) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  size_t points = 0, cut = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (points == limit - 1) cut = i;
    ++points;
  }
  if (points <= limit) return s;
  return s.substr(0, cut) + "\xe2\x80\xa6";
}

std::string Summarize(const morvellanobserve::Event& e) {
  const std::string& action = e.event.action;
  if (e.command && !e.command->command.empty()) return action + ": " + Truncate(e.command->command, 100);
  if (e.file && !e.file->path.empty()) return action + ": " + e.file->path;
  if (e.prompt && !e.prompt->text.empty()) return action + ": " + Truncate(e.prompt->text, 100);
  return action;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Status RunScan(cli::Command& c) {
  auto text_flag = [&](const char* name) { return c.LookupFlag(name)->String(); };
  bool user_mode = syncUserMode(c);
  if (Status jobs = ApplyJobsFlag(c); !jobs) return jobs;
  std::string min_text(sys::TrimSpace(text_flag("min-severity")));
  int min_rank = 0;
  if (!min_text.empty()) {
    auto [rank, ok] = detect::ParseSeverity(min_text);
    if (!ok) return errors::Errorf("invalid --min-severity {} (info|low|medium|high|critical)", tr::Quote(min_text));
    min_rank = rank;
  }
  std::string fail_raw = text_flag("fail-on");
  std::string fail_text(sys::TrimSpace(fail_raw));
  std::optional<int> fail_rank;
  if (!fail_text.empty()) {
    auto [rank, ok] = detect::ParseSeverity(fail_text);
    if (!ok) return errors::Errorf("invalid --fail-on {} (info|low|medium|high|critical)", tr::Quote(fail_text));
    fail_rank = rank;
  }
  std::filesystem::path log_path = syncLogPath(text_flag("log-path"), user_mode);
  if (Status named = RequireNamedLog(text_flag("log-path"), log_path.string()); !named) return named;
  std::string session = text_flag("session");
  cli::Writer& err = c.ErrOrStderr();
  cli::Writer& out = c.OutOrStdout();
  auto result = detect::ScanLog(user_mode, text_flag("rules"), log_path, session,
                                [&](const std::string& line) {
                                  // A warning is one line; its text may quote the log.
                                  std::string_view body(line);
                                  bool nl = body.ends_with('\n');
                                  if (nl) body.remove_suffix(1);
                                  err.Write(ShownText(err, body) + (nl ? "\n" : ""));
                                });
  if (!result) return result.error();

  detect::WarnSkipped(err, result->skipped, result->invalid);
  if (result->plan_err) {
    err.Print("warning: cannot tell which events were cut by writers using another excerpt plan than these "
              "rules': {}\n",
              result->plan_err->Message());
  } else if (result->other_plan_events > 0) {
    err.Print("warning: {} event(s) were cut by writers using another excerpt plan than these rules' ({}): "
              "past the first 4 KiB of a prompt, page or tool result they keep only what the rules active "
              "then matched\n",
              result->other_plan_events, result->plan_name);
  }
  int64_t at_or_above = fail_rank ? tr::CountAtOrAbove(result->findings, *fail_rank) : 0;
  std::vector<tr::Finding> shown =
      min_rank > 0 ? tr::FilterBySeverity(result->findings, min_rank) : result->findings;

  if (c.LookupFlag("json")->Bool()) {
    json::Writer w(json::WriteOptions{.indent = true});
    w.BeginArray();
    for (const auto& f : shown) tr::WriteFinding(w, f);
    w.EndArray();
    out.Write(w.str() + "\n");
  } else if (shown.empty()) {
    out.Print("No findings ({} events scanned from {}).\n", result->scanned, ShownText(out, log_path.string()));
  } else {
    // Commands, prompts, paths and ids come from the log, which agents
    // write: their control characters are shown escaped, on a terminal or a pipe.
    auto shown_text = [&](std::string_view t) { return ShownText(out, t); };
    std::string text;
    for (const auto& f : shown) {
      text += fmt::format("[{}] {}  session={}\n", shown_text(Upper(f.severity)), shown_text(f.rule_id),
                          f.session_id.empty() ? "-" : shown_text(f.session_id));
      text += fmt::format("    {}\n", shown_text(f.reason));
      for (const auto& e : f.events)
        text += fmt::format("    - {}  {}\n", e.timestamp.empty() ? "(no ts)" : shown_text(e.timestamp),
                            shown_text(Summarize(e)));
    }
    text += fmt::format("\n{} finding(s) across {} events.\n", shown.size(), result->scanned);
    out.Write(text);
  }

  std::vector<Error> reasons;
  if (!result->failures.empty()) {
    for (const auto& f : result->failures)
      err.Print("warning: rule {} could not be evaluated on {} event(s), so its verdict there is unknown "
                "(first: event {}, session {}): {}\n",
                tr::Quote(f.rule_id), f.events, f.first.event_id.empty() ? "-" : ShownText(err, f.first.event_id),
                f.first.session_id.empty() ? "-" : ShownText(err, f.first.session_id),
                ShownText(err, f.first.err.Message()));
    reasons.push_back(errors::Errorf("scan incomplete: {} rule(s) could not be evaluated on every event",
                                     result->failures.size()));
  }
  if (auto inv = detect::InvalidRulesError(result->invalid)) reasons.push_back(errors::Wrap(*inv, "scan incomplete"));
  if (fail_rank && at_or_above > 0)
    reasons.push_back(errors::Errorf("scan found {} finding(s) at or above {}", at_or_above, tr::Quote(fail_raw)));
  if (reasons.empty()) return {};
  if (reasons.size() == 1) return reasons.front();
  return errors::Join(std::move(reasons));
}

}  // namespace

std::unique_ptr<cli::Command> NewScanCommand() {
  auto cmd = std::make_unique<cli::Command>("scan", "Run threat-detection rules over local agent telemetry");
  cmd->long_help =
      "Scans the local Wispen runtime telemetry log with the active threat-detection\n"
      "rules and reports findings.\n"
      "\n"
      "Rules come from the local store (~/.wispen/endpoint/rules) plus every built-in baseline\n"
      "rule the store does not replace by id. Use --rules to scan with only an explicit rule\n"
      "directory, and\n"
      "'wispen rules add' / 'wispen rules pull' to manage the store.\n"
      "\n"
      "Scanning is read-only and never touches the network.";
  cmd->Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  cmd->Flags().Bool("system", 0, false, "Use system endpoint paths");
  cmd->Flags().String("log-path", 0, "", "Runtime JSONL log path (default: resolved from config)");
  cmd->Flags().String("rules", 0, "", "Rule directory to scan with, instead of the store and baseline");
  cmd->Flags().Bool("json", 0, false, "Output findings as JSON");
  cmd->Flags().String("min-severity", 0, "", "Only report findings at or above this severity");
  cmd->Flags().String("session", 0, "", "Only scan events for this session id");
  cmd->Flags().String("fail-on", 0, "", "Exit non-zero if any finding is at or above this severity");
  AddJobsFlag(cmd->Flags());
  cmd->silence_usage = true;
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) { return RunScan(c); };
  return cmd;
}

}  // namespace wispen::cmd
