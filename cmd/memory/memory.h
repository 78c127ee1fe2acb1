// The routines every command of the `memory` group shares: the mode, the
// runtime log and the store it implies, the list queries, the reviewer's
// edits, the time-flag parser and the text form of a candidate.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/learning/learning.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Standard input for `--body-file -`, read to its end; tests replace it.
extern std::function<Result<std::string>()> memoryReadStdin;

// The value of a flag of the command or its parents ("", false, 0 when the
// command has no such flag).
std::string memoryFlagString(const cli::Command& cmd, std::string_view name);
bool memoryFlagBool(const cli::Command& cmd, std::string_view name);
int64_t memoryFlagInt(const cli::Command& cmd, std::string_view name);

// --user set and --system not.
bool memoryUserMode(const cli::Command& cmd);
// The effective runtime log of the mode and --log-path.
std::string memoryLogPath(const cli::Command& cmd);
// The store beside that log; opens nothing.
learning::Store memoryStore(const cli::Command& cmd);
// The project of --project (blank: the working directory) with --query,
// --limit and --page.
Result<learning::ListQuery> memoryQuery(const cli::Command& cmd);
// memoryQuery with --state and --kind.
Result<learning::ListQuery> memoryCandidateQuery(const cli::Command& cmd);
// --title, --body or --body-file (not both; "-" reads standard input),
// --applicability, --kind and --tag. The body is passed on untrimmed.
Result<learning::ApprovalEdits> memoryApprovalEdits(const cli::Command& cmd);
// Blank: no bound (nullopt); otherwise the untrimmed value as an RFC 3339
// time, else "<name> must be RFC3339: ...".
Result<std::optional<std::chrono::system_clock::time_point>> parseMemoryTime(
    std::string_view name, std::string_view value);
// The trace with every one of its events; nullopt when not found.
Result<std::optional<morvellanobserve::TraceShowResultV1>> memoryShowWholeTrace(
    const std::string& log_path, std::string_view id);
// id, state and kind; the title; an empty line; the body.
void printCandidate(cli::Command& cmd, const morvellanobserve::LearningCandidateV1& candidate);

// ---- Evaluation and skill commands (eval.cc) ----

Status runMemoryEvaluationsRun(cli::Command& cmd, const std::vector<std::string>& args);
Status runMemoryEvaluationsList(cli::Command& cmd, const std::vector<std::string>& args);
Status runMemoryEvaluationsShow(cli::Command& cmd, const std::vector<std::string>& args);
Status runMemorySkillsPreview(cli::Command& cmd, const std::vector<std::string>& args);
Status runMemorySkillsInstall(cli::Command& cmd, const std::vector<std::string>& args);
Status runMemorySkillsList(cli::Command& cmd, const std::vector<std::string>& args);

// The project root `memory skills list` looks in: --project made absolute
// and cleaned, else the project of the working directory.
Result<std::string> memorySkillsListProjectPath(const cli::Command& cmd);
// The shell-quoted command line that reinstalls the candidate's skill into
// `root` with --force (and --system, --log-path as this command was run).
std::string memorySkillsReinstallCommand(const cli::Command& cmd, std::string_view candidate_id,
                                         std::string_view root);

}  // namespace wispen::cmd
