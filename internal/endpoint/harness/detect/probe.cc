// Executable lookup and the bounded version probe.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

std::string DefaultLookPath(std::string_view name) {
  // Only absolute PATH entries: the working folder (an empty entry) and
  // relative ones are never searched.
  sys::LookPathOptions look;
  look.allow_slash = false;
  look.absolute_dirs_only = true;
  return sys::LookPath(name, look).value_or("");
}

std::string DefaultCommandVersion(const std::string& path) {
  sys::RunOptions options;
  options.argv = {path, "--version"};
  options.stderr_to = sys::RunOptions::Stderr::kMerge;
  options.deadline = versionProbeTimeout;
  // Output still held open by something the program started is waited for
  // up to the limit again, then the version is "unknown".
  options.grace = versionProbeTimeout;
  options.max_output = 1 << 20;
  options.own_group = true;
  sys::RunResult run = sys::RunProgram(options);
  if (!run.Succeeded() || !run.output_complete) return "unknown";
  return std::string(sys::TrimSpace(run.output));
}

void detectExecutable(Harness& h, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    std::string found = lookPath(name);
    if (found.empty()) continue;
    h.Detected = true;
    h.ExecutablePath = found;
    h.Version = commandVersion(found);
    return;
  }
}

Harness StartProbed(runtimes::catalog::Runtime r) {
  Harness h = Start(r);
  detectExecutable(h, runtimes::catalog::Executables(r));
  return h;
}

}  // namespace wispen::endpoint::harness
