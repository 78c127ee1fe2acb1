// Replays the kept inputs of every fuzz target with the ordinary compiler:
// the seeds in fuzz/corpus/<target>/ and every input that once found a fault
// in fuzz/findings/<target>/. A target checks its own properties and aborts
// when one does not hold, naming the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "fuzz/fuzz_check.h"

// extern "C" int WispenFuzz_<name>(const uint8_t*, size_t); for each target.
#include "fuzz_targets_entries.inc"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Target kTargets[] = {
// {"<name>", WispenFuzz_<name>}, for each target.
#include "fuzz_targets.inc"
};

const fs::path kRoot = WISPEN_FUZZ_DIR;

// The regular files of a folder, in name order; none when it is missing.
std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// Runs the target on one input in a child process, so that every kept input
// is tried and each one that fails is named; true when the child ended well.
bool RunsClean(const Target& t, const std::string& name, const std::string& bytes) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    wispen::fuzz::current_input = name.c_str();
    // A copy of exactly the input's size, so a read past its end is one.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    t.run(data.data(), data.size());
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, KeptInputsHold) {
  const Target& t = GetParam();
  // A target that needs files (the hook handler's log and HOME) makes them
  // under TMPDIR: a folder of this test's own, removed at the end.
  std::string tmpl = (fs::temp_directory_path() / "wispen-fuzz-replay-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path tmp = tmpl;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto seeds = Inputs(kRoot / "corpus" / t.name);
  auto findings = Inputs(kRoot / "findings" / t.name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
  std::vector<fs::path> all = seeds;
  all.insert(all.end(), findings.begin(), findings.end());
  for (const auto& path : all) {
    std::string name = fs::relative(path, kRoot).string();
    EXPECT_TRUE(RunsClean(t, name, ReadAll(path))) << name << " does not hold";
  }
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

// Every folder of kept inputs belongs to a target, so none is skipped by a
// misspelt name.
TEST(FuzzReplayLayout, EveryInputFolderNamesATarget) {
  std::set<std::string> names;
  for (const auto& t : kTargets) names.insert(t.name);
  for (const char* kind : {"corpus", "findings"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kRoot / kind, ec)) {
      EXPECT_TRUE(names.count(entry.path().filename().string()))
          << kind << "/" << entry.path().filename().string() << " names no fuzz target";
    }
  }
}

}  // namespace
