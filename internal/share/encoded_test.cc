#include <gtest/gtest.h>

#include "internal/share/share.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::share {
namespace {

namespace mo = morvellanobserve;

mo::TraceEventV1 EncodedTestEvent(std::string id, std::string action, std::string call = "") {
  mo::TraceEventV1 te;
  te.id = std::move(id);
  te.action = std::move(action);
  te.type = "tool_call";
  te.tool_call_id = std::move(call);
  te.summary = "say \"hi\" <b> \u00e9";
  return te;
}

// A prompt, two calls of which only c2 completes, and two more events.
std::vector<mo::TraceEventV1> EncodedTestEvents() {
  std::vector<mo::TraceEventV1> events = {
      EncodedTestEvent("e0", "prompt.submitted"), EncodedTestEvent("e1", "tool.call", "c1"),
      EncodedTestEvent("e2", "tool.call", "c2"),  EncodedTestEvent("e3", "tool.result", "c2"),
      EncodedTestEvent("e4", "command.executed"), EncodedTestEvent("e5", "session.ended")};
  for (size_t i = 0; i < events.size(); ++i) events[i].number = static_cast<int64_t>(i) + 1;
  return events;
}

TEST(ShareEncodedEventsTest, HoldsEachEncodingAndDigestsTheList) {
  const auto events = EncodedTestEvents();
  shareEncodedEvents encoded;
  EXPECT_TRUE(encoded.empty());
  EXPECT_EQ(encoded.Digest(), crypto::Sha256Hex("[]"));
  for (const auto& te : events) encoded.Add(te);
  ASSERT_EQ(encoded.size(), events.size());
  size_t bytes = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(encoded.At(i), json::Marshal(events[i])) << i;
    EXPECT_EQ(encoded.ID(i), events[i].id);
    bytes += encoded.At(i).size();
  }
  EXPECT_EQ(encoded.Bytes(), bytes);
  // The digest a follow pass compares is that of the list's JSON.
  EXPECT_EQ(encoded.Digest(), crypto::Sha256Hex(json::Marshal(events)));

  auto decoded = encoded.Decode(2);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, std::vector<mo::TraceEventV1>(events.begin() + 2, events.end()));
  decoded = encoded.Decode(events.size());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());

  encoded.Clear();
  EXPECT_TRUE(encoded.empty());
  EXPECT_EQ(encoded.Bytes(), 0u);
}

// Events of up to a few MiB come back whole, in order, and in the list's
// digest; so does a copy, which grows on its own. Adding leaves the bytes
// of the events already held where they are.
TEST(ShareEncodedEventsTest, LargeEventsAndCopies) {
  std::vector<mo::TraceEventV1> events;
  for (size_t kib : {700, 0, 2048, 500, 330, 1023, 1}) {
    events.push_back(EncodedTestEvent("e" + std::to_string(events.size()), "command.executed"));
    events.back().summary = std::string(kib * 1024, static_cast<char>('a' + events.size()));
    events.back().number = static_cast<int64_t>(events.size());
  }
  shareEncodedEvents encoded;
  std::vector<std::string_view> held;
  for (const auto& te : events) {
    encoded.Add(te);
    held.push_back(encoded.At(encoded.size() - 1));
  }
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(held[i].data(), encoded.At(i).data()) << i;
    EXPECT_EQ(held[i], json::Marshal(events[i])) << i;
  }
  shareEncodedEvents copy = encoded;
  const mo::TraceEventV1 more = EncodedTestEvent("e-more", "prompt.submitted");
  copy.Add(more);
  ASSERT_EQ(encoded.size(), events.size());
  size_t bytes = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string want = json::Marshal(events[i]);
    EXPECT_EQ(encoded.At(i), want) << i;
    EXPECT_EQ(copy.At(i), want) << i;
    bytes += want.size();
  }
  EXPECT_EQ(encoded.Bytes(), bytes);
  EXPECT_EQ(encoded.Digest(), crypto::Sha256Hex(json::Marshal(events)));
  EXPECT_EQ(copy.At(events.size()), json::Marshal(more));
  events.push_back(more);
  EXPECT_EQ(copy.Digest(), crypto::Sha256Hex(json::Marshal(events)));
}

TEST(ShareEncodedEventsTest, ResumesWhereShareEventsAfterDoes) {
  const auto events = EncodedTestEvents();
  shareEncodedEvents encoded;
  for (const auto& te : events) encoded.Add(te);
  struct Case {
    std::string last_id;
    int64_t count;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},     // nothing held: everything
      {"e0", 0, 0},   // the cloud's last event is sent again
      {"e4", 0, 1},   // c1 is still pending: from its call on
      {"e2", 0, 1},   // both calls pending: the earliest
      {"e1", 0, 1},   // the last one is itself the pending call
      {"zz", 0, 0},   // an id the events lack: everything
      {"", 1, 0},     // by count
      {"", 6, 1},     // by count, a call pending
      {"", 7, 0},     // more than there are: everything
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    const size_t from = encoded.ResumeIndex(c.last_id, c.count);
    EXPECT_EQ(from, c.want) << c.last_id << " " << c.count;
    const auto after = mo::ShareEventsAfter(events, c.last_id, c.count);
    EXPECT_EQ(std::vector<mo::TraceEventV1>(events.begin() + static_cast<std::ptrdiff_t>(from),
                                            events.end()),
              after)
        << c.last_id << " " << c.count;
  }
}

}  // namespace
}  // namespace wispen::share
