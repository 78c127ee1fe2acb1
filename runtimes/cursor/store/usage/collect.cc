#include "runtimes/cursor/store/usage/collect.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <numeric>

#include "runtimes/cursor/store/usage/collect_json.h"
#include "internal/sessionsync/sink.h"
#include "lib/civil/civil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"

namespace wispen::cursorusage {

namespace mo = morvellanobserve;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr nanoseconds kDefaultLookback = std::chrono::hours(48);
constexpr nanoseconds kFirstWindow = std::chrono::hours(24 * 7);
constexpr nanoseconds kChunk = std::chrono::hours(24 * 30);

constexpr sessionsync::StateFile<State> MakeStateFile() {
  auto f = sessionsync::VersionOneStateFile<State, &State::scopes>("Cursor usage");
  f.dir_mode = 0700;
  return f;
}

int64_t FlooredMillis(Time t) {
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}
Time FromMillis(int64_t ms) { return Time(std::chrono::duration_cast<Time::duration>(milliseconds(ms))); }
Time TruncateMS(Time t) { return Time(std::chrono::floor<milliseconds>(t.time_since_epoch())); }

std::string OptionalAmount(const std::optional<double>& v) {
  return v ? detail::shortestNumber(*v) : "-";
}
std::string_view OptionalBool(const std::optional<bool>& v) {
  if (!v) return "-";
  return *v ? "true" : "false";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The events of one range, fetched in chunks of at most 30 days and kept
// when inside their chunk (both ends inclusive).
Status FetchSegment(const context::Context& ctx, Fetcher& fetcher, Time from, Time to,
                    const Query& query, std::vector<UsageEvent>& out) {
  for (Time chunk = from; chunk <= to;) {
    const Time chunk_end = std::min(chunk + kChunk, to);
    Query q;
    q.StartDate = chunk;
    q.EndDate = chunk_end;
    q.Email = query.Email;
    q.UserID = query.UserID;
    q.PageSize = query.PageSize;
    auto got = fetcher.FetchAll(ctx, q);
    if (!got) return got.error();
    for (UsageEvent& e : *got) {
      if (e.Timestamp >= chunk && e.Timestamp <= chunk_end) out.push_back(std::move(e));
    }
    chunk = chunk_end + milliseconds(1);
  }
  return {};
}

}  // namespace

constinit const sessionsync::StateFile<State> kStateFile = MakeStateFile();

Cursor& State::cursor(const std::string& scope) {
  if (!scopes) scopes.emplace();
  return (*scopes)[scope];
}

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }
Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

std::string ScopeKey(const Query& query) {
  if (auto email = sys::TrimSpace(query.Email); !email.empty()) return "email:" + Lower(email);
  if (auto user = sys::TrimSpace(query.UserID); !user.empty()) return "user:" + std::string(user);
  return "team";
}

std::string DefaultStatePath() { return sessionsync::UserStatePath("cursor-usage.json"); }

std::pair<Time, Time> Window(const Cursor& cursor, std::optional<Time> since, Time now,
                             nanoseconds lookback) {
  if (lookback <= nanoseconds::zero()) lookback = kDefaultLookback;
  Time start = cursor.HighWaterMS > 0 ? FromMillis(cursor.HighWaterMS) - lookback
                                      : now - kFirstWindow;
  if (since) {
    if (cursor.HighWaterMS != 0) {
      if (*since < start) start = *since;
    } else {
      start = *since;
    }
  }
  if (start > now) start = now;
  return {TruncateMS(start), TruncateMS(now)};
}

bool HasUsage(const UsageEvent& e) {
  const TokenUsage& u = e.Usage;
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheWriteTokens > 0 ||
         u.CacheReadTokens > 0 || (e.ChargedCents && *e.ChargedCents > 0);
}

std::string Fingerprint(const UsageEvent& e) {
  const TokenUsage& u = e.Usage;
  const std::string text = fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", FlooredMillis(e.Timestamp), e.Model,
      e.Kind, e.MaxMode, e.TokenBased, u.InputTokens, u.OutputTokens, u.CacheWriteTokens,
      u.CacheReadTokens, OptionalAmount(u.TotalCents), OptionalAmount(e.ChargedCents),
      OptionalAmount(e.CursorTokenFeeCents), OptionalAmount(e.RequestsCosts),
      OptionalBool(e.Chargeable), e.Headless, e.UserID, e.UserEmail);
  return crypto::Sha256Hex(text);
}

namespace {

std::vector<std::string> KeysFromFingerprints(const std::vector<std::string>& prints) {
  std::map<std::string_view, int64_t> counts;
  std::vector<std::string> keys;
  keys.reserve(prints.size());
  for (const std::string& fp : prints) {
    int64_t& n = counts[fp];
    keys.push_back(fmt::format("{}#{}", fp, n));
    ++n;
  }
  return keys;
}

}  // namespace

std::vector<std::string> DedupKeys(const std::vector<UsageEvent>& events) {
  std::vector<std::string> prints;
  prints.reserve(events.size());
  for (const UsageEvent& e : events) prints.push_back(Fingerprint(e));
  return KeysFromFingerprints(prints);
}

mo::Event MapEvent(const UsageEvent& e, const std::string& dedup_key) {
  mo::Event ev = mo::NewEvent("token.usage", "metric", "info",
                              mo::HarnessInfo{.name = "cursor", .collection_method = "poll"}, "",
                              "Cursor usage event", "local", std::nullopt, "observed");
  ev.event.id = crypto::FormatUuid(crypto::Uuid5(kEventNamespace, dedup_key));
  ev.timestamp = mo::FormatTimestamp(e.Timestamp);
  ev.model = e.Model;
  mo::GenAIUsageInfo usage;
  const TokenUsage& u = e.Usage;
  if (u.InputTokens > 0) usage.input_tokens = u.InputTokens;
  if (u.OutputTokens > 0) usage.output_tokens = u.OutputTokens;
  if (u.CacheReadTokens > 0) usage.cache_read = mo::GenAIUsageCacheReadInfo{u.CacheReadTokens};
  if (u.CacheWriteTokens > 0) {
    mo::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = u.CacheWriteTokens;
    usage.cache_creation = cc;
  }
  if (e.ChargedCents) usage.cost_usd = *e.ChargedCents / 100;
  ev.gen_ai.emplace();
  ev.gen_ai->usage = std::move(usage);

  json::Value cursor = json::Value::Object();
  cursor.Set("source", json::Value::String("admin_api"));
  cursor.Set("kind", json::Value::String(e.Kind));
  cursor.Set("max_mode", json::Value::Bool(e.MaxMode));
  cursor.Set("token_based", json::Value::Bool(e.TokenBased));
  cursor.Set("headless", json::Value::Bool(e.Headless));
  auto amount = [&](const char* key, const std::optional<double>& v) {
    if (v) cursor.Set(key, json::Value::Double(*v));
  };
  amount("token_cents", u.TotalCents);
  amount("charged_cents", e.ChargedCents);
  amount("cursor_token_fee_cents", e.CursorTokenFeeCents);
  amount("requests_costs", e.RequestsCosts);
  if (e.Chargeable) cursor.Set("chargeable", json::Value::Bool(*e.Chargeable));
  if (!e.UserID.empty()) cursor.Set("user_id", json::Value::String(e.UserID));
  if (!e.UserEmail.empty()) cursor.Set("user_email", json::Value::String(e.UserEmail));
  ev.raw["cursor"] = std::move(cursor);
  return ev;
}

namespace detail {

Time seenFrom(const Cursor& cursor, nanoseconds lookback) {
  if (cursor.SeenFromMS > 0) return FromMillis(cursor.SeenFromMS);
  if (cursor.HighWaterMS >= 1) return FromMillis(cursor.HighWaterMS) - lookback;
  return Time::min();
}

std::vector<std::pair<Time, Time>> segments(const Cursor& cursor, Time start, Time end,
                                            Time seen_edge) {
  if (cursor.HighWaterMS == 0 || cursor.CoveredFromMS == 0) return {{start, end}};
  const Time covered = FromMillis(cursor.CoveredFromMS);
  const Time resume = std::max({seen_edge, covered, start});
  if (start < covered) return {{start, covered - milliseconds(1)}, {resume, end}};
  return {{resume, end}};
}

std::string utcSeconds(Time t) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return civil::RFC3339(secs, 0, civil::Fraction::kNone);
}

}  // namespace detail

Collected CollectOnce(const context::Context& ctx, const CollectOptions& o) {
  Collected out;
  if (o.fetcher == nullptr) {
    out.error = errors::New("no Cursor usage fetcher");
    return out;
  }
  const sys::Clock& clock = o.now ? o.now : sys::Now;
  const nanoseconds lookback = o.lookback > nanoseconds::zero() ? o.lookback : kDefaultLookback;
  sessionsync::Sink sink;
  sink.print = o.Print;
  sink.out = o.Out;
  sink.write = o.Write;
  sink.log.path = o.LogPath;
  sink.log.user_mode = o.UserMode;

  bool ran = false;
  std::optional<Error> run_error;
  Summary& s = out.summary;
  // The whole sync runs under the state file's lock, from load to save.
  auto body = [&](State& state) -> bool {
    ran = true;
    const std::string scope = ScopeKey(o.query);
    Cursor& cursor = state.cursor(scope);
    s.scope = scope;
    const Time now = clock();
    const auto [start, end] = Window(cursor, o.since, now, lookback);
    s.window_start = detail::utcSeconds(start);
    s.window_end = detail::utcSeconds(end);

    std::vector<UsageEvent> events;
    for (const auto& [from, to] : detail::segments(cursor, start, end, detail::seenFrom(cursor, lookback))) {
      if (auto st = FetchSegment(ctx, *o.fetcher, from, to, o.query, events); !st) {
        run_error = st.error();
        return false;
      }
    }
    std::erase_if(events, [&](const UsageEvent& e) { return e.Timestamp < start || e.Timestamp > end; });
    s.fetched = static_cast<int64_t>(events.size());

    // Sort by time, then fingerprint; each fingerprint is computed once.
    std::vector<std::string> prints;
    prints.reserve(events.size());
    for (const UsageEvent& e : events) prints.push_back(Fingerprint(e));
    std::vector<size_t> order(events.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (events[a].Timestamp != events[b].Timestamp) return events[a].Timestamp < events[b].Timestamp;
      return prints[a] < prints[b];
    });
    std::vector<std::string> sorted_prints;
    sorted_prints.reserve(order.size());
    for (size_t i : order) sorted_prints.push_back(std::move(prints[i]));
    const std::vector<std::string> keys = KeysFromFingerprints(sorted_prints);

    // Appends are held in batches under the log lock (with the default
    // writer); a key is kept only once its event is written, so a failed
    // flush forgets the keys of the events it held.
    std::vector<std::string> held;
    // Taken here, under the state file's lock, so that two syncs never wait
    // for each other's locks in opposite order.
    sink.BeginBatch();
    auto flush = [&]() -> Status {
      auto st = sink.Flush();
      if (!st) {
        for (const std::string& k : held) cursor.Seen.erase(k);
        s.emitted -= static_cast<int64_t>(held.size());
      }
      held.clear();
      return st;
    };
    for (size_t k = 0; k < order.size(); ++k) {
      const UsageEvent& e = events[order[k]];
      const std::string& key = keys[k];
      if (cursor.Seen.contains(key)) {
        ++s.duplicates;
        continue;
      }
      if (!HasUsage(e)) {
        ++s.no_usage;
        if (!o.Print) cursor.Seen[key] = FlooredMillis(e.Timestamp);
        continue;
      }
      if (auto st = sink.Emit(MapEvent(e, key)); !st) {
        // What the batch holds was accepted and is written first.
        (void)flush();
        run_error = st.error();
        // The keys handled so far are kept; the edges stay where they were.
        return !o.Print;
      }
      ++s.emitted;
      if (!o.Print) {
        cursor.Seen[key] = FlooredMillis(e.Timestamp);
        held.push_back(key);
      }
      if (sink.BatchFull()) {
        if (auto st = flush(); !st) {
          run_error = st.error();
          return !o.Print;
        }
      }
    }
    if (auto st = flush(); !st) {
      run_error = st.error();
      return !o.Print;
    }
    if (o.Print) return false;

    const int64_t start_ms = FlooredMillis(start);
    const int64_t end_ms = FlooredMillis(end);
    if (cursor.CoveredFromMS == 0 || start_ms < cursor.CoveredFromMS) cursor.CoveredFromMS = start_ms;
    if (end_ms > cursor.HighWaterMS) cursor.HighWaterMS = end_ms;
    cursor.LastSyncMS = end_ms;
    const int64_t lookback_ms = std::chrono::duration_cast<milliseconds>(lookback).count();
    const int64_t cut = std::max(cursor.SeenFromMS, cursor.HighWaterMS - lookback_ms);
    std::erase_if(cursor.Seen, [&](const auto& kv) { return kv.second < cut; });
    cursor.SeenFromMS = cut;
    return true;
  };
  Status updated = kStateFile.Update(o.StatePath, body);
  if (!ran) {
    // The folder, the lock or the load failed before anything was fetched.
    out.summary = Summary{};
    if (!updated) out.error = updated.error();
    return out;
  }
  if (run_error) {
    // A failure to save the keys after a failed emit is not reported.
    out.error = run_error;
    return out;
  }
  if (!updated) out.error = errors::Wrap(updated.error(), "save Cursor usage collector state");
  return out;
}

}  // namespace wispen::cursorusage
