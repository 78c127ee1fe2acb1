// The `memory evaluations` and `memory skills` commands: the one road by
// which local traces reach an outside evaluator (or, with --dry-run, only an
// estimate of the calls), the stored evaluations read back, and approved
// memory rendered, installed and checked as Agent Skills.
#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/memory/memory.h"
#include "cmd/memory/memory_detail.h"
#include "internal/endpoint/dashboard/traces.h"
#include "internal/learning/evaluate.h"
#include "internal/learning/evaluate_json.h"
#include "internal/learning/learning.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "lib/shell/quote.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

// The JSON answer of `memory evaluations run`.
struct EvaluationRunResult {
  bool DryRun = false;
  std::optional<mo::LearningProjectV1> Project{};
  std::string StorePath{};
  int64_t TraceCount = 0;
  int64_t EstimatedCalls = 0;
  double EstimatedCostUSD = 0;
  std::vector<learning::EvaluationPreview> Previews{};
  std::vector<mo::LearningEvaluationV1> Evaluations{};
  std::vector<mo::LearningCandidateV1> Candidates{};
};

constexpr auto JsonFields(json::Tag<EvaluationRunResult>) {
  using R = EvaluationRunResult;
  return json::List{json::Field{"dry_run", &R::DryRun},
                    json::Field{"project", &R::Project, json::kOmitEmpty},
                    json::Field{"store_path", &R::StorePath},
                    json::Field{"trace_count", &R::TraceCount},
                    json::Field{"estimated_calls", &R::EstimatedCalls},
                    json::Field{"estimated_cost_usd", &R::EstimatedCostUSD},
                    json::Field{"previews", &R::Previews, json::kOmitEmpty},
                    json::Field{"evaluations", &R::Evaluations, json::kOmitEmpty},
                    json::Field{"candidates", &R::Candidates, json::kOmitEmpty}};
}

using detail::printJSON;

using detail::shown;

std::string env(const char* name) { return sys::GetenvOr(name); }

// The decimal text of a flag as a number, read as the flag parser would.
Result<double> floatFlag(const cli::Command& cmd, std::string_view name) {
  const std::string text = memoryFlagString(cmd, name);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
    return errors::Errorf("invalid argument {} for \"--{}\" flag: strconv.ParseFloat: parsing {}: "
                          "invalid syntax",
                          textquote::Quote(text), name, textquote::Quote(text));
  }
  return v;
}

learning::EvaluatorOptions jevEvaluatorOptions(const cli::Command& cmd, double cost,
                                               std::chrono::nanoseconds timeout) {
  learning::EvaluatorOptions o;
  o.Provider = "jev";
  o.Endpoint = learning::firstNonEmpty({memoryFlagString(cmd, "jev-endpoint"),
                                        env("WISPEN_JEV_ENDPOINT"), learning::JevDefaultEndpoint()});
  o.APIKey = learning::firstNonEmpty({memoryFlagString(cmd, "jev-api-key"),
                                      env("RORODUZE_API_KEY"), env("WISPEN_JEV_API_KEY")});
  o.Model = learning::firstNonEmpty(
      {memoryFlagString(cmd, "jev-model"), env("WISPEN_JEV_MODEL"), "jev-latest"});
  o.CostPerTraceUSD = cost;
  o.Timeout = timeout;
  return o;
}

learning::EvaluatorOptions subqEvaluatorOptions(const cli::Command& cmd, double cost,
                                                std::chrono::nanoseconds timeout) {
  learning::EvaluatorOptions o;
  o.Provider = "subq";
  o.Endpoint =
      learning::firstNonEmpty({memoryFlagString(cmd, "subq-endpoint"),
                               env("WISPEN_SUBQ_ENDPOINT"), learning::SubQDefaultEndpoint()});
  o.APIKey = learning::firstNonEmpty(
      {memoryFlagString(cmd, "subq-api-key"), env("SUBQ_API_KEY"), env("WISPEN_SUBQ_API_KEY")});
  o.Model = learning::firstNonEmpty(
      {memoryFlagString(cmd, "subq-model"), env("WISPEN_SUBQ_MODEL"), "subq-snap-preview"});
  o.CostPerTraceUSD = cost;
  o.Timeout = timeout;
  return o;
}

Result<learning::EvaluatorOptions> evaluatorOptions(const cli::Command& cmd) {
  const std::string provider = learning::NormalizeProvider(
      learning::firstNonEmpty({memoryFlagString(cmd, "evaluator"), env("WISPEN_EVALUATOR")}));
  if (auto known = learning::ProviderDefaults(provider); !known) return known.error();
  auto cost = floatFlag(cmd, "cost-per-trace");
  if (!cost) return cost.error();
  std::chrono::nanoseconds timeout{0};
  if (cli::Flag* f = cmd.LookupFlag("timeout")) timeout = f->Duration();
  if (provider == "subq") return subqEvaluatorOptions(cmd, *cost, timeout);
  return jevEvaluatorOptions(cmd, *cost, timeout);
}

Result<std::vector<learning::EvaluationInput>> selectedEvaluationInputs(const cli::Command& cmd,
                                                                        const std::string& log) {
  std::vector<learning::EvaluationInput> inputs;
  const std::string project_flag = memoryFlagString(cmd, "project");
  auto add = [&](mo::TraceShowResultV1 trace) -> Status {
    auto project = learning::ProjectForTrace(project_flag, trace.trace);
    if (!project) return project.error();
    inputs.push_back(learning::EvaluationInput{std::move(*project), std::move(trace), false});
    return {};
  };
  const std::string trace_id = memoryFlagString(cmd, "trace");
  if (!trace_id.empty()) {
    auto trace = memoryShowWholeTrace(log, trace_id);
    if (!trace) return trace.error();
    if (!*trace) return errors::Errorf("trace not found: {}", trace_id);
    if (auto st = add(std::move(**trace)); !st) return st.error();
    return inputs;
  }
  endpoint::dashboard::TraceQuery q;
  q.events.text = memoryFlagString(cmd, "query");
  q.events.harness = memoryFlagString(cmd, "harness");
  auto since = parseMemoryTime("since", memoryFlagString(cmd, "since"));
  if (!since) return since.error();
  auto until = parseMemoryTime("until", memoryFlagString(cmd, "until"));
  if (!until) return until.error();
  if (*since) q.events.since = mo::Time::FromTimePoint(**since);
  if (*until) q.events.until = mo::Time::FromTimePoint(**until);
  q.Limit = memoryFlagInt(cmd, "limit");
  q.Page = memoryFlagInt(cmd, "page");
  auto list = endpoint::dashboard::ReadTraceList(log, q);
  if (!list) return list.error();
  for (const auto& summary : list->traces) {
    // An event of no trace and no session holds nothing to learn from.
    if (summary.id.starts_with("event:")) continue;
    auto trace = memoryShowWholeTrace(log, summary.id);
    if (!trace) return trace.error();
    if (!*trace) continue;
    if (auto st = add(std::move(**trace)); !st) return st.error();
  }
  return inputs;
}

}  // namespace

Status runMemoryEvaluationsRun(cli::Command& cmd, const std::vector<std::string>&) {
  const learning::Store store = memoryStore(cmd);
  auto inputs = selectedEvaluationInputs(cmd, memoryLogPath(cmd));
  if (!inputs) return inputs.error();
  auto options = evaluatorOptions(cmd);
  if (!options) return options.error();
  const bool dry_run = memoryFlagBool(cmd, "dry-run");
  EvaluationRunResult result;
  result.DryRun = dry_run;
  result.StorePath = store.Path();
  result.TraceCount = static_cast<int64_t>(inputs->size());
  result.EstimatedCalls = result.TraceCount;
  result.EstimatedCostUSD = static_cast<double>(result.TraceCount) * options->CostPerTraceUSD;
  const std::string project_flag = memoryFlagString(cmd, "project");
  if (!sys::TrimSpace(project_flag).empty()) {
    auto project = learning::ResolveProject(project_flag);
    if (!project) return project.error();
    result.Project = std::move(*project);
  }
  const context::Context ctx = context::Context::Background();
  for (learning::EvaluationInput& input : *inputs) {
    input.DryRun = dry_run;
    if (dry_run) {
      result.Previews.push_back(learning::Preview(input, *options));
      continue;
    }
    auto [evaluation, failure] = learning::Evaluate(ctx, *options, input);
    if (!failure) {
      // The failed record is kept, so `evaluations show` tells what went wrong.
      if (auto stored = store.PutEvaluation(evaluation); !stored) {
        return errors::Join({failure.error(), stored.error()});
      }
      return failure.error();
    }
    if (auto stored = store.PutEvaluation(evaluation); !stored) return stored.error();
    std::optional<mo::LearningCandidateV1> candidate = learning::CandidateFromEvaluation(evaluation);
    result.Evaluations.push_back(std::move(evaluation));
    if (candidate) {
      auto kept = store.InsertCandidate(std::move(*candidate));
      if (!kept) return kept.error();
      result.Candidates.push_back(std::move(*kept));
    }
  }
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, result);
  std::string text;
  if (dry_run) {
    text = fmt::format("Selected {} trace(s); estimated {} calls: {}; estimated cost: ${:.5f}\n",
                       result.TraceCount, learning::providerLabel(options->Provider),
                       result.EstimatedCalls, result.EstimatedCostUSD);
    for (const auto& p : result.Previews) {
      text += fmt::format("{}\t{}\t{}\t${:.5f}\n", shown(cmd, p.TraceID), shown(cmd, p.Title),
                          shown(cmd, learning::firstNonEmpty({p.Project.path, p.Project.id})),
                          p.EstimatedCostUSD);
    }
  } else {
    text = fmt::format("Evaluated {} trace(s); wrote results to {}\n", result.Evaluations.size(),
                       shown(cmd, result.StorePath));
    for (const auto& e : result.Evaluations) {
      text += fmt::format("{}\t{}\t{:.2f}\t{}\n", shown(cmd, e.id), shown(cmd, e.trace.id), e.score,
                          shown(cmd, e.status));
    }
    for (const auto& e : result.Evaluations) {
      if (e.status != "completed") continue;
      auto [promoted, reason] = learning::PromotionDecision(e);
      if (!promoted) text += fmt::format("Not promoted: {} ({})\n", shown(cmd, e.id), reason);
    }
    for (const auto& c : result.Candidates) {
      text += fmt::format("{}\t{}\t{}\n", shown(cmd, c.id), shown(cmd, c.state), shown(cmd, c.kind));
    }
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runMemoryEvaluationsList(cli::Command& cmd, const std::vector<std::string>&) {
  auto q = memoryQuery(cmd);
  if (!q) return q.error();
  q->State = memoryFlagString(cmd, "status");
  auto list = memoryStore(cmd).ListEvaluations(*q);
  if (!list) return list.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *list);
  std::string text;
  for (const auto& e : *list) {
    text += fmt::format("{}\t{}\t{}\t{:.2f}\t{}\n", shown(cmd, e.id), shown(cmd, e.trace.id),
                        shown(cmd, e.status), e.score, shown(cmd, e.trace.title));
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runMemoryEvaluationsShow(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& id = args.front();
  auto found = memoryStore(cmd).GetEvaluation(id);
  if (!found) return found.error();
  if (!*found) return errors::Errorf("evaluation not found: {}", id);
  const mo::LearningEvaluationV1& e = **found;
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, e);
  std::string text = fmt::format("{}\t{}\t{}\t{:.2f}\n", shown(cmd, e.id), shown(cmd, e.trace.id),
                                 shown(cmd, e.status), e.score);
  for (const auto& q : e.questions) {
    text += fmt::format("{}\t{:.2f}\t{:.2f}\t{}\n", shown(cmd, q.id), q.probability, q.confidence,
                        shown(cmd, learning::QuestionReason(q)));
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runMemorySkillsPreview(cli::Command& cmd, const std::vector<std::string>& args) {
  auto found = learning::CandidateMemoryForSkill(memoryStore(cmd), args.front());
  if (!found) return found.error();
  learning::SkillInstallResult r;
  r.Slug = learning::SkillSlug(found->second);
  r.Content = learning::RenderSkill(found->first, found->second);
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, r);
  cmd.OutOrStdout().Write(r.Content);
  return {};
}

Status runMemorySkillsInstall(cli::Command& cmd, const std::vector<std::string>& args) {
  auto found = learning::CandidateMemoryForSkill(memoryStore(cmd), args.front());
  if (!found) return found.error();
  const auto& [candidate, memory] = *found;
  std::string root = memoryFlagString(cmd, "project");
  if (root.empty()) root = learning::firstNonEmpty({memory.project.path, candidate.project.path});
  auto r = learning::InstallSkill(root, memoryFlagBool(cmd, "force"), candidate, memory);
  if (!r) return r.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *r);
  cmd.OutOrStdout().Write(fmt::format("Installed {}\n", shown(cmd, r->Path)));
  return {};
}

Result<std::string> memorySkillsListProjectPath(const cli::Command& cmd) {
  const std::string flag = memoryFlagString(cmd, "project");
  if (!sys::TrimSpace(flag).empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(flag, ec);
    if (ec) return errors::Errorf("{}: {}", flag, ec.message());
    std::string out = abs.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  auto project = learning::ResolveProject("");
  if (!project) return project.error();
  return project->path;
}

std::string memorySkillsReinstallCommand(const cli::Command& cmd, std::string_view candidate_id,
                                         std::string_view root) {
  std::vector<std::string> words = {"wispen",  "memory",          "skills",
                                    "install", std::string(candidate_id), "--project",
                                    std::string(root)};
  if (!memoryUserMode(cmd)) words.emplace_back("--system");
  const std::string log = memoryFlagString(cmd, "log-path");
  if (!sys::TrimSpace(log).empty()) {
    words.emplace_back("--log-path");
    words.push_back(log);
  }
  words.emplace_back("--force");
  return shell::shellCommand(words);
}

Status runMemorySkillsList(cli::Command& cmd, const std::vector<std::string>&) {
  auto root = memorySkillsListProjectPath(cmd);
  if (!root) return root.error();
  auto skills = learning::ListInstalledSkills(memoryStore(cmd), *root);
  if (!skills) return skills.error();
  if (memoryFlagBool(cmd, "json")) return printJSON(cmd, *skills);
  std::string text;
  if (skills->empty()) {
    text = fmt::format("No Wispen memory skills installed in {}\n", shown(cmd, *root));
  }
  for (const learning::InstalledSkill& s : *skills) {
    fs::path rel = fs::path(s.Path).lexically_relative(*root);
    const std::string display = rel.empty() ? s.Path : rel.string();
    const std::string dir = fs::path(display).parent_path().string();
    text += fmt::format("{}\t{}\t{}\n", shown(cmd, s.Status), shown(cmd, s.MemoryID),
                        shown(cmd, display));
    if (s.Status == "missing") {
      text += "  not in this machine's memory store\n";
    } else if (s.Status == "superseded") {
      if (s.ReplacementCandidateID.empty()) {
        text += fmt::format("  superseded by {}\n", shown(cmd, s.SupersededBy));
      } else {
        const std::string again = memorySkillsReinstallCommand(cmd, s.ReplacementCandidateID, *root);
        if (s.ReplacementSlug == s.Slug) {
          text += fmt::format("  superseded by {}; replace it: {}\n", shown(cmd, s.SupersededBy),
                              shown(cmd, again));
        } else {
          text += fmt::format("  superseded by {}; run: {}, then remove {}\n",
                              shown(cmd, s.SupersededBy), shown(cmd, again), shown(cmd, dir));
        }
      }
    } else if (s.Status == "stale") {
      const std::string again = memorySkillsReinstallCommand(cmd, s.CandidateID, *root);
      if (!s.ExpectedSlug.empty()) {
        const std::string expected = (fs::path(".agents") / "skills" / s.ExpectedSlug).string();
        text += fmt::format(
            "  skills install writes this memory to {}, not {}: remove {}, then run: {}\n",
            shown(cmd, expected), shown(cmd, dir), shown(cmd, dir), shown(cmd, again));
      } else {
        text += fmt::format("  reinstall: {}\n", shown(cmd, again));
      }
    }
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

}  // namespace wispen::cmd
