#include "cmd/cmdutil/jobs_flag.h"

#include "internal/endpoint/dashboard/logread/logread.h"

namespace wispen::cmd {

void AddJobsFlag(cli::FlagSet& flags, std::string_view usage) {
  flags.Int("jobs", 0, 0,
            usage.empty() ? std::string("Threads that read the log (0: every core this process may run on)")
                          : std::string(usage));
}

Status ApplyJobsFlag(const cli::Command& cmd) {
  cli::Flag* f = cmd.LookupFlag("jobs");
  const int64_t jobs = f != nullptr ? f->Int() : 0;
  if (jobs < 0 || jobs > 4096) {
    return errors::Errorf("invalid --jobs {}: use 0 (every core) or a count of threads", jobs);
  }
  endpoint::dashboard::logread::SetWalkJobs(static_cast<int>(jobs));
  return {};
}

}  // namespace wispen::cmd
