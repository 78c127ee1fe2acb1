// Executable lookup and the bounded version probe.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

// The absolute PATH entries in order, each folder once: the working folder
// (an empty entry) and relative ones are never searched, and a folder listed
// again cannot answer other than where it first stands. Worked out again only
// when PATH changes; discovery asks for some forty names in a row.
const std::vector<std::string>& SearchFolders() {
  thread_local std::string path_text;
  thread_local std::vector<std::string> folders;
  thread_local bool ready = false;
  std::string now = sys::GetenvOr("PATH");
  if (ready && now == path_text) return folders;
  folders.clear();
  std::vector<std::string> seen;
  size_t start = 0;
  for (;;) {
    const size_t end = now.find(':', start);
    std::string dir = now.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && dir[0] == '/') {
      if (dir.back() != '/') dir += '/';
      // Trailing slashes do not make another folder.
      std::string key = dir;
      while (key.size() > 1 && key[key.size() - 2] == '/') key.pop_back();
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
        seen.push_back(std::move(key));
        folders.push_back(std::move(dir));
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  path_text = std::move(now);
  ready = true;
  return folders;
}

}  // namespace

std::string DefaultLookPath(std::string_view name) {
  // A name with a slash is never looked up: it is a path, not a program.
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  std::string candidate;
  for (const std::string& dir : SearchFolders()) {
    candidate.assign(dir);
    candidate.append(name);
    if (sys::IsExecutableFile(candidate)) return candidate;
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

Harness StartProbed(runtimes::catalog::Runtime r) {
  Harness h = Start(r);
  detectExecutable(h, runtimes::catalog::Executables(r));
  return h;
}

}  // namespace wispen::endpoint::harness
