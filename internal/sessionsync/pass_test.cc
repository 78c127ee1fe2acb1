#include "internal/sessionsync/pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/writer/budget.h"
#include "internal/endpoint/writer/retention.h"

namespace wispen::sessionsync {
namespace {

namespace writer = endpoint::writer;

struct Ref {
  std::string ID;
  SourceOutcome outcome;
};

struct Summary : SessionCounts {};

// The loop's accounting: what counts as changed and failed, where it stops,
// and the single or joined error FinishPass makes of it.
TEST(PassTest, CollectEachAndFinish) {
  struct Case {
    const char* name;
    std::vector<Ref> refs;
    int64_t changed;
    int64_t failed;
    size_t visited;
    bool limited;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"all fine", {{"a", {true, {}}}, {"b", {false, {}}}, {"c", {true, {}}}}, 2, 0, 3, false, ""},
      {"failure goes on",
       {{"a", {true, Error("boom")}}, {"b", {true, {}}}},
       1,
       1,
       2,
       false,
       "Fake session a: boom"},
      {"stop ends the loop",
       {{"a", {true, {}}}, {"b", {true, Error(writer::ErrLocalViewFull)}}, {"c", {true, {}}}},
       2,
       0,
       2,
       true,
       Error(writer::ErrLocalViewFull).Message()},
      {"failures joined",
       {{"a", {false, Error("one")}}, {"b", {false, Error(writer::ErrBudgetExceeded)}}},
       0,
       1,
       2,
       false,
       "Fake session a: one\n" + Error(writer::ErrBudgetExceeded).Message()},
  };
  for (const Case& c : cases) {
    Collected<Summary> out;
    PassErrors pass;
    size_t visited = 0;
    CollectEach<Ref>(c.refs, "Fake session", out.summary.sessions_changed, out.summary.errors, pass,
                     [&](const Ref& r) {
                       ++visited;
                       return r.outcome;
                     });
    EXPECT_EQ(out.summary.sessions_changed, c.changed) << c.name;
    EXPECT_EQ(out.summary.errors, c.failed) << c.name;
    EXPECT_EQ(visited, c.visited) << c.name;
    bool saved = false;
    FinishPass(out, pass, Sink{}, "Fake", [&]() -> Status {
      saved = true;
      return {};
    });
    EXPECT_TRUE(saved) << c.name;
    EXPECT_EQ(out.summary.retention_limited, c.limited) << c.name;
    EXPECT_EQ(out.error ? out.error->Message() : "", c.error) << c.name;
  }
}

TEST(PassTest, StopErrorAndSaveFailure) {
  std::vector<Ref> refs{{"a", {true, Error(writer::ErrBudgetExceeded)}}, {"b", {}}};
  Collected<Summary> out;
  PassErrors pass;
  size_t stopped_at = 99;
  CollectEach<Ref>(
      refs, "Fake session", out.summary.sessions_changed, out.summary.errors, pass,
      [](const Ref& r) { return r.outcome; },
      [&](const Error& err, size_t i) {
        stopped_at = i;
        return errors::Wrap(err, "stopped");
      });
  EXPECT_EQ(stopped_at, 0u);
  ASSERT_TRUE(pass.ended_by);
  EXPECT_TRUE(errors::Is(*pass.ended_by, writer::ErrBudgetExceeded));
  FinishPass(out, pass, Sink{}, "Fake", [] { return Status(Error("disk full")); });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "stopped: " + Error(writer::ErrBudgetExceeded).Message());

  // With nothing else failed, the save failure is the pass's error.
  Collected<Summary> clean;
  PassErrors none;
  FinishPass(clean, none, Sink{}, "Fake", [] { return Status(Error("disk full")); });
  ASSERT_TRUE(clean.error);
  EXPECT_EQ(clean.error->Message(), "save Fake collector state: disk full");
}

}  // namespace
}  // namespace wispen::sessionsync
