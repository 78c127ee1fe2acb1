#include "internal/share/follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/testutil/testutil.h"

namespace wispen::share {
namespace {

// The follow's wait ends soon after the watched log grows or appears, not
// for a change beside it, and at the interval or the context's end
// otherwise; with inotify and with the short poll.
TEST(ShareFollowWait, EndsOnAChangeTheIntervalOrTheContext) {
  using Steady = std::chrono::steady_clock;
  testutil::TempDirectory dir;
  const std::string log = (dir.path() / "runtime.jsonl").string();
  const std::string missing = (dir.path() / "later.jsonl").string();
  const std::string other = (dir.path() / "other.jsonl").string();
  testutil::WriteFileOrDie(log, "{}\n");
  struct Case {
    const char* name;
    std::string watched;
    std::string written;  // "" writes nothing
    std::chrono::milliseconds interval;
    bool canceled = false;
    bool change_ends_it = false;
  };
  const Case cases[] = {
      {"append", log, log, std::chrono::milliseconds(20000), false, true},
      {"created", missing, missing, std::chrono::milliseconds(20000), false, true},
      {"beside", log, other, std::chrono::milliseconds(400)},
      {"quiet", log, "", std::chrono::milliseconds(300)},
      {"canceled", log, "", std::chrono::milliseconds(20000), true},
  };
  for (bool inotify : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (inotify ? " inotify" : " poll"));
      std::filesystem::remove(missing);
      context::Context ctx = context::Context::WithCancel(context::Context::Background());
      std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!c.written.empty()) std::ofstream(c.written, std::ios::app) << "{\"more\":1}\n";
        if (c.canceled) ctx.Cancel();
      });
      const Steady::time_point start = Steady::now();
      const Status st = WaitForChange(ctx, c.interval, {c.watched}, inotify);
      const auto took = Steady::now() - start;
      writer.join();
      EXPECT_EQ(static_cast<bool>(st), !c.canceled);
      if (c.change_ends_it || c.canceled) {
        EXPECT_LT(took, std::chrono::seconds(5));
        if (c.change_ends_it) {
          EXPECT_GE(took, kFollowMinGap);
        }
      } else {
        EXPECT_GE(took, c.interval);
      }
    }
  }
}

}  // namespace
}  // namespace wispen::share
