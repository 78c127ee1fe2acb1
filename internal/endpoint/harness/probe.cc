// Executable lookup and the bounded version probe.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string DefaultLookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return "";
  const std::string path_var = sys::GetenvOr("PATH");
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    start = end + 1;
    // An empty entry means the working folder and a relative one depends on
    // it: neither is searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (end == path_var.size()) break;
  }
  return "";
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

}  // namespace wispen::endpoint::harness
