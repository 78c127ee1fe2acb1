#include "pkg/morvellanobserve/rulestore/baseline/baseline.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "lib/sys/sys.h"

namespace wispen::morvellanobserve::rulestore::baseline {
namespace {

namespace fs = std::filesystem;

// The executable carries exactly the files of the pack directory, byte for
// byte, so a file added to the directory but not to the build is caught.
TEST(BaselineFiles, MatchThePackDirectory) {
  auto files = Files();
  std::set<std::string> names;
  for (const auto& f : files) {
    names.insert(std::string(f.name));
    auto want = sys::ReadFile(
        fs::path(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/rulestore/baseline/pack") / f.name);
    ASSERT_TRUE(want) << f.name;
    EXPECT_EQ(f.data, *want) << f.name;
  }
  std::set<std::string> on_disk;
  for (const auto& entry :
       fs::directory_iterator(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/rulestore/baseline/pack"))
    on_disk.insert(entry.path().filename().string());
  EXPECT_EQ(names, on_disk);
  EXPECT_EQ(files.size(), 12u);
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore::baseline
