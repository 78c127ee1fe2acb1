#include "runtimes/cursor/store/usage/collect.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/sessionsync/sink.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/cursor/store/usage/collect_json.h"

namespace wispen::cursorusage {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
using std::chrono::hours;
using std::chrono::milliseconds;

constexpr int64_t kNowMS = 1715299200000;  // 2024-05-10T00:00:00Z
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

Time At(int64_t ms) { return Time(std::chrono::duration_cast<Time::duration>(milliseconds(ms))); }
int64_t MS(Time t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

UsageEvent Ev(int64_t ms, int64_t input, std::string model = "m") {
  UsageEvent e;
  e.Timestamp = At(ms);
  e.Model = std::move(model);
  e.Usage.InputTokens = input;
  return e;
}

// An in-memory Fetcher: answers every range with the events the test holds
// (also those outside it, as a careless service might) and records ranges.
class FakeFetcher : public Fetcher {
 public:
  Result<std::vector<UsageEvent>> FetchAll(const context::Context&, const Query& q) override {
    std::lock_guard lock(mu);
    ranges.emplace_back(MS(q.StartDate), MS(q.EndDate));
    if (fail) return errors::New("fetch failed");
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return events;
  }
  std::mutex mu;
  std::vector<UsageEvent> events;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  bool fail = false;
  std::chrono::milliseconds delay{0};
};

class CursorUsageCollectTest : public testutil::TempHomeTest {
 protected:
  CollectOptions Options() {
    CollectOptions o;
    o.fetcher = &fetcher_;
    o.now = [this] { return At(now_ms_); };
    o.StatePath = (TempDir() / "st" / "cursor-usage.json").string();
    o.Write = true;
    o.LogPath = (TempDir() / "log.jsonl").string();
    o.UserMode = true;
    return o;
  }
  State Load() {
    auto st = LoadState((TempDir() / "st" / "cursor-usage.json").string());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : State{};
  }
  Collected Run(const CollectOptions& o) { return CollectOnce(context::Context::Background(), o); }

  FakeFetcher fetcher_;
  int64_t now_ms_ = kNowMS;
  std::mutex mu_;
  std::vector<mo::Event> appended_;
  testutil::Override<std::function<Status(const mo::Event&, const sessionsync::AppendOptions&)>>
      append_{sessionsync::AppendEvent,
              [this](const mo::Event& e, const sessionsync::AppendOptions&) -> Status {
                std::lock_guard lock(mu_);
                if (fail_append_at_ > 0 && static_cast<int>(appended_.size()) + 1 == fail_append_at_)
                  return errors::New("disk full");
                appended_.push_back(e);
                return {};
              }};
  testutil::Override<std::function<Status(mo::Event&)>> sanitize_{
      sessionsync::SanitizeForPrint, [](mo::Event&) -> Status { return {}; }};
  int fail_append_at_ = 0;
};

TEST(WindowTest, Rules) {
  const Time now = At(kNowMS + 123) + std::chrono::microseconds(456);
  Cursor fresh;
  Cursor later;
  later.HighWaterMS = kNowMS - kDay;
  later.CoveredFromMS = kNowMS - 8 * kDay;
  struct Case {
    std::string name;
    const Cursor* cursor;
    std::optional<int64_t> since;
    std::chrono::nanoseconds lookback;
    int64_t start;
  };
  const Case cases[] = {
      {"first sync", &fresh, std::nullopt, hours(0), kNowMS + 123 - 7 * kDay},
      {"first sync narrowed", &fresh, kNowMS - 2 * kDay, hours(0), kNowMS - 2 * kDay},
      {"first sync widened", &fresh, kNowMS - 20 * kDay, hours(0), kNowMS - 20 * kDay},
      {"later sync", &later, std::nullopt, hours(0), kNowMS - 3 * kDay},
      {"later sync 72h", &later, std::nullopt, hours(72), kNowMS - 4 * kDay},
      {"later since ignored", &later, kNowMS - 2 * kDay, hours(0), kNowMS - 3 * kDay},
      {"later since widens", &later, kNowMS - 90 * kDay, hours(0), kNowMS - 90 * kDay},
      {"since in the future", &fresh, kNowMS + kDay, hours(0), kNowMS + 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Time> since;
    if (c.since) since = At(*c.since);
    auto [start, end] = Window(*c.cursor, since, now, c.lookback);
    EXPECT_EQ(MS(start), c.start);
    EXPECT_EQ(end, At(kNowMS + 123));
  }
}

TEST(MapEventTest, Fields) {
  UsageEvent e = Ev(kNowMS, 0, "claude-4-sonnet");
  e.Usage.CacheReadTokens = 4;
  e.Usage.CacheWriteTokens = 5;
  e.Usage.OutputTokens = 6;
  e.Usage.TotalCents = 1.25;
  e.ChargedCents = 3;
  e.Kind = "Usage-based";
  e.Chargeable = true;
  e.UserEmail = "a@b.invalid";
  mo::Event ev = MapEvent(e, "k#0");
  EXPECT_EQ(ev.event.action, "token.usage");
  EXPECT_EQ(ev.event.category, "metric");
  EXPECT_EQ(ev.event.id, crypto::FormatUuid(crypto::Uuid5(kEventNamespace, "k#0")));
  EXPECT_EQ(ev.harness.name, "cursor");
  EXPECT_EQ(ev.harness.collection_method, "poll");
  EXPECT_EQ(ev.timestamp, "2024-05-10T00:00:00.000000000Z");
  EXPECT_EQ(ev.model, "claude-4-sonnet");
  EXPECT_EQ(ev.message, "Cursor usage event");
  const std::string line = mo::MarshalEvent(ev);
  EXPECT_NE(line.find(R"("usage":{"cache_creation":{"input_tokens":5},"cache_read":{"input_tokens":4},"cost_usd":0.03,"output_tokens":6})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("raw":{"cursor":{"chargeable":true,"charged_cents":3,"headless":false,"kind":"Usage-based","max_mode":false,"source":"admin_api","token_based":false,"token_cents":1.25,"user_email":"a@b.invalid"}})"),
            std::string::npos)
      << line;

  EXPECT_TRUE(HasUsage(Ev(1, 1)));
  UsageEvent none = Ev(1, 0);
  EXPECT_FALSE(HasUsage(none));
  none.ChargedCents = 0;
  none.Usage.TotalCents = 5;
  EXPECT_FALSE(HasUsage(none));
  none.ChargedCents = 3;
  EXPECT_TRUE(HasUsage(none));
  EXPECT_EQ(MapEvent(none, "x").gen_ai->usage->cost_usd, 0.03);
  EXPECT_FALSE(MapEvent(none, "x").gen_ai->usage->input_tokens);

  // The fingerprint text, built independently.
  const std::string text = fmt::format(
      "{}|claude-4-sonnet|Usage-based|false|false|0|6|5|4|1.25|3|-|-|true|false||a@b.invalid",
      kNowMS);
  EXPECT_EQ(Fingerprint(e), crypto::Sha256Hex(text));
  EXPECT_EQ(DedupKeys({e, Ev(1, 1), e}),
            (std::vector<std::string>{Fingerprint(e) + "#0", Fingerprint(Ev(1, 1)) + "#0",
                                      Fingerprint(e) + "#1"}));
}

TEST_F(CursorUsageCollectTest, FirstSyncThenDuplicates) {
  const int64_t start = kNowMS - 7 * kDay;
  fetcher_.events = {Ev(kNowMS - kHour, 10), Ev(kNowMS - kHour, 10), Ev(kNowMS - 2 * kHour, 0),
                     Ev(start, 1, "edge-start"), Ev(kNowMS, 1, "edge-end"),
                     Ev(start - 1, 1, "outside"), Ev(kNowMS + 1, 1, "outside"),
                     Ev(start + kDay, 2, "old")};
  Collected got = Run(Options());
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.scope, "team");
  EXPECT_EQ(got.summary.window_start, "2024-05-03T00:00:00Z");
  EXPECT_EQ(got.summary.window_end, "2024-05-10T00:00:00Z");
  EXPECT_EQ(got.summary.fetched, 6);
  EXPECT_EQ(got.summary.emitted, 5);
  EXPECT_EQ(got.summary.no_usage, 1);
  EXPECT_EQ(got.summary.duplicates, 0);
  ASSERT_EQ(appended_.size(), 5u);
  EXPECT_EQ(appended_[0].model, "edge-start");  // sorted by time
  EXPECT_EQ(appended_[4].model, "edge-end");
  EXPECT_NE(appended_[2].event.id, appended_[3].event.id);
  EXPECT_EQ(fetcher_.ranges, (std::vector<std::pair<int64_t, int64_t>>{{start, kNowMS}}));

  State st = Load();
  const Cursor& c = st.scopes->at("team");
  EXPECT_EQ(c.CoveredFromMS, start);
  EXPECT_EQ(c.HighWaterMS, kNowMS);
  EXPECT_EQ(c.LastSyncMS, kNowMS);
  EXPECT_EQ(c.SeenFromMS, kNowMS - 48 * kHour);
  // Only keys at or after the seen edge are kept: the two identical events,
  // the one without usage and the end edge.
  EXPECT_EQ(c.Seen.size(), 4u);
  for (const auto& [key, ms] : c.Seen) EXPECT_GE(ms, c.SeenFromMS) << key;
  const std::string fp = Fingerprint(Ev(kNowMS - kHour, 10));
  EXPECT_TRUE(c.Seen.contains(fp + "#0"));
  EXPECT_TRUE(c.Seen.contains(fp + "#1"));
  EXPECT_EQ(fs::status(TempDir() / "st").permissions() & fs::perms::all, fs::perms::owner_all);

  // The next sync reads [high water - 48h, now] and writes nothing again.
  now_ms_ = kNowMS + kHour;
  fetcher_.ranges.clear();
  got = Run(Options());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(fetcher_.ranges, (std::vector<std::pair<int64_t, int64_t>>{
                                 {kNowMS - 48 * kHour, kNowMS + kHour}}));
  EXPECT_EQ(got.summary.fetched, 5);
  EXPECT_EQ(got.summary.duplicates, 4);
  EXPECT_EQ(got.summary.emitted, 1);  // the one outside the first window, now inside
  EXPECT_EQ(appended_.size(), 6u);
}

TEST_F(CursorUsageCollectTest, SinceFarBackFetchesTheUncoveredSpanInChunks) {
  fetcher_.events = {Ev(kNowMS - kHour, 1)};
  ASSERT_FALSE(Run(Options()).error);
  fetcher_.ranges.clear();
  CollectOptions o = Options();
  o.since = At(kNowMS - 90 * kDay);
  Collected got = Run(o);
  ASSERT_FALSE(got.error);
  const int64_t covered = kNowMS - 7 * kDay;
  const int64_t since = kNowMS - 90 * kDay;
  const int64_t chunk = 30 * kDay;
  EXPECT_EQ(fetcher_.ranges,
            (std::vector<std::pair<int64_t, int64_t>>{
                {since, since + chunk},
                {since + chunk + 1, since + 2 * chunk + 1},
                {since + 2 * chunk + 2, covered - 1},
                {kNowMS - 48 * kHour, kNowMS}}));
  EXPECT_EQ(got.summary.duplicates, 1);
  EXPECT_EQ(Load().scopes->at("team").CoveredFromMS, since);
}

TEST_F(CursorUsageCollectTest, SinkFailureKeepsHandledKeysAndEdges) {
  for (int i = 0; i < 6; ++i) fetcher_.events.push_back(Ev(kNowMS - kHour + i, 1));
  fail_append_at_ = 4;
  Collected got = Run(Options());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "disk full");
  EXPECT_EQ(got.summary.emitted, 3);
  State st = Load();
  const Cursor& c = st.scopes->at("team");
  EXPECT_EQ(c.Seen.size(), 3u);
  EXPECT_EQ(c.HighWaterMS, 0);
  EXPECT_EQ(c.CoveredFromMS, 0);

  fail_append_at_ = 0;
  got = Run(Options());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.duplicates, 3);
  EXPECT_EQ(got.summary.emitted, 3);
  ASSERT_EQ(appended_.size(), 6u);
  EXPECT_EQ(appended_[3].timestamp, mo::FormatTimestamp(At(kNowMS - kHour + 3)));
}

TEST_F(CursorUsageCollectTest, FetchFailurePrintAndBadState) {
  const fs::path state = TempDir() / "st" / "cursor-usage.json";
  fetcher_.events = {Ev(kNowMS - kHour, 1)};
  ASSERT_FALSE(Run(Options()).error);
  const std::string before = testutil::ReadFileOrDie(state);

  fetcher_.fail = true;
  now_ms_ += kHour;
  CollectOptions o = Options();
  o.query.Email = " Dev@Example.Invalid ";
  Collected got = Run(o);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "fetch failed");
  EXPECT_EQ(got.summary.scope, "email:dev@example.invalid");
  EXPECT_FALSE(got.summary.window_start.empty());
  EXPECT_EQ(testutil::ReadFileOrDie(state), before);

  // A dry run prints the same events each time and never touches the file.
  fetcher_.fail = false;
  cli::StringWriter out;
  o = Options();
  o.Print = true;
  o.Write = false;
  o.Out = &out;
  o.StatePath.clear();
  ASSERT_FALSE(Run(o).error);
  ASSERT_FALSE(Run(o).error);
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 2);
  EXPECT_EQ(out.str().substr(0, out.str().size() / 2), out.str().substr(out.str().size() / 2));
  EXPECT_EQ(testutil::ReadFileOrDie(state), before);

  testutil::WriteFileOrDie(state, "not json");
  got = Run(Options());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Message().starts_with("read Cursor usage collector state " + state.string() + ": "))
      << got.error->Message();
  EXPECT_EQ(got.summary.scope, "");
  EXPECT_EQ(got.summary.window_start, "");

  CollectOptions none = Options();
  none.fetcher = nullptr;
  got = Run(none);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "no Cursor usage fetcher");
}

TEST_F(CursorUsageCollectTest, TwoSyncsOfOneStateFileWriteEachRequestOnce) {
  for (int i = 0; i < 20; ++i) fetcher_.events.push_back(Ev(kNowMS - kHour + i, 1));
  fetcher_.delay = milliseconds(50);
  std::vector<Collected> got(2);
  std::thread a([&] { got[0] = Run(Options()); });
  std::thread b([&] { got[1] = Run(Options()); });
  a.join();
  b.join();
  ASSERT_FALSE(got[0].error);
  ASSERT_FALSE(got[1].error);
  EXPECT_EQ(got[0].summary.emitted + got[1].summary.emitted, 20);
  EXPECT_EQ(got[0].summary.duplicates + got[1].summary.duplicates, 20);
  EXPECT_EQ(appended_.size(), 20u);
}

}  // namespace
}  // namespace wispen::cursorusage
