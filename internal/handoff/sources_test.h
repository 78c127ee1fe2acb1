// The fixture of the session source tests: a temporary HOME, and the
// modification time of a store's file set as a test needs it.
#pragma once

#include <utime.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::handoff::testing {

class SourceTest : public testutil::TempHomeTest {
 protected:
  // Sets a file's modification time (seconds since 1970).
  static void Touch(const std::filesystem::path& p, int64_t seconds) {
    struct utimbuf t {
      static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
};

}  // namespace wispen::handoff::testing
