#include "internal/sessionsync/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

using morvellanobserve::Event;
namespace writer = endpoint::writer;

Event PromptEvent(std::string text) {
  Event e;
  e.event.id = "e1";
  e.event.action = "prompt.submitted";
  e.prompt = morvellanobserve::PromptInfo{"", std::move(text)};
  return e;
}

class SinkTest : public testutil::TempHomeTest {};

TEST_F(SinkTest, ModesTable) {
  int appended = 0;
  testutil::Override append{AppendEvent, [&](const Event&, const AppendOptions&) -> Status {
                              ++appended;
                              return {};
                            }};
  testutil::Override clean{SanitizeForPrint, [](Event& e) -> Status {
                             e.prompt->text = "token=[REDACTED]";
                             return {};
                           }};
  cli::StringWriter out;
  struct Case {
    std::string name;
    Sink sink;
    std::string printed;
    int appended;
    bool guarded;
  };
  const std::string line = morvellanobserve::MarshalEvent([] {
                             Event e = PromptEvent("token=[REDACTED]");
                             return e;
                           }()) +
                           "\n";
  std::vector<Case> cases = {
      {"print and write prints only", Sink{true, &out, true, {}}, line, 0, false},
      {"print without writer drops", Sink{true, nullptr, false, {}}, "", 0, false},
      {"neither accepts and drops", Sink{false, nullptr, false, {}}, "", 0, false},
      {"write appends", Sink{false, &out, true, {}}, "", 1, true},
  };
  for (auto& c : cases) {
    out.clear();
    appended = 0;
    c.sink.GuardRetention();
    EXPECT_EQ(c.sink.log.guard != nullptr, c.guarded) << c.name;
    ASSERT_TRUE(c.sink.Emit(PromptEvent("token=sk-live-1234567890abcdef"))) << c.name;
    EXPECT_EQ(out.str(), c.printed) << c.name;
    EXPECT_EQ(appended, c.appended) << c.name;
    auto counts = c.sink.Retention();
    EXPECT_EQ(counts.retained, 0);
    EXPECT_FALSE(counts.error);
  }
}

TEST_F(SinkTest, UnconnectedHooksFailSafely) {
  cli::StringWriter out;
  Sink print{true, &out, false, {}};
  auto s = print.Emit(PromptEvent("secret"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "event sanitiser not connected");
  EXPECT_EQ(out.str(), "");  // nothing unsanitised reaches the writer
  Sink write{false, nullptr, true, {}};
  auto w = write.Emit(PromptEvent("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "runtime log writer not connected");
}

// Appends `n` lines to `log` and records them in the guard as the writer does.
void AppendLines(writer::RetentionGuard& guard, const std::filesystem::path& log, int n) {
  for (int i = 0; i < n; ++i) {
    std::string line = "{\"n\":" + std::to_string(i) + "}\n";
    sys::Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    guard.Record(log, 0, line, writer::StatFd(fd.get()));
  }
}

TEST_F(SinkTest, RetentionCountsRotatedOut) {
  const auto log = TempDir() / "runtime.jsonl";
  std::filesystem::create_directories(TempDir());
  Sink sink{false, nullptr, true, {}};
  sink.GuardRetention();
  AppendLines(*sink.log.guard, log, 3);
  // Another writer's rotations push those lines past the local view.
  std::filesystem::rename(log, TempDir() / "runtime.jsonl.6");
  AppendLines(*sink.log.guard, log, 7);

  Retention r;
  auto err = r.Finish(std::nullopt, sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "3 of the 10 events this sweep wrote were rotated out of the local view of the "
            "runtime log by another writer before it finished");
  EXPECT_EQ(r.events_retained, 7);
  EXPECT_EQ(r.events_rotated_out, 3);
  EXPECT_FALSE(r.retention_limited);

  Retention limited;
  EXPECT_TRUE(
      limited.Finish(errors::Wrap(Error(writer::ErrLocalViewFull), "Fake session x"), sink));
  EXPECT_TRUE(limited.retention_limited);
  Retention budget;
  (void)budget.Finish(Error(writer::ErrBudgetExceeded), sink);
  EXPECT_FALSE(budget.retention_limited);
}

TEST(StoppedTest, Table) {
  EXPECT_TRUE(Stopped(errors::Wrap(Error(writer::ErrBudgetExceeded), "Claude session a")));
  EXPECT_TRUE(Stopped(errors::Join({Error("x"), Error(writer::ErrLocalViewFull)})));
  EXPECT_FALSE(Stopped(sys::ErrnoError(EIO, "read", "/x")));
  EXPECT_FALSE(Stopped(std::optional<Error>{}));
}

}  // namespace
}  // namespace wispen::sessionsync
