// Test support for the service layer's tests: recording fakes of outside
// tools put first on PATH, and a recorder for in-process runner overrides.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/service/service.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service::testing {

namespace fs = std::filesystem;

// Fake tools in `dir`, first on PATH for the guard's lifetime. Each records
// "tool arg..." as one line of dir/calls, then, for the key made of its
// arguments joined by "_" (with "/" and blanks as "%"), prints dir/TOOL.KEY.out
// and exits with dir/TOOL.KEY.rc when those files exist.
class PathFakes {
 public:
  PathFakes(const fs::path& dir, std::vector<std::string> tools)
      : dir_(dir), path_("PATH", dir.string() + ":" + sys::GetenvOr("PATH")) {
    fs::create_directories(dir);
    for (const auto& tool : tools) {
      fs::path script = dir / tool;
      testutil::WriteFileOrDie(
          script, "#!/bin/sh\n"
                  "d='" + dir.string() + "'\n"
                  "printf '%s' '" + tool + "' >> \"$d/calls\"\n"
                  "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$d/calls\"; done\n"
                  "printf '\\n' >> \"$d/calls\"\n"
                  "key=$(printf '%s_' \"$@\" | tr '/ ' '%%')\n"
                  "[ -f \"$d/" + tool + ".$key.out\" ] && cat \"$d/" + tool + ".$key.out\"\n"
                  "[ -f \"$d/" + tool + ".$key.rc\" ] && exit $(cat \"$d/" + tool + ".$key.rc\")\n"
                  "exit 0\n");
      ::chmod(script.c_str(), 0755);
    }
  }
  // Makes `tool args...` print `output` and exit with `rc`.
  void Answer(const std::string& tool, const std::vector<std::string>& args,
              const std::string& output, int rc = 0) {
    std::string key;
    for (const auto& a : args) {
      for (char c : a) key.push_back(c == '/' || c == ' ' ? '%' : c);
      key.push_back('_');
    }
    testutil::WriteFileOrDie(dir_ / (tool + "." + key + ".out"), output);
    testutil::WriteFileOrDie(dir_ / (tool + "." + key + ".rc"), std::to_string(rc));
  }
  // The calls so far, one "tool arg..." a line.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "calls")) return out;
    std::string all = testutil::ReadFileOrDie(dir_ / "calls");
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    return out;
  }
  void ClearCalls() {
    std::error_code ec;
    fs::remove(dir_ / "calls", ec);
  }

 private:
  fs::path dir_;
  testutil::ScopedEnv path_;
};

// An in-process runner that records argument lists and answers from a
// function.
struct Recorder {
  std::vector<std::string> calls;
  std::function<ToolOutput(const std::vector<std::string>&)> answer;
  ToolRunner Runner() {
    return [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      return answer ? answer(args) : ToolOutput{};
    };
  }
};

inline ToolOutput Fail(std::string output, std::string why = "exit status 1") {
  return {std::move(output), errors::New(std::move(why))};
}

inline mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace wispen::endpoint::service::testing
