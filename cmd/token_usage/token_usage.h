// `wispen token-usage`: the token usage report and the capture coverage over
// the runtime log.
#pragma once

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"

namespace wispen::cmd {

// What the report's read counted: the events the query matched, and of
// those without usage the ones that count toward total_events.
struct TokenUsageCounts {
  int64_t matched = 0;
  int64_t other = 0;
  // The threads the read ran on, which the report's build uses too.
  int jobs = 1;
};
// The report's read of the log into `builder`: what
// endpoint::dashboard::StreamTokenReport hands over with the walk's cut set
// to tokens::SlimForUsage and its prepare step to PrepareTokenRecord, keeping
// the matched events that carry usage and counting the others that
// tokens::CountsInReport counts for `run_id` and `scope` (the same events,
// places, context list and counts), on the walk's threads, with each line
// decoded only as far as the report reads it. Of the events that only
// declare their session's model, the builder takes those where the model
// changes in the order of places and counts the others, which leaves its
// report as it would be with all of them.
Status StreamTokenUsage(const std::filesystem::path& log_path, endpoint::dashboard::EventQuery query,
                        std::string_view run_id, const tokens::AggregateOptions& scope, tokens::ReportBuilder& builder,
                        TokenUsageCounts& counts);

// The bytes of log each thread of a read left to pick its threads (--jobs
// 0) is given: a log of fewer bytes is read on the calling thread alone,
// and a larger one on one thread more per this many bytes, up to the cores
// the process may run on. More threads than the log needs cost more CPU in
// their start and in the cores' caches than they save in time.
inline int64_t tokenUsageBytesPerJob = int64_t{24} << 20;

// The threads a read of `bytes` bytes runs on for a --jobs setting of
// `jobs`: `jobs` itself when above 0, else by tokenUsageBytesPerJob.
int TokenUsageJobs(int jobs, int64_t bytes);

// How many model declarations the report's read holds back (56 bytes each)
// to file only those where a session's model changes; past that it files
// every one, as they come. Filing them is the dearer way by far (each one
// becomes a waiting record of the builder, which then spills to disk and
// merges its runs back), so the bound sits above what the logs of a few
// gigabytes hold: a Claude Code or Codex log declares a model on nearly
// every event, about 800,000 a gigabyte.
inline size_t tokenUsageHeldDeclarations = size_t{1} << 22;

// The runtime configuration files the inventory lists, for the coverage's
// "installed" column: every configuration of an inventory scan with default
// options (the current user's home, the working directory, all runtimes).
std::vector<tokens::InstalledConfig> DefaultTokenUsageInstalledConfigs();
inline std::function<std::vector<tokens::InstalledConfig>()> tokenUsageInstalledConfigs =
    DefaultTokenUsageInstalledConfigs;

}  // namespace wispen::cmd
