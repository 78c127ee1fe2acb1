#include "cmd/handoff/handoff.h"

#include <fmt/core.h>

#include <ctime>
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/handoff/handoff_detail.h"
#include "cmd/handoff/resume.h"
#include "cmd/cmdutil/timeflag.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/handoff/logsessions.h"
#include "internal/handoff/session_json.h"
#include "internal/handoff/sources.h"
#include "internal/handoff/text.h"
#include "lib/json/mapping.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace ho = handoff;

namespace {

struct handoffListResult {
  std::vector<ho::SessionJSON> sessions;
  std::vector<std::string> warnings;
};
constexpr auto JsonFields(json::Tag<handoffListResult>) {
  return json::List{json::Field{"sessions", &handoffListResult::sessions},
                    json::Field{"warnings", &handoffListResult::warnings, json::kOmitEmpty}};
}

struct handoffExportResult {
  std::string path;
  std::string from;
  ho::SessionJSON session;
};
constexpr auto JsonFields(json::Tag<handoffExportResult>) {
  return json::List{json::Field{"path", &handoffExportResult::path},
                    json::Field{"from", &handoffExportResult::from},
                    json::Field{"session", &handoffExportResult::session}};
}


std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

Status runHandoffList(cli::Command& c, const std::vector<std::string>&) {
  auto harness = handoffcmd::ParsedHarness(c);
  if (!harness) return harness.error();
  const auto now = handoffNow();
  auto since = parseTimeFlag("--since", handoffStringFlag(c, "since"), now);
  if (!since) return since.error();
  std::string dir(sys::TrimSpace(handoffStringFlag(c, "dir")));
  std::string query(sys::TrimSpace(handoffStringFlag(c, "query")));
  if (handoffBoolFlag(c, "here")) {
    if (!dir.empty()) return Error("--here and --dir cannot be combined");
    dir = ".";
  }
  if (!dir.empty()) {
    auto abs = handoffAbsolutePath(dir);
    if (!abs) return errors::Wrap(abs.error(), "resolve --dir {}", dir);
    dir = *abs;
  }
  auto sources = handoffcmd::Sources(c);
  if (!sources) return sources.error();
  const std::string log_path = handoffRuntimeLogPath(c);

  ho::ListOptions opts;
  opts.Harness = *harness;
  opts.Directory = dir;
  if (*since) opts.Since = ho::TimeAt(**since);
  opts.Query = query;
  opts.Subagents = handoffBoolFlag(c, "subagents");
  opts.UntitledLogAsSubagent = true;
  opts.Limit = c.LookupFlag("limit")->Int();
  ho::ListResult listed = ho::ListWithLog(*sources, log_path, opts);
  std::vector<std::string> warnings;
  if (listed.error) warnings = Lines(listed.error->Message());

  cli::Writer& out = c.OutOrStdout();
  if (handoffBoolFlag(c, "json")) {
    handoffListResult r;
    for (const auto& s : listed.sessions) r.sessions.push_back(ho::ToJSON(s));
    r.warnings = std::move(warnings);
    out.Write(json::Marshal(r, json::WriteOptions{.indent = true}) + "\n");
    return {};
  }
  cli::Writer& err = c.ErrOrStderr();
  for (const auto& w : warnings) {
    err.Write(fmt::format("warning: could not read {}\n", cli::ShownText(err, w)));
  }
  printHandoffSessions(out, listed.sessions, sys::Now());
  return {};
}

Status runHandoffExport(cli::Command& c, const std::vector<std::string>& args) {
  const bool print = handoffBoolFlag(c, "print");
  const bool as_json = handoffBoolFlag(c, "json");
  if (print && !sys::TrimSpace(handoffStringFlag(c, "output-dir")).empty()) {
    return Error("--print and --output-dir cannot be combined");
  }
  if (print && as_json) return Error("--print and --json cannot be combined");
  auto subject = resolveHandoffSession(c, args.front());
  if (!subject) return subject.error();
  auto brief = handoffBrief(c, *subject);
  if (!brief) return brief.error();
  cli::Writer& out = c.OutOrStdout();
  if (print) {
    // The brief quotes prompts, commands and replies: its lines stay lines,
    // their control characters are escaped as in every text form.
    out.Write(cli::ShownLines(out, ho::Render(*brief)));
    return {};
  }
  ho::WriteResult written = ho::WriteBrief(handoffBriefDir(c), *brief);
  if (!written.status) return written.status.error();
  if (as_json) {
    handoffExportResult r{written.path, brief->From, ho::ToJSON(brief->Session)};
    out.Write(json::Marshal(r, json::WriteOptions{.indent = true}) + "\n");
    return {};
  }
  if (brief->From == "runtime_log") {
    cli::Writer& err = c.ErrOrStderr();
    err.Write(fmt::format(
        "note: {}; the brief comes from Wispen's runtime log and keeps less of each step\n",
        cli::ShownText(err, handoffcmd::handoffLogReason(brief->Session))));
  }
  out.Write(cli::ShownText(out, written.path) + "\n");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewHandoffCommand() {
  auto group = std::make_unique<cli::Command>(
      "handoff", "Pick up a local agent session again, in the same runtime or another one");
  std::vector<std::string> labels;
  for (const auto& id : ho::RuntimeIDs()) {
    if (ho::ReadsStore(id)) labels.push_back(ho::RuntimeLabel(id));
  }
  group->long_help =
      "Pick up a local agent session again, in the same runtime or another one.\n"
      "\n"
      "Sessions are read from each runtime's own local session store: " +
      joinWithAnd(labels) +
      ".\n"
      "Sessions of the other runtimes come from Wispen's runtime log. Nothing is uploaded and no "
      "runtime\n"
      "file is modified.";

  auto list =
      std::make_unique<cli::Command>("list", "List resumable local agent sessions, newest first");
  list->args = cli::NoArgs();
  list->silence_usage = true;
  addHandoffStoreFlags(*list);
  list->Flags().Bool("json", 0, false, "Print sessions as JSON");
  list->Flags().Bool("here", 0, false,
                     "Only sessions that ran in the current directory or below it");
  list->Flags().String("dir", 0, "", "Only sessions that ran in this directory or below it");
  list->Flags().String("since", 0, "", "Only sessions updated at or after this duration or date");
  list->Flags().String("query", 'q', "", "Filter sessions by title or directory");
  list->Flags().Bool("subagents", 0, false, "Include subagent sessions");
  list->Flags().Int("limit", 0, 25, "Maximum sessions to list (0 for all)");
  list->run = runHandoffList;

  auto exp =
      std::make_unique<cli::Command>("export <session-id>", "Write a handoff brief for a session");
  exp->long_help =
      "Write a handoff brief for a session: a Markdown summary of what it asked for, what it "
      "changed and\n"
      "where it stopped, for another agent or person to continue from.\n"
      "\n"
      "The brief is built from the runtime's own session store. A session its runtime no longer "
      "has is\n"
      "read from Wispen's runtime log instead, which keeps less of each step. Briefs are written "
      "under\n"
      "~/.wispen/endpoint/handoffs (0700, files 0600); --print writes to stdout instead.";
  exp->args = cli::MinimumNArgs(1);
  exp->silence_usage = true;
  addHandoffStoreFlags(*exp);
  exp->Flags().Bool("print", 0, false, "Write the brief to stdout instead of a file");
  exp->Flags().String("output-dir", 0, "",
                      "Directory to write the brief into (default ~/.wispen/endpoint/handoffs)");
  exp->Flags().String("log-path", 0, "",
                      "Runtime JSONL log to fall back to (default the local runtime log)");
  exp->Flags().Bool("json", 0, false, "Print the written path and session as JSON");
  exp->run = runHandoffExport;

  group->AddCommand(std::move(list));
  group->AddCommand(std::move(exp));
  addHandoffResumeCommands(*group);
  return group;
}

}  // namespace wispen::cmd
