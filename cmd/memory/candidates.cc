// `memory candidates`: list, show, create, approve, reject and supersede the
// memory candidates extracted from traces.
#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/memory/memory.h"
#include "cmd/memory/memory_detail.h"
#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/learning/learning.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd::memorycmd {

namespace {

namespace mo = morvellanobserve;

using detail::printJSON;
using detail::shown;

Status runMemoryCandidatesList(cli::Command& cmd, const std::vector<std::string>&) {
  auto q = memoryCandidateQuery(cmd);
  if (!q) return q.error();
  auto list = memoryStore(cmd).ListCandidates(*q);
  if (!list) return list.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *list);
  std::string text;
  for (const auto& c : *list) {
    text += fmt::format("{}\t{}\t{}\t{}\n", shown(cmd, c.id), shown(cmd, c.state),
                        shown(cmd, c.kind), shown(cmd, c.title));
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runMemoryCandidatesShow(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& id = args.front();
  auto found = memoryStore(cmd).GetCandidate(id);
  if (!found) return found.error();
  if (!*found) return errors::Errorf("candidate not found: {}", id);
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, **found);
  printCandidate(cmd, **found);
  return {};
}

Status runMemoryCandidatesCreate(cli::Command& cmd, const std::vector<std::string>&) {
  const std::string trace_id = memoryFlagString(cmd, "trace");
  if (sys::TrimSpace(trace_id).empty()) return Error(std::string("--trace is required"));
  auto edits = memoryApprovalEdits(cmd);
  if (!edits) return edits.error();
  const std::string log_path = memoryLogPath(cmd);
  auto trace = memoryShowWholeTrace(log_path, trace_id);
  if (!trace) return trace.error();
  if (!*trace) return errors::Errorf("trace not found: {}", trace_id);
  auto project = learning::ProjectForTrace(memoryFlagString(cmd, "project"), (*trace)->trace);
  if (!project) return project.error();
  auto candidate = learning::CandidateFromTrace(*project, **trace, *edits);
  if (!candidate) return candidate.error();
  auto stored = learning::Open(learning::PathForRuntimeLog(log_path)).InsertCandidate(*candidate);
  if (!stored) return stored.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *stored);
  cmd.OutOrStdout().Write(
      fmt::format("{}\t{}\t{}\t{}\n", shown(cmd, stored->id), shown(cmd, stored->state),
                  shown(cmd, stored->kind),
                  shown(cmd, learning::firstNonEmpty({stored->project.path, stored->project.id}))));
  return {};
}

Status runMemoryCandidatesApprove(cli::Command& cmd, const std::vector<std::string>& args) {
  auto edits = memoryApprovalEdits(cmd);
  if (!edits) return edits.error();
  auto approval = learning::ApproveCandidateWithEdits(memoryStore(cmd), args.front(),
                                                      memoryFlagString(cmd, "reason"), *edits);
  if (!approval) return approval.error();
  if (memoryFlagBool(cmd, "json")) {
    cmd.OutOrStdout().Write("{\"candidate\":" + json::Marshal(approval->candidate) +
                            ",\"memory\":" + json::Marshal(approval->memory) + "}\n");
    return {};
  }
  cmd.OutOrStdout().Write(
      fmt::format("Approved {} as memory {}\n", approval->candidate.id, approval->memory.id));
  return {};
}

Status runMemoryCandidatesReject(cli::Command& cmd, const std::vector<std::string>& args) {
  auto c =
      learning::RejectCandidate(memoryStore(cmd), args.front(), memoryFlagString(cmd, "reason"));
  if (!c) return c.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *c);
  cmd.OutOrStdout().Write(fmt::format("Rejected {}\n", c->id));
  return {};
}

Status runMemoryCandidatesSupersede(cli::Command& cmd, const std::vector<std::string>& args) {
  auto c = learning::SupersedeCandidate(memoryStore(cmd), args.front(),
                                        memoryFlagString(cmd, "replacement"),
                                        memoryFlagString(cmd, "reason"));
  if (!c) return c.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *c);
  cmd.OutOrStdout().Write(fmt::format("Superseded {} with {}\n", c->id, c->superseded_by));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> newCandidatesCommand() {
  auto group = std::make_unique<cli::Command>("candidates", "Review extracted memory candidates");

  auto list =
      memoryLeaf("list", "List memory candidates", runMemoryCandidatesList, cli::ArbitraryArgs());
  addPagingFlags(*list);
  list->Flags().String("state", 0, "",
                       "Filter candidates by state: " + joinComma(learning::CandidateStates()));
  list->Flags().String("kind", 0, "",
                       "Filter candidates by memory kind: " + joinComma(learning::MemoryKinds()));
  group->AddCommand(std::move(list));

  group->AddCommand(memoryLeaf("show <candidate-id>", "Show one memory candidate",
                               runMemoryCandidatesShow, cli::MinimumNArgs(1)));

  auto create = memoryLeaf("create", "Write a memory candidate for a trace you have reviewed",
                           runMemoryCandidatesCreate, cli::ArbitraryArgs());
  create->long_help =
      "Write a memory candidate for a trace you have reviewed.\n\nUnlike \"evaluations run\", no "
      "evaluator is involved: you read the trace and state the\nlesson. The candidate records the "
      "trace and its events as evidence and waits for\n\"candidates approve\" like any other. "
      "Memory is scoped to the trace's repository when\nit recorded one, otherwise to --project or "
      "the current directory.";
  create->Flags().String("trace", 0, "", "Trace ID the lesson was learned from (required)");
  addLessonFlags(*create, false);
  create->MarkFlagRequired("trace");
  group->AddCommand(std::move(create));

  auto approve = memoryLeaf("approve <candidate-id>", "Approve a candidate into project memory",
                            runMemoryCandidatesApprove, cli::MinimumNArgs(1));
  addLessonFlags(*approve, true);
  approve->Flags().String("reason", 0, "", "Review reason recorded with the candidate");
  group->AddCommand(std::move(approve));

  auto reject = memoryLeaf("reject <candidate-id>", "Reject a memory candidate",
                           runMemoryCandidatesReject, cli::MinimumNArgs(1));
  reject->Flags().String("reason", 0, "", "Review reason recorded with the candidate");
  group->AddCommand(std::move(reject));

  auto supersede =
      memoryLeaf("supersede <candidate-id>", "Mark a candidate as superseded by approved memory",
                 runMemoryCandidatesSupersede, cli::MinimumNArgs(1));
  supersede->Flags().String("reason", 0, "", "Review reason recorded with the candidate");
  supersede->Flags().String("replacement", 0, "",
                            "Approved memory ID that supersedes this candidate");
  group->AddCommand(std::move(supersede));
  return group;
}

}  // namespace wispen::cmd::memorycmd
