#include <gtest/gtest.h>

#include "lib/sys/standin/platform.h"
#include "lib/sys/standin/scm.h"
#include "lib/sys/standin/schtasks.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::sys::standin {
namespace {

using namespace std::chrono_literals;

TEST(DecodeUTF16LE, BomSurrogatesAndStrayUnits) {
  EXPECT_EQ(DecodeUTF16LE(std::string("\xFF\xFE<\0a\0", 6)), "<a");
  // U+1F600 as a surrogate pair, then an unpaired high surrogate.
  EXPECT_EQ(DecodeUTF16LE(std::string("=\xD8\x00\xDE\x00\xD8x\0", 8)),
            "\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

TEST(FakeServiceControlManager, StopTakesItsTimeOnTheFakeClock) {
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
  testutil::Override clock{sys::Now, [&] { return now; }};
  FakeServiceControlManager scm;
  ASSERT_TRUE(scm.Create("S", {}));
  scm.services["S"].behaviour.stop_delay = 25s;
  ASSERT_TRUE(scm.Start("S"));
  EXPECT_TRUE(errors::Is(scm.Start("S").error(), ErrServiceAlreadyRunning));
  auto q = scm.Query("S");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->state, kStateRunning);
  uint32_t pid = q->process_id;
  ASSERT_TRUE(scm.Stop("S"));
  EXPECT_EQ(scm.Query("S")->state, kStateStopPending);
  now += 24s;
  EXPECT_EQ(scm.Query("S")->state, kStateStopPending);
  now += 1s;
  EXPECT_EQ(scm.Query("S")->state, kStateStopped);
  EXPECT_TRUE(errors::Is(scm.Stop("S").error(), ErrServiceNotActive));
  EXPECT_FALSE(scm.OpenProcess(pid, false));
  EXPECT_TRUE(errors::Is(scm.Query("T").error(), ErrServiceDoesNotExist));
  scm.elevated = false;
  EXPECT_TRUE(errors::Is(scm.Connector()().error(), ErrAccessDenied));
}

TEST(FakeTaskScheduler, AnswersAsSchtasks) {
  testutil::TempDirectory dir;
  auto xml = dir.path() / "t.xml";
  ASSERT_TRUE(sys::WriteFile(xml, std::string("\xFF\xFE<\0T\0/\0>\0", 10)));
  FakeTaskScheduler ts;
  EXPECT_TRUE(ts.Run({"/Query", "/TN", "T"}).error);
  EXPECT_FALSE(ts.Run({"/Create", "/TN", "T", "/XML", xml.string(), "/F"}).error);
  auto got = ts.Run({"/Query", "/TN", "T", "/XML"});
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.output, "<T/>");
  EXPECT_FALSE(ts.Run({"/Delete", "/TN", "T", "/F"}).error);
  EXPECT_TRUE(ts.Run({"/Run", "/TN", "T"}).error);
  ts.deny_query = true;
  EXPECT_EQ(ts.Run({"/Query", "/TN", "T"}).output, "ERROR: Access is denied.\r\n");
  EXPECT_EQ(ts.calls.size(), 6u);
}

}  // namespace
}  // namespace wispen::sys::standin
