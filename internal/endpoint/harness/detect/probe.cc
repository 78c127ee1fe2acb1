// Executable lookup and the bounded version probe.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

// The absolute PATH entries in order, each folder once: the working folder
// (an empty entry) and relative ones are never searched, and a folder listed
// again cannot answer other than where it first stands.
std::vector<std::string> FoldersOf(const std::string& path) {
  std::vector<std::string> folders;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && dir[0] == '/') {
      if (dir.back() != '/') dir += '/';
      // Trailing slashes do not make another folder.
      const auto same = [&](const std::string& kept) {
        size_t a = kept.size(), b = dir.size();
        while (a > 1 && kept[a - 2] == '/') --a;
        while (b > 1 && dir[b - 2] == '/') --b;
        return a == b && kept.compare(0, a, dir, 0, b) == 0;
      };
      if (std::none_of(folders.begin(), folders.end(), same)) folders.push_back(std::move(dir));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return folders;
}

// FoldersOf the current PATH, worked out again only when PATH changes:
// discovery asks for some forty names in a row. Shared, not per thread.
std::shared_ptr<const std::vector<std::string>> SearchFolders() {
  static std::mutex mu;
  static std::string cached_path;
  static std::shared_ptr<const std::vector<std::string>> cached;
  std::string path = sys::GetenvOr("PATH");
  std::lock_guard<std::mutex> lock(mu);
  if (cached == nullptr || path != cached_path) {
    cached = std::make_shared<const std::vector<std::string>>(FoldersOf(path));
    cached_path = std::move(path);
  }
  return cached;
}

}  // namespace

std::string DefaultLookPath(std::string_view name) {
  // A name with a slash is never looked up: it is a path, not a program.
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  std::string candidate;
  const std::shared_ptr<const std::vector<std::string>> folders = SearchFolders();
  for (const std::string& dir : *folders) {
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
