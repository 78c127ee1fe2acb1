// Capture coverage: per runtime, whether its token telemetry arrived, and how
// usage is expected to arrive for it at all.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/harness.h"

namespace wispen::tokens {

namespace {

struct expectationRow {
  std::string_view harness, expectation, reason;
};

constexpr std::string_view kReported = "reported", kGeneric = "generic_otlp", kNone = "none";
constexpr std::string_view kNoHookTokens = "hook payloads carry no token counts";
constexpr std::string_view kExtension = "extension reports usage and cost";
constexpr std::string_view kPerMessage = "plugin reports usage per assistant message";
constexpr std::string_view kSemconvOnly = "only if it emits OTel GenAI semconv usage";

constexpr expectationRow kExpectations[] = {
    {"claude_code", kReported, "OTLP token and cost telemetry"},
    {"codex_cli", kReported, "per-turn usage trace; Codex emits no cost"},
    {"codex_desktop", kReported, "per-turn usage trace; Codex emits no cost"},
    {"claude_cowork", kReported, "OTLP token and cost telemetry"},
    {"cline", kReported, "plugin reports usage once per task"},
    {"opencode", kReported, kPerMessage},
    {"kilo_code", kReported, kPerMessage},
    {"pi_cli", kReported, kExtension},
    {"omp", kReported, kExtension},
    {"prime_agent", kReported, kExtension},
    {"omo_senpi", kReported, kExtension},
    {"amp", kReported, "plugin reports usage per assistant message; no cost"},
    {"zed_agent", kReported,
     "thread store usage; per-turn counts are a lower bound when Zed keeps no cumulative total; no cost"},
    {"openclaw_gateway", kReported,
     "plugin reports usage per model response when conversation access is granted; wispen endpoint "
     "integrations openclaw sessions sync reads it from session files"},
    {"vercel_fx", kReported, "session store carries cumulative usage and cost"},
    {"deepseek_harness", kReported, "native session backfill reports usage when DeepSeek persists it"},
    {"warp", kReported, "wispen endpoint warp sync reads per-request usage per model and the reported charge"},
    {"harness2", kReported,
     "rollout streams carry per-step (OpenCode) or per-turn (Codex) usage; OpenCode reports cost"},
    {"copilot_cli", kReported,
     "session store carries output tokens, cumulative model usage, and AI-credit cost"},
    {"morvellan_observe", kReported, "SDK spans carry semconv usage"},
    {"gemini_cli", kReported,
     "api_response log reports input, cache, thought and tool tokens; Gemini CLI emits no cost"},
    {"hermes", kReported, "wispen endpoint hermes sync reads session totals and cost; hook payloads carry none"},
    {"factory", kReported,
     "wispen endpoint factory sync reads session settings totals; OTLP only if it emits GenAI semconv usage"},
    {"factory_droid", kGeneric, kSemconvOnly},
    {"vscode_copilot", kGeneric, kSemconvOnly},
    {"goose", kGeneric, "chat spans carry GenAI semconv usage, but only over manually configured OTLP"},
    {"grok_bot", kGeneric, "only if Cursor's server-side OTel export carries GenAI semconv usage"},
    {"cursor", kNone, "no usage on any hook payload; preCompact reports context only"},
    {"antigravity_cli", kReported,
     "wispen endpoint antigravity sync reads per-response token counts; hook payloads carry none"},
    {"grok", kNone, kNoHookTokens},
    {"devin", kNone, kNoHookTokens},
    {"devin-cli", kReported,
     "wispen endpoint devin sync reads per-message token metrics; hook payloads carry none"},
    {"devin-desktop", kNone, "Cascade/Windsurf hook payloads carry no token counts"},
    {"muse_code", kNone, "usage arrives on PostLLMCall, which Wispen does not subscribe to"},
    {"qwen_code", kNone, "Stop reports context occupancy, not per-call usage"},
    {"claude_web", kNone, "no recorded claude.ai stream has carried a usage object"},
    {"chatgpt_web", kNone, "the chat stream reports no token counts"},
    {"perplexity_web", kNone, "the answer stream reports no token counts"},
    {"claude_desktop", kNone, "the claude.ai chat stream carries no token counts"},
    {"chatgpt_desktop", kNone, "the chat stream reports no token counts"},
    {"openhands", kNone, kNoHookTokens},
    {"kiro", kNone, kNoHookTokens},
    {"kimi_code", kNone, "hook payloads carry no token counts; PreCompact reports context only"},
    {"auggie", kNone, kNoHookTokens},
    {"junie_cli", kNone, kNoHookTokens},
    {"cortex_code", kNone, kNoHookTokens},
    {"crush", kNone, kNoHookTokens},
};

void expectationFor(const std::string& harness, std::string* expectation, std::string* reason) {
  for (const expectationRow& row : kExpectations) {
    if (row.harness == harness) {
      *expectation = row.expectation;
      *reason = row.reason;
      return;
    }
  }
  *expectation = kGeneric;
  *reason = "unrecognized runtime; usage is read only from OTel GenAI semconv names";
}

int statusRank(const std::string& status) {
  if (status == "silent") return 0;
  if (status == "covered") return 1;
  if (status == "inactive") return 2;
  return 3;
}

struct counters {
  int64_t events = 0, usageEvents = 0, tokens = 0;
  bool installed = false;
};

std::string coverageName(std::string_view name) {
  return morvellanobserve::NormalizeHarnessName(sys::TrimSpace(name));
}

}  // namespace

std::vector<std::string> InstalledRuntimes(const std::vector<InstalledConfig>& configs) {
  std::set<std::string> names;
  for (const InstalledConfig& c : configs) {
    if (!c.Exists || !c.WispenManaged) continue;
    std::string name(sys::TrimSpace(c.Runtime));
    if (!name.empty()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

CoverageReport Coverage(const std::vector<morvellanobserve::Event>& events,
                        const std::vector<std::string>& installed) {
  std::map<std::string, counters> byHarness;
  for (const std::string& name : installed) {
    std::string h = coverageName(name);
    if (!h.empty()) byHarness[h].installed = true;
  }
  for (const auto& e : events) {
    std::string h = coverageName(e.harness.name);
    if (!h.empty()) ++byHarness[h].events;
  }
  detail::UserContexts users = detail::sessionUserContexts(events);
  detail::LiveStarts starts = detail::liveCaptureStarts({&events});
  detail::Resolved resolved = detail::resolveUsageEvents(events, users, starts, morvellanobserve::Time{});
  for (const detail::usageEvent& r : resolved.records) {
    if (r.contextOnly) continue;
    std::string h = coverageName(r.harness);
    if (h.empty()) continue;
    counters& c = byHarness[h];
    ++c.usageEvents;
    c.tokens += r.usage.TotalTokens();
  }
  CoverageReport report;
  for (const auto& [h, c] : byHarness) {
    RuntimeCoverage row;
    row.harness = h;
    expectationFor(h, &row.expectation, &row.reason);
    row.installed = c.installed;
    row.events = c.events;
    row.usage_events = c.usageEvents;
    row.tokens = c.tokens;
    if (c.usageEvents >= 1) {
      row.status = "covered";
    } else if (c.events == 0) {
      row.status = "inactive";
    } else if (row.expectation == kNone) {
      row.status = "not_instrumented";
    } else {
      row.status = "silent";
    }
    if (row.status == "silent") ++report.silent;
    if (row.status == "covered") ++report.covered;
    report.runtimes.push_back(std::move(row));
  }
  report.total_events = static_cast<int64_t>(events.size());
  std::stable_sort(report.runtimes.begin(), report.runtimes.end(),
                   [](const RuntimeCoverage& a, const RuntimeCoverage& b) {
                     const int ra = statusRank(a.status), rb = statusRank(b.status);
                     if (ra != rb) return ra < rb;
                     if (a.tokens != b.tokens) return a.tokens > b.tokens;
                     return a.harness < b.harness;
                   });
  return report;
}

}  // namespace wispen::tokens
