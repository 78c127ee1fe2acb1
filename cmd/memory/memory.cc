// The `memory` command group: approved project memory (list, show), memory
// candidates (list, show, create, approve, reject, supersede), and the
// evaluations and skills subgroups (the candidates in candidates.cc). The
// commands are thin: every rule about
// records and the database lives in internal/learning.
#include "cmd/memory/memory.h"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/memory/memory_detail.h"
#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/learning/learning.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

namespace mo = morvellanobserve;

std::vector<std::string> flagSlice(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f ? f->StringSlice() : std::vector<std::string>();
}

using detail::printJSON;

using detail::shown;
using detail::shownLines;

}  // namespace

std::string memoryFlagString(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f ? f->String() : std::string();
}

bool memoryFlagBool(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Bool();
}

int64_t memoryFlagInt(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f ? f->Int() : 0;
}

// Standard input of `--body-file -`, read to its end; replaceable in tests.
std::function<Result<std::string>()> memoryReadStdin = [] { return sys::ReadFd(0, "stdin"); };

bool memoryUserMode(const cli::Command& cmd) {
  return memoryFlagBool(cmd, "user") && !memoryFlagBool(cmd, "system");
}

std::string memoryLogPath(const cli::Command& cmd) {
  return endpoint::lifecycle::ResolveRuntimeLog(memoryUserMode(cmd), memoryFlagString(cmd, "log-path"))
      .EffectiveLogPath;
}

learning::Store memoryStore(const cli::Command& cmd) {
  return learning::Open(learning::PathForRuntimeLog(memoryLogPath(cmd)));
}

Result<learning::ListQuery> memoryQuery(const cli::Command& cmd) {
  auto project = learning::ResolveProject(memoryFlagString(cmd, "project"));
  if (!project) return project.error();
  learning::ListQuery q;
  q.ProjectID = project->id;
  q.Text = memoryFlagString(cmd, "query");
  q.Limit = memoryFlagInt(cmd, "limit");
  q.Page = memoryFlagInt(cmd, "page");
  return q;
}

Result<learning::ListQuery> memoryCandidateQuery(const cli::Command& cmd) {
  auto q = memoryQuery(cmd);
  if (!q) return q.error();
  q->State = memoryFlagString(cmd, "state");
  q->Kind = memoryFlagString(cmd, "kind");
  return q;
}

Result<learning::ApprovalEdits> memoryApprovalEdits(const cli::Command& cmd) {
  std::string body = memoryFlagString(cmd, "body");
  const std::string body_file = memoryFlagString(cmd, "body-file");
  if (!body_file.empty()) {
    if (!sys::TrimSpace(body).empty()) {
      return Error(std::string("use --body or --body-file, not both"));
    }
    Result<std::string> read = body_file == "-" ? memoryReadStdin() : sys::ReadFile(body_file);
    if (!read) return errors::Wrap(read.error(), "read --body-file");
    body = std::move(*read);
  }
  learning::ApprovalEdits edits;
  edits.Title = memoryFlagString(cmd, "title");
  edits.Body = std::move(body);
  edits.Applicability = memoryFlagString(cmd, "applicability");
  edits.Kind = memoryFlagString(cmd, "kind");
  edits.Tags = flagSlice(cmd, "tag");
  return edits;
}

// Blank: no bound; otherwise an RFC 3339 time with a zone.
Result<std::optional<std::chrono::system_clock::time_point>> parseMemoryTime(
    std::string_view name, std::string_view value) {
  if (sys::TrimSpace(value).empty()) return std::optional<std::chrono::system_clock::time_point>();
  auto t = sys::ParseRFC3339(value);
  if (!t) {
    return errors::Errorf("{} must be RFC3339: parsing time {}: not an RFC 3339 timestamp", name,
                          textquote::Quote(value));
  }
  return std::optional<std::chrono::system_clock::time_point>(*t);
}

Result<std::optional<mo::TraceShowResultV1>> memoryShowWholeTrace(const std::string& log_path,
                                                                  std::string_view id) {
  endpoint::dashboard::TraceQuery query;
  query.events.unlimited = true;
  return endpoint::dashboard::ShowTrace(log_path, id, query);
}

void printCandidate(cli::Command& cmd, const mo::LearningCandidateV1& c) {
  cmd.OutOrStdout().Write(fmt::format("{}\t{}\t{}\n{}\n\n{}\n", shown(cmd, c.id),
                                      shown(cmd, c.state), shown(cmd, c.kind), shown(cmd, c.title),
                                      shownLines(cmd, c.body)));
}

namespace memorycmd {

std::string joinComma(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out;
}

// --user, --system, --log-path, --json and --project on every leaf.
void addMemoryFlags(cli::Command& cmd) {
  auto& f = cmd.Flags();
  f.Bool("user", 0, true, "Use per-user endpoint paths");
  f.Bool("system", 0, false, "Use system endpoint paths");
  f.String("log-path", 0, "", "Runtime JSONL log path");
  f.Bool("json", 0, false, "Print machine-readable JSON");
  f.String("project", 0, "",
           "Project path for memory scoping (defaults to the trace's repository, then the "
           "current directory)");
}

void addPagingFlags(cli::Command& cmd) {
  auto& f = cmd.Flags();
  f.Int("limit", 0, 25, "Limit returned traces or evaluations");
  f.Int("page", 0, 1, "Page number for collection output");
  f.String("query", 'q', "", "Free-text query");
}

void addLessonFlags(cli::Command& cmd, bool approve) {
  auto& f = cmd.Flags();
  f.String("title", 0, "",
           approve ? "Title for the approved memory (defaults to the candidate title)"
                   : "Title for the memory (required)");
  f.String("body", 0, "",
           approve ? "Lesson text for the approved memory (defaults to the candidate body)"
                   : "Lesson text (required unless --body-file is given)");
  f.String("body-file", 0, "", "Read the lesson text from a file, or - for stdin");
  f.String("applicability", 0, "",
           "When the memory applies, such as \"when package smoke fails on macOS\"");
  f.String("kind", 0, "",
           approve ? "Memory kind: workflow, correction, debugging_pattern, gotcha, or convention"
                   : "Memory kind: workflow, correction, debugging_pattern, gotcha, or convention "
                     "(required)");
  f.StringSlice("tag", 0, {},
                approve ? "Tag for the approved memory; repeat or comma-separate (replaces the "
                          "candidate tags)"
                        : "Tag for the memory; repeat or comma-separate (defaults to wispen, the "
                          "kind, and the harness)");
}

std::unique_ptr<cli::Command> memoryLeaf(std::string use, std::string short_help, cli::RunFunc run,
                                         cli::PositionalArgs args) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->run = std::move(run);
  cmd->args = std::move(args);
  // A failing leaf prints its error without the usage text.
  cmd->silence_usage = true;
  addMemoryFlags(*cmd);
  return cmd;
}

}  // namespace memorycmd

namespace {

Status runMemoryList(cli::Command& cmd, const std::vector<std::string>&) {
  auto q = memoryQuery(cmd);
  if (!q) return q.error();
  q->Kind = memoryFlagString(cmd, "kind");
  q->Tags = flagSlice(cmd, "tag");
  auto list = memoryStore(cmd).ListMemories(*q);
  if (!list) return list.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *list);
  std::string text;
  for (const auto& m : *list) {
    text += fmt::format("{}\t{}\t{}\n", shown(cmd, m.id), shown(cmd, m.kind), shown(cmd, m.title));
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runMemoryShow(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& id = args.front();
  auto found = memoryStore(cmd).GetMemory(id);
  if (!found) return found.error();
  if (!*found) return errors::Errorf("memory not found: {}", id);
  const mo::LearningMemoryV1& m = **found;
  if (!m.superseded_by.empty()) {
    return errors::Errorf("memory {} was superseded by {}: run wispen memory show {}", id,
                          m.superseded_by, m.superseded_by);
  }
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, m);
  std::string text =
      fmt::format("{}\t{}\n{}\n", shown(cmd, m.id), shown(cmd, m.kind), shown(cmd, m.title));
  if (!m.applicability.empty()) text += "Applies " + shown(cmd, m.applicability) + "\n";
  text += "\n" + shownLines(cmd, m.body) + "\n";
  for (const auto& e : m.evidence) {
    text += "\nTrace " + shown(cmd, e.trace_id);
    if (!e.summary.empty()) text += ": " + shown(cmd, e.summary);
  }
  if (!m.evidence.empty()) text += "\n";
  cmd.OutOrStdout().Write(text);
  return {};
}

std::unique_ptr<cli::Command> newEvaluationsCommand() {
  auto group =
      std::make_unique<cli::Command>("evaluations", "Run and inspect local trace evaluations");

  auto run = memorycmd::memoryLeaf("run", "Evaluate local traces with Jev or SubQ", runMemoryEvaluationsRun,
                        cli::ArbitraryArgs());
  memorycmd::addPagingFlags(*run);
  auto& f = run->Flags();
  f.String("harness", 0, "", "Filter traces by harness");
  f.String("trace", 0, "", "Evaluate a single trace ID");
  f.String("since", 0, "", "RFC3339 lower time bound, inclusive");
  f.String("until", 0, "", "RFC3339 upper time bound, inclusive");
  f.Bool(
      "dry-run", 0, false,
      "Preview selected traces, evaluator calls, and estimated cost without writing evaluations");
  f.String("evaluator", 0, "",
           "Evaluator provider: jev or subq (defaults to WISPEN_EVALUATOR, then jev)");
  f.String("jev-endpoint", 0, "",
           fmt::format("Jev System One endpoint (defaults to WISPEN_JEV_ENDPOINT, then {})",
                       learning::JevDefaultEndpoint()));
  f.String("jev-api-key", 0, "",
           "Jev API key (defaults to RORODUZE_API_KEY, then WISPEN_JEV_API_KEY)");
  f.String("jev-model", 0, "",
           "Jev model name, such as jev-latest or a pinned Jev version (defaults to "
           "WISPEN_JEV_MODEL, then jev-latest)");
  // Decimal settings are held as text until the evaluation handler reads them.
  cli::Flag& cost = f.String("cost-per-trace", 0, "0.00035",
                             "Estimated evaluator cost per trace in USD, for Jev or SubQ");
  cli::Flag& old_cost =
      f.String("jev-cost-per-trace", 0, "0.00035", "Estimated evaluator cost per trace in USD");
  old_cost.hidden = true;
  old_cost.on_set = [&cost](const cli::Flag& flag) {
    cli::Stderr().Write("Flag --jev-cost-per-trace has been deprecated, use --cost-per-trace\n");
    (void)cost.Set(flag.String());
  };
  f.String("subq-endpoint", 0, "",
           fmt::format("SubQ Decisions API endpoint (defaults to WISPEN_SUBQ_ENDPOINT, then {})",
                       learning::SubQDefaultEndpoint()));
  f.String("subq-api-key", 0, "",
           "SubQ API key (defaults to SUBQ_API_KEY, then WISPEN_SUBQ_API_KEY)");
  f.String("subq-model", 0, "",
           "SubQ System One model name (defaults to WISPEN_SUBQ_MODEL, then subq-snap-preview)");
  f.Duration("timeout", 0, std::chrono::seconds(10), "Evaluator request timeout");
  group->AddCommand(std::move(run));

  auto list = memorycmd::memoryLeaf("list", "List persisted trace evaluations", runMemoryEvaluationsList,
                         cli::ArbitraryArgs());
  memorycmd::addPagingFlags(*list);
  list->Flags().String(
      "status", 0, "",
      "Filter evaluations by status: " + memorycmd::joinComma(learning::EvaluationStatuses()));
  group->AddCommand(std::move(list));
  group->AddCommand(memorycmd::memoryLeaf("show <evaluation-id>", "Show one persisted trace evaluation",
                               runMemoryEvaluationsShow, cli::MinimumNArgs(1)));
  return group;
}

std::unique_ptr<cli::Command> newSkillsCommand() {
  auto group = std::make_unique<cli::Command>(
      "skills", "Preview, install, and list approved memory as Agent Skills");
  group->AddCommand(memorycmd::memoryLeaf("preview <candidate-id>",
                               "Preview the Agent Skill for an approved candidate",
                               runMemorySkillsPreview, cli::MinimumNArgs(1)));
  auto install =
      memorycmd::memoryLeaf("install <candidate-id>", "Install the Agent Skill for an approved candidate",
                 runMemorySkillsInstall, cli::MinimumNArgs(1));
  install->Flags().Bool("force", 0, false, "Overwrite an existing generated skill");
  group->AddCommand(std::move(install));
  auto list = memorycmd::memoryLeaf("list", "List installed memory skills and whether each is current",
                         runMemorySkillsList, cli::NoArgs());
  list->long_help =
      "List the Agent Skills that wispen memory skills install wrote into the project's\n"
      ".agents/skills, with the memory each came from and a status:\n\n"
      "  current     re-rendering the memory gives the installed file\n"
      "  stale       the memory exists but the file differs; reinstall with skills install "
      "--force\n"
      "  superseded  the memory was superseded; the replacement and how to install it are named\n"
      "  missing     the memory is not in this machine's memory store, such as a teammate's "
      "install\n\n"
      "Skills without Wispen provenance are skipped. The command only reads: it never writes or\n"
      "deletes a file.";
  group->AddCommand(std::move(list));
  return group;
}

}  // namespace

std::unique_ptr<cli::Command> NewMemoryCommand() {
  auto memory =
      std::make_unique<cli::Command>("memory", "Evaluate and review cross-harness agent memory");

  auto list =
      memorycmd::memoryLeaf("list", "List approved project memory", runMemoryList, cli::ArbitraryArgs());
  memorycmd::addPagingFlags(*list);
  list->Flags().String("kind", 0, "",
                       "Filter approved memory by kind: " + memorycmd::joinComma(learning::MemoryKinds()));
  list->Flags().StringSlice("tag", 0, {},
                            "Filter approved memory by tag; repeat or comma-separate to require "
                            "every tag");
  memory->AddCommand(std::move(list));
  memory->AddCommand(memorycmd::memoryLeaf("show <memory-id>", "Show one approved memory item", runMemoryShow,
                                cli::MinimumNArgs(1)));
  memory->AddCommand(newEvaluationsCommand());
  memory->AddCommand(memorycmd::newCandidatesCommand());
  memory->AddCommand(newSkillsCommand());
  return memory;
}

}  // namespace wispen::cmd
