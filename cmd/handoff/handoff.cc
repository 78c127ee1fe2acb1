#include "cmd/handoff/handoff.h"

#include <fmt/core.h>

#include <ctime>
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/handoff/resume.h"
#include "cmd/timeflag.h"
#include "internal/endpoint/config/config.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/endpoint/writer/writer.h"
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
  return std::tuple{json::Field{"sessions", &handoffListResult::sessions},
                    json::Field{"warnings", &handoffListResult::warnings, json::kOmitEmpty}};
}

struct handoffExportResult {
  std::string path;
  std::string from;
  ho::SessionJSON session;
};
constexpr auto JsonFields(json::Tag<handoffExportResult>) {
  return std::tuple{json::Field{"path", &handoffExportResult::path},
                    json::Field{"from", &handoffExportResult::from},
                    json::Field{"session", &handoffExportResult::session}};
}

Result<std::string> ParsedHarness(const cli::Command& c) {
  return ho::ParseHarness(handoffStringFlag(c, "harness"));
}

Result<ho::SourceList> Sources(const cli::Command& c) {
  auto dirs = handoffStoreDirs(c);
  if (!dirs) return dirs.error();
  return handoffSources(*dirs);
}

Error NotFoundAnywhere(const Error& not_found, const std::string& log_path) {
  return Error::FromErrno(
      0,
      fmt::format("{}; not in the runtime log {} either (`wispen handoff list` shows what is "
                  "available)",
                  not_found.Message(), log_path),
      &ho::ErrSessionNotFound);
}

Result<handoffSubject> resolveHandoffLogSession(const cli::Command& c, const std::string& id,
                                                const std::string& harness,
                                                const ho::NotFoundError* not_found) {
  const std::string log_path = handoffRuntimeLogPath(c);
  ho::LogSessionResult r = ho::LogSession(log_path, id, harness);
  if (r.ambiguous) {
    return errors::Wrap(r.ambiguous->ToError(), "in the runtime log {}", log_path);
  }
  if (r.error) return errors::Wrap(*r.error, "read runtime log {}", log_path);
  if (r.found && (harness.empty() || r.session.Harness == harness)) {
    if (not_found) {
      if (const ho::SourceError* u = not_found->UnreadableStore(r.session.Harness)) {
        return errors::Errorf(
            "the {} session store could not be read ({}); fix that rather than build the brief "
            "from the runtime log, which keeps less",
            r.session.Harness, u->Err.Message());
      }
    }
    handoffSubject s;
    s.session = std::move(r.session);
    s.fromLog = true;
    s.events = std::move(r.events);
    return s;
  }
  Error base = not_found ? not_found->ToError() : ho::NotFoundError{id, {}}.ToError();
  return NotFoundAnywhere(base, log_path);
}

std::string handoffRuntimeLabel(const ho::Session& s) {
  return s.Subagent ? s.Harness + " (subagent)" : s.Harness;
}

std::string handoffLogReason(const ho::Session& s) {
  if (ho::ReadsStore(s.Harness)) {
    return fmt::format("{} session {} is no longer in its runtime's store", s.Harness, s.ID);
  }
  return fmt::format("wispen handoff does not read {} session stores", s.Harness);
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
  auto harness = ParsedHarness(c);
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
  auto sources = Sources(c);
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
    out.Write(ho::Render(*brief));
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
        cli::ShownText(err, handoffLogReason(brief->Session))));
  }
  out.Write(written.path + "\n");
  return {};
}

}  // namespace

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string handoffStringFlag(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f ? f->String() : std::string();
}

bool handoffBoolFlag(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f && f->Bool();
}

Result<std::string> handoffAbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Error(ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string joinWithAnd(const std::vector<std::string>& items) {
  if (items.size() < 2) return items.empty() ? std::string() : items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return joinComma(head) + " and " + items.back();
}

std::string handoffAge(const ho::Time& t, std::chrono::system_clock::time_point now) {
  if (t.IsZero()) return "-";
  const auto d = now - t.ToTimePoint();
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) {
    return fmt::format("{}m ago", std::chrono::duration_cast<minutes>(d).count());
  }
  if (d >= hours(48)) {
    std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
    std::tm local{};
    ::localtime_r(&secs, &local);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  }
  return fmt::format("{}h ago", std::chrono::duration_cast<hours>(d).count());
}

void printHandoffSessions(cli::Writer& out, const std::vector<ho::Session>& sessions,
                          std::chrono::system_clock::time_point now) {
  if (sessions.empty()) {
    out.Write("No resumable sessions found.\n");
    return;
  }
  std::string text = "ID\tRUNTIME\tUPDATED\tDIRECTORY\tTITLE\n";
  for (const auto& s : sessions) {
    std::string title = s.Title;
    if (ho::CharCount(title) > 60) title = title.substr(0, ho::PrefixBytes(title, 59)) + "\u2026";
    text += fmt::format("{}\t{}\t{}\t{}\t{}\n", cli::ShownText(out, s.ID),
                        cli::ShownText(out, handoffRuntimeLabel(s)), handoffAge(s.UpdatedAt, now),
                        cli::ShownText(out, s.Directory), cli::ShownText(out, title));
  }
  tabwriter::Options o;
  o.min_width = 0;
  o.padding = 2;
  o.pad_char = ' ';
  out.Write(tabwriter::Align(text, o));
}

void addHandoffStoreFlags(cli::Command& c) {
  c.Flags().String("harness", 0, "", "Only this runtime: " + joinComma(ho::RuntimeNames()));
  c.Flags().StringSlice("store-dir", 0, {},
                        "Read a runtime's sessions from this directory, as <runtime>=<path> "
                        "(repeatable)");
  c.Flags().String("claude-projects-dir", 0, "",
                   "Claude projects directory (default $CLAUDE_CONFIG_DIR/projects, else "
                   "~/.claude/projects)");
  c.Flags().String("codex-dir", 0, "", "Codex directory (default ~/.codex)");
  c.Flags().String("opencode-dir", 0, "", "OpenCode data directory or opencode.db path");
  c.Flags().String("cline-dir", 0, "", "Cline directory (default ~/.cline)");
}

Result<ho::StoreDirs> handoffStoreDirs(const cli::Command& c) {
  ho::StoreDirs dirs;
  if (const cli::Flag* f = c.LookupFlag("store-dir")) {
    for (const auto& value : f->StringSlice()) {
      size_t eq = value.find('=');
      if (eq == std::string::npos || sys::TrimSpace(value.substr(0, eq)).empty() ||
          eq + 1 == value.size()) {
        return errors::Errorf("--store-dir {}: want <runtime>=<path>", textquote::Quote(value));
      }
      auto h = ho::ParseHarness(value.substr(0, eq));
      if (!h) return errors::Wrap(h.error(), "--store-dir {}", textquote::Quote(value));
      dirs[*h] = value.substr(eq + 1);
    }
  }
  const std::pair<const char*, const char*> named[] = {{"claude-projects-dir", "claude_code"},
                                                       {"codex-dir", "codex_cli"},
                                                       {"opencode-dir", "opencode"},
                                                       {"cline-dir", "cline"}};
  for (const auto& [flag, harness] : named) {
    std::string v = handoffStringFlag(c, flag);
    if (!v.empty()) dirs[harness] = v;
  }
  for (auto& [harness, path] : dirs) {
    auto abs = handoffAbsolutePath(path);
    if (!abs) {
      return errors::Wrap(abs.error(), "resolve the {} store directory {}", harness, path);
    }
    path = *abs;
  }
  return dirs;
}

Result<handoffSubject> resolveHandoffSession(const cli::Command& c, const std::string& id) {
  auto harness = ParsedHarness(c);
  if (!harness) return harness.error();
  auto sources = Sources(c);
  if (!sources) return sources.error();
  auto found = ho::Find(*sources, *harness, id);
  if (found) {
    handoffSubject s;
    s.session = std::move(*found);
    return s;
  }
  if (const auto* nf = std::get_if<ho::NotFoundError>(&found.error())) {
    return resolveHandoffLogSession(c, std::string(sys::TrimSpace(id)), *harness, nf);
  }
  return ho::ToError(found.error());
}

Result<ho::Brief> handoffBrief(const cli::Command& c, const handoffSubject& subject) {
  if (subject.fromLog) {
    return ho::BuildBrief(subject.session, subject.events, "runtime_log", handoffNow());
  }
  auto sources = Sources(c);
  if (!sources) return sources.error();
  auto events = ho::BriefEvents(*sources, subject.session);
  if (!events) {
    if (errors::Is(events.error(), ho::ErrSessionNotFound)) {
      auto logged =
          resolveHandoffLogSession(c, subject.session.ID, subject.session.Harness, nullptr);
      if (!logged) return logged.error();
      return ho::BuildBrief(logged->session, logged->events, "runtime_log", handoffNow());
    }
    return errors::Wrap(events.error(), "read {} session {}", subject.session.Harness,
                        subject.session.ID);
  }
  return ho::BuildBrief(subject.session, *events, "session_store", handoffNow());
}

std::string handoffBriefDir(const cli::Command& c) {
  std::string dir(sys::TrimSpace(handoffStringFlag(c, "output-dir")));
  if (!dir.empty()) return dir;
  return (endpoint::config::BaseDir(true) / "handoffs").string();
}

std::string handoffRuntimeLogPath(const cli::Command& c) {
  std::string explicit_path(sys::TrimSpace(handoffStringFlag(c, "log-path")));
  std::string path = endpoint::lifecycle::ResolveRuntimeLog(true, explicit_path).EffectiveLogPath;
  if (path.empty()) path = endpoint::writer::DefaultPath(true).string();
  return path;
}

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
