// Mapping of one agent-host session: its start, its transcript with each
// prompt paired with a Grok Build turn, and its turns' token usage.
#include "runtimes/grok/store/agent_host_map.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <optional>

#include "runtimes/cursor/store/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// The frame of both events: the first positive of the given Unix-ms times
// as the timestamp (else the time NewEvent gives).
mo::Event agentHostBase(std::initializer_list<int64_t> times_ms, std::string action,
                        std::string category, std::string message, const std::string& session,
                        const std::string& workspace) {
  mo::HarnessInfo harness;
  harness.name = std::string(kHarness);
  harness.collection_method = "poll";
  mo::Event ev = mo::NewEvent(std::move(action), std::move(category), "info", harness, "",
                              std::move(message), "local", std::nullopt, "observed");
  for (int64_t ms : times_ms) {
    if (ms <= 0) continue;
    ev.timestamp = mo::FormatTimestamp(sys::FromUnixMillis(ms));
    break;
  }
  ev.session = mo::SessionInfo{session, workspace};
  return ev;
}

MappedEvent agentHostStarted(const AgentHostRef& ref) {
  MappedEvent m;
  m.Event = agentHostBase({ref.Meta.CreatedAtMS, ref.ModTimeUnixMS}, "session.started", "session",
                          "Grok session started", ref.ID, ref.Workspace);
  m.Event.event.id = grokEventID(fmt::format("agent_host:{}:session.started", ref.ID));
  if (const std::string title(sys::TrimSpace(ref.Meta.Title)); !title.empty()) {
    Value grok = Value::Object();
    grok.Set("title", Value::String(title));
    m.Event.raw["grok"] = std::move(grok);
  }
  m.SourceKind = "session";
  return m;
}

std::optional<mo::Event> agentHostTokenUsage(const AgentHostRef& ref, const AgentHostTurnUsage& t) {
  if (t.InputTokens == 0 && t.OutputTokens == 0 && t.CachedReadTokens == 0 &&
      t.CacheCreationTokens == 0 && t.ReasoningTokens == 0) {
    return std::nullopt;
  }
  const std::string owner = t.owner(ref.ID);
  mo::Event ev = agentHostBase({parseMillis(t.EndedAt), ref.ModTimeUnixMS}, "token.usage", "metric",
                               "Grok token usage observed", owner, ref.Workspace);
  ev.event.id = grokEventID(fmt::format("agent_host:{}:usage:{}", owner, t.key()));
  if (!t.PrimaryModelID.empty()) ev.model = mo::SplitModelProvider(t.PrimaryModelID).model;
  if (const std::string id(sys::TrimSpace(t.TurnID)); !id.empty()) {
    ev.prompt.emplace();
    ev.prompt->id = id;
  }
  auto floor0 = [](int64_t n) { return std::max<int64_t>(n, 0); };
  ev.gen_ai.emplace();
  ev.gen_ai->conversation = mo::GenAIConversationInfo{owner};
  mo::GenAIUsageInfo usage;
  usage.input_tokens = floor0(t.InputTokens - t.CachedReadTokens - t.CacheCreationTokens);
  usage.cache_read = mo::GenAIUsageCacheReadInfo{floor0(t.CachedReadTokens)};
  mo::GenAIUsageCacheCreationInfo creation;
  creation.input_tokens = floor0(t.CacheCreationTokens);
  usage.cache_creation = creation;
  usage.output_tokens = floor0(t.OutputTokens);
  usage.reasoning = mo::GenAIUsageReasoningInfo{floor0(t.ReasoningTokens)};
  ev.gen_ai->usage = std::move(usage);
  Value grok = Value::Object();
  grok.Set("source", Value::String("agent_host_usage"));
  grok.Set("turn_number", Value::Int(t.TurnNumber));
  grok.Set("turn_id", Value::String(t.TurnID));
  grok.Set("model_calls", Value::Int(t.ModelCalls));
  grok.Set("total_tokens", Value::Int(t.TotalTokens));
  ev.raw["grok"] = std::move(grok);
  return ev;
}

constexpr std::string_view kInjectedPrefixes[] = {"<available_subagent_types>"};
constexpr auto kStaleAge = std::chrono::hours(24);

bool isInjectedContext(const cursorsession::Record& r) {
  if (r.Type != "user_message") return false;
  const std::string_view text = sys::TrimSpace(r.Content);
  for (std::string_view p : kInjectedPrefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// Seconds east of UTC for "UTC", "UTC+H", "UTC-H", "UTC+H:MM"; nullopt
// for anything else.
std::optional<int64_t> utcOffsetSeconds(std::string_view zone) {
  if (!zone.starts_with("UTC")) return std::nullopt;
  zone.remove_prefix(3);
  if (zone.empty()) return 0;
  const int64_t sign = zone[0] == '+' ? 1 : zone[0] == '-' ? -1 : 0;
  if (sign == 0) return std::nullopt;
  zone.remove_prefix(1);
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const size_t colon = zone.find(':');
  auto hours = number(zone.substr(0, colon));
  if (!hours) return std::nullopt;
  int64_t minutes = 0;
  if (colon != std::string_view::npos) {
    auto m = number(zone.substr(colon + 1));
    if (!m || *m >= 60) return std::nullopt;
    minutes = *m;
  }
  return sign * (*hours * 3600 + minutes * 60);
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A number of 1 to `max_digits` digits at the front of `s`, consumed.
std::optional<int64_t> takeNumber(std::string_view& s, size_t min_digits, size_t max_digits) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < min_digits) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool takeText(std::string_view& s, std::string_view want) {
  if (!s.starts_with(want)) return false;
  s.remove_prefix(want.size());
  return true;
}

// The usage turns the session owns (sorted by turn number) and those it
// reports (all of a root session's, none of a subagent's).
std::pair<std::vector<AgentHostTurnUsage>, std::vector<AgentHostTurnUsage>> turns(
    const AgentHostData& d) {
  if (!d.Usage) return {};
  const bool subagent = !sys::TrimSpace(d.Ref.ParentID).empty();
  const std::string fallback = subagent ? d.Ref.ParentID : d.Ref.ID;
  std::vector<AgentHostTurnUsage> owned;
  for (const AgentHostTurnUsage& t : d.Usage->Turns) {
    if (t.owner(fallback) == d.Ref.ID) owned.push_back(t);
  }
  std::stable_sort(owned.begin(), owned.end(),
                   [](const auto& a, const auto& b) { return a.TurnNumber < b.TurnNumber; });
  std::vector<AgentHostTurnUsage> report;
  if (!subagent) report = d.Usage->Turns;
  return {std::move(owned), std::move(report)};
}

std::vector<detail::promptTurn> pairByTime(const std::vector<int64_t>& times,
                                           const std::vector<AgentHostTurnUsage>& owned) {
  std::vector<int64_t> ends;
  for (const AgentHostTurnUsage& t : owned) ends.push_back(parseMillis(t.EndedAt));
  const std::vector<int64_t> match = detail::matchTurns(times, ends);
  std::vector<detail::promptTurn> out(times.size());
  for (size_t j = 0; j < times.size(); ++j) {
    if (match[j] < 0) continue;
    const AgentHostTurnUsage& t = owned[static_cast<size_t>(match[j])];
    out[j].id = std::string(sys::TrimSpace(t.TurnID));
    out[j].endedMS = ends[static_cast<size_t>(match[j])];
    out[j].model = t.PrimaryModelID;
  }
  if (!out.empty() && match.back() < 0 && owned.size() < times.size()) out.back().wait = true;
  return out;
}

struct Prepared {
  std::vector<cursorsession::Record> records;
  std::map<int64_t, std::string> promptIDs;
  int64_t hold = 0;
};

Prepared prepareAgentHostRecords(const std::vector<AgentHostTurnUsage>& owned, TimePoint now,
                                 const AgentHostData& d) {
  Prepared p;
  std::vector<int64_t> times;
  std::vector<int64_t> orders;
  std::vector<std::string> texts;
  for (const cursorsession::Record& r : d.Records) {
    if (isInjectedContext(r)) continue;
    cursorsession::Record kept = r;
    if (kept.Type == "user_message") {
      auto [text, ms] = detail::splitTimestampTag(kept.Content);
      kept.Content = std::move(text);
      times.push_back(ms);
      orders.push_back(kept.Order);
      texts.emplace_back(sys::TrimSpace(kept.Content));
    }
    p.records.push_back(std::move(kept));
  }
  std::optional<std::vector<detail::promptTurn>> by_text;
  if (d.StoreStatus == TurnStoreStatus::kRead)
    by_text = detail::pairWithStore(texts, d.StoreTurns, owned);
  const std::vector<detail::promptTurn> paired =
      by_text ? std::move(*by_text) : pairByTime(times, owned);
  const bool stale = now != TimePoint{} &&
                     now - TimePoint(std::chrono::milliseconds(d.Ref.ModTimeUnixMS)) >= kStaleAge;
  if (!stale) {
    if (d.UsageUnreadable || d.StoreStatus == TurnStoreStatus::kFailed) {
      p.hold = p.records.empty() ? 0 : p.records.front().Order;
    } else {
      for (size_t j = 0; j < paired.size(); ++j) {
        if (paired[j].wait) {
          p.hold = orders[j];
          break;
        }
      }
    }
  }
  if (p.hold > 0) {
    std::erase_if(p.records, [&](const cursorsession::Record& r) { return r.Order >= p.hold; });
  }
  int64_t running = d.Ref.Meta.CreatedAtMS;
  detail::promptTurn current;
  size_t next_prompt = 0;
  for (cursorsession::Record& r : p.records) {
    int64_t candidate = 0;
    if (r.Type == "user_message") {
      if (next_prompt < paired.size()) {
        current = paired[next_prompt];
        candidate = times[next_prompt];
      }
      ++next_prompt;
    } else {
      candidate = current.endedMS;
    }
    if (!current.id.empty()) {
      p.promptIDs[r.Order] = current.id;
      if (r.Model.empty()) r.Model = current.model;
    }
    for (int64_t fallback : {r.TimestampMS, running, d.Ref.ModTimeUnixMS}) {
      if (candidate > 0) break;
      candidate = fallback;
    }
    r.TimestampMS = std::max(candidate, running);
    running = r.TimestampMS;
  }
  return p;
}

}  // namespace

namespace detail {

std::pair<std::string, int64_t> splitTimestampTag(std::string_view text) {
  constexpr std::string_view kOpen = "<timestamp>", kClose = "</timestamp>";
  const std::string_view rest = sys::TrimSpace(text);
  // Leading white space of the text as RE2's \s sees it, then the tag.
  if (!rest.starts_with(kOpen)) return {std::string(text), 0};
  const size_t close = rest.find(kClose, kOpen.size());
  if (close == std::string_view::npos) return {std::string(text), 0};
  const std::string_view inner = rest.substr(kOpen.size(), close - kOpen.size());
  const std::string_view after = rest.substr(close + kClose.size());
  return {std::string(sys::TrimSpace(after)), parsePromptTimestamp(inner)};
}

int64_t parsePromptTimestamp(std::string_view tag) {
  tag = sys::TrimSpace(tag);
  const size_t open = tag.rfind('(');
  if (open == std::string_view::npos || !tag.ends_with(")")) return 0;
  auto offset = utcOffsetSeconds(sys::TrimSpace(tag.substr(open + 1, tag.size() - open - 2)));
  if (!offset) return 0;
  std::string_view s = sys::TrimSpace(tag.substr(0, open));
  static constexpr std::string_view kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  bool day_name = false;
  for (std::string_view d : kDays) {
    if (takeText(s, d)) {
      day_name = true;
      break;
    }
  }
  if (!day_name || !takeText(s, ", ")) return 0;
  int64_t month = 0;
  for (size_t i = 0; i < 12; ++i) {
    if (takeText(s, kMonths[i])) {
      month = static_cast<int64_t>(i) + 1;
      break;
    }
  }
  if (month == 0 || !takeText(s, " ")) return 0;
  auto day = takeNumber(s, 1, 2);
  if (!day || !takeText(s, ", ")) return 0;
  auto year = takeNumber(s, 4, 4);
  if (!year || !takeText(s, ", ")) return 0;
  auto hour = takeNumber(s, 1, 2);
  if (!hour || *hour < 1 || *hour > 12 || !takeText(s, ":")) return 0;
  auto minute = takeNumber(s, 2, 2);
  if (!minute || *minute > 59 || !takeText(s, " ")) return 0;
  int64_t h24 = *hour % 12;
  if (takeText(s, "PM")) {
    h24 += 12;
  } else if (!takeText(s, "AM")) {
    return 0;
  }
  if (!s.empty()) return 0;
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int64_t last = month == 2 && !leap ? 28 : kDaysIn[month - 1];
  if (*day < 1 || *day > last) return 0;
  const int64_t seconds =
      daysFromCivil(*year, month, *day) * 86400 + h24 * 3600 + *minute * 60 - *offset;
  return seconds * 1000;
}

std::optional<std::vector<int64_t>> alignPrompts(const std::vector<std::string>& prompts,
                                                 const std::vector<std::string>& store) {
  const size_t n = prompts.size(), m = store.size();
  if (static_cast<double>(n) * static_cast<double>(m) > static_cast<double>(kAlignCellLimit)) {
    return std::nullopt;
  }
  enum Choice : uint8_t { kPair, kSkipPrompt, kSkipStore };
  // next[j] = C(i+1, j), cur[j] = C(i, j): the cost of aligning prompts i..
  // with store prompts j.., filled from the ends.
  std::vector<uint32_t> next(m + 1), cur(m + 1);
  for (size_t j = 0; j <= m; ++j) next[j] = static_cast<uint32_t>(3 * (m - j));
  std::vector<uint8_t> choice(n * m);
  for (size_t i = n; i-- > 0;) {
    cur[m] = static_cast<uint32_t>(n - i);
    for (size_t j = m; j-- > 0;) {
      const uint32_t pair = (prompts[i] == store[j] ? 0 : 2) + next[j + 1];
      const uint32_t skip_prompt = 1 + next[j];
      const uint32_t skip_store = 3 + cur[j + 1];
      uint32_t best = pair;
      Choice c = kPair;
      if (skip_prompt < best) {
        best = skip_prompt;
        c = kSkipPrompt;
      }
      if (skip_store < best) {
        best = skip_store;
        c = kSkipStore;
      }
      cur[j] = best;
      choice[i * m + j] = c;
    }
    std::swap(cur, next);
  }
  std::vector<int64_t> out(n, -1);
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    switch (choice[i * m + j]) {
      case kPair:
        out[i++] = static_cast<int64_t>(j++);
        break;
      case kSkipPrompt:
        ++i;
        break;
      default:
        ++j;
        break;
    }
  }
  return out;
}

std::optional<std::vector<promptTurn>> pairWithStore(const std::vector<std::string>& prompts,
                                                     const std::vector<listedTurn>& listed,
                                                     const std::vector<AgentHostTurnUsage>& owned) {
  std::map<std::string, const AgentHostTurnUsage*, std::less<>> usage;
  for (const AgentHostTurnUsage& t : owned) usage[std::string(sys::TrimSpace(t.TurnID))] = &t;
  struct storeTurn {
    std::string id;
    std::string prompt;
    int64_t endedMS = 0;
    bool running = false;
  };
  std::vector<storeTurn> turns;
  for (size_t i = 0; i < listed.size(); ++i) {
    const listedTurn& l = listed[i];
    const std::string prompt(sys::TrimSpace(l.prompt));
    turns.push_back(
        {l.id, prompt, l.endedID == l.id ? l.endedMS : 0, !l.ended && i + 1 == listed.size()});
    // An end record naming another turn: that turn ended too.
    if (l.ended && !l.endedID.empty() && l.endedID != l.id) {
      turns.push_back({l.endedID, prompt, l.endedMS, false});
    }
  }
  std::vector<std::string> store_prompts;
  for (const storeTurn& t : turns) store_prompts.push_back(t.prompt);
  auto aligned = alignPrompts(prompts, store_prompts);
  if (!aligned) {
    if (!prompts.empty()) return std::nullopt;
    return std::vector<promptTurn>{};
  }
  std::vector<promptTurn> out(prompts.size());
  size_t after_last = 0;
  for (size_t i = 0; i < prompts.size(); ++i) {
    if ((*aligned)[i] < 0) continue;
    const storeTurn& t = turns[static_cast<size_t>((*aligned)[i])];
    out[i].id = t.id;
    out[i].endedMS = t.endedMS;
    out[i].wait = t.running;
    if (auto it = usage.find(t.id); it != usage.end()) {
      out[i].model = it->second->PrimaryModelID;
      if (const int64_t ended = parseMillis(it->second->EndedAt); ended > 0) out[i].endedMS = ended;
    }
    after_last = i + 1;
  }
  // Prompts past the last aligned one have no turn in the store yet.
  for (size_t i = after_last; i < prompts.size(); ++i) out[i].wait = true;
  return out;
}

std::vector<int64_t> matchTurns(const std::vector<int64_t>& p, const std::vector<int64_t>& e) {
  const size_t n = p.size(), m = e.size();
  std::vector<int64_t> match(n, -1);
  if (n == m) {
    for (size_t j = 0; j < n; ++j) match[j] = static_cast<int64_t>(j);
    return match;
  }
  if (n < m || m == 0) return match;
  // Tag times have whole-minute precision: the next prompt may have been
  // sent up to a minute after its tag.
  auto fits = [&](size_t k, size_t j) {
    if (e[k] <= 0) return true;
    return e[k] >= p[j] && (j + 1 == n || p[j + 1] <= 0 || e[k] < p[j + 1] + 60000);
  };
  std::vector<size_t> forward(m);
  size_t j = 0;
  for (size_t k = 0; k < m; ++k) {
    while (j < n && !fits(k, j)) ++j;
    if (n - j < m - k) return match;
    forward[k] = j++;
  }
  int64_t b = static_cast<int64_t>(n) - 1;
  for (size_t k = m; k-- > 0;) {
    while (b >= static_cast<int64_t>(k) && !fits(k, static_cast<size_t>(b))) --b;
    if (b < static_cast<int64_t>(k)) break;
    if (forward[k] == static_cast<size_t>(b))
      match[static_cast<size_t>(b)] = static_cast<int64_t>(k);
    --b;
  }
  return match;
}

}  // namespace detail

AgentHostMapped MapAgentHost(const AgentHostMapOptions& options, const AgentHostData& data) {
  AgentHostMapped out;
  const AgentHostRef& ref = data.Ref;
  if (!options.SkipStarted) out.events.push_back(agentHostStarted(ref));
  auto [owned, report] = turns(data);
  Prepared prepared = prepareAgentHostRecords(owned, options.Now, data);
  out.holdOrder = prepared.hold;
  const std::string suffix =
      options.Rewrites >= 1 ? fmt::format(":rewrite:{}", options.Rewrites) : std::string();
  const cursorsession::HarnessIdentity identity{
      std::string(kHarness), "Grok", "grok",
      [&](std::string_view key) { return grokEventID(std::string(key) + suffix); }};
  cursorsession::TraceRef trace;
  trace.ID = ref.ID;
  trace.Kind = "agent_host";
  trace.SourcePath = ref.TranscriptPath;
  trace.Title = ref.Meta.Title;
  trace.Workspace = ref.Workspace;
  trace.UpdatedAtUnixMS = ref.ModTimeUnixMS;
  trace.CreatedAtUnixMS = ref.Meta.CreatedAtMS;
  for (cursorsession::MappedEvent& e :
       cursorsession::MapTraceAs(identity, trace, prepared.records, options.MinOrder, "")) {
    if (auto it = prepared.promptIDs.find(e.SourceOrder);
        it != prepared.promptIDs.end() && !it->second.empty()) {
      if (!e.Event.prompt) e.Event.prompt.emplace();
      e.Event.prompt->id = it->second;
    }
    MappedEvent m;
    m.Event = std::move(e.Event);
    m.SourceKind = "transcript";
    m.SourceLine = e.SourceOrder;
    out.events.push_back(std::move(m));
  }
  // A subagent's usage.json is its root's: the root reports every turn, each
  // under the session that owns it.
  for (size_t i = 0; i < report.size(); ++i) {
    const std::string key = report[i].key();
    if (options.ReportedTurns.contains(key)) continue;
    auto ev = agentHostTokenUsage(ref, report[i]);
    if (!ev) continue;
    MappedEvent m;
    m.Event = std::move(*ev);
    m.SourceKind = "usage";
    m.SourceLine = static_cast<int64_t>(i + 1);
    m.TurnKey = key;
    out.events.push_back(std::move(m));
  }
  return out;
}

}  // namespace wispen::groksession
