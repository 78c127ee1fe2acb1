// Hook-run accounting, the budget event and the overrun scan.
#include "internal/gitlink/budget.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/runtimelog/writer/retention.h"
#include "internal/gitlink/evidence.h"
#include "internal/gitlink/gitlink.h"

namespace wispen::gitlink {

namespace {

namespace mo = morvellanobserve;

int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Seconds with up to the tenths the rounding left, no trailing zeros.
std::string Seconds(int64_t tenths) {
  if (tenths % 10 == 0) return fmt::format("{}s", tenths / 10);
  return fmt::format("{}.{}s", tenths / 10, tenths % 10);
}

}  // namespace

HookRun::TimePoint HookRun::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

context::Context HookRun::Start(const context::Context& ctx) {
  start_ = now();
  return WithSpawnCounter(ctx, spawns_);
}

void HookRun::Phase(const std::string& name) {
  phase_ = name;
  phase_start_ = now();
  if (OnPhase) OnPhase(name);
}

bool HookRun::Check(const context::Context& ctx, const Status& step_error) {
  Status err = ctx.Err();
  if (err || !errors::Is(err.error(), context::ErrDeadlineExceeded)) return false;
  RanOut(!step_error);
  return true;
}

void HookRun::RanOut(bool cut_short) {
  if (ran_out_.empty() && !phase_.empty()) {
    ran_out_ = phase_;
    ran_out_after_ = now() - phase_start_;
  }
  cut_short_ = cut_short_ || cut_short;
}

std::optional<mo::VCSHookInfo> HookRun::Overrun() const {
  if (ran_out_.empty()) return std::nullopt;
  mo::VCSHookInfo info;
  info.name = Hook;
  info.phase = ran_out_;
  info.budget_ms = Budget.count();
  info.elapsed_ms = Millis(now() - start_);
  info.phase_elapsed_ms = Millis(ran_out_after_);
  info.git_spawns = spawns_->load();
  info.cut_short = cut_short_;
  return info;
}

std::optional<mo::Event> HookRun::Event(const std::string& repository,
                                        const std::string& agent_version) const {
  auto info = Overrun();
  if (!info) return std::nullopt;
  const TimePoint at = now();
  mo::HarnessInfo harness;
  harness.name = "wispen";
  std::string message = fmt::format(
      "{} hook ran out of time in {}: {} of its {} budget, {} git process(es); {}", info->name,
      info->phase, formatMS(info->elapsed_ms), formatMS(info->budget_ms), info->git_spawns,
      info->cut_short ? "its work was cut short" : "it finished late");
  mo::Event e = mo::NewEvent(std::string(kBudgetAction), "system", info->cut_short ? "low" : "info",
                             std::move(harness), agent_version, std::move(message), "",
                             std::nullopt, "observed");
  e.timestamp = mo::DefaultFormatTimestamp(at);
  e.event.kind = "wispen_system";
  e.repository = repository;
  mo::VCSInfo vcs;
  vcs.hook = *info;
  e.vcs = std::move(vcs);
  return e;
}

std::string formatMS(int64_t ms) {
  // Rounded to tenths of a second, halves away from zero.
  int64_t tenths = ms >= 0 ? (ms + 50) / 100 : -((-ms + 50) / 100);
  if (tenths == 0) return "0s";
  std::string sign;
  if (tenths < 0) {
    sign = "-";
    tenths = -tenths;
  }
  if (tenths < 10) return fmt::format("{}{}ms", sign, tenths * 100);
  const int64_t hours = tenths / 36000;
  const int64_t minutes = (tenths / 600) % 60;
  const int64_t rest = tenths % 600;
  if (hours > 0) return fmt::format("{}{}h{}m{}", sign, hours, minutes, Seconds(rest));
  if (minutes > 0) return fmt::format("{}{}m{}", sign, minutes, Seconds(rest));
  return sign + Seconds(rest);
}

std::string BudgetOverrun::Describe() const {
  return fmt::format("{} in {}, {} of {}, {}", Hook.name, Hook.phase, formatMS(Hook.elapsed_ms),
                     formatMS(Hook.budget_ms), Hook.cut_short ? "cut short" : "finished late");
}

BudgetOverruns ScanBudgetOverruns(const std::string& log_path, const std::string& repository,
                                  std::chrono::system_clock::time_point since) {
  BudgetOverruns out;
  out.Since = mo::DefaultFormatTimestamp(since);
  const mo::Time window = mo::Time::FromTimePoint(since);
  auto before = [](const mo::Time& a, const mo::Time& b) {
    return a.unix_seconds < b.unix_seconds ||
           (a.unix_seconds == b.unix_seconds && a.nanos < b.nanos);
  };
  const std::string needle = fmt::format("\"{}\"", kBudgetAction);
  std::optional<mo::Time> last_at;
  for (const auto& file : runtimelog::writer::RetainedPaths(log_path, 5)) {
    std::FILE* f = OpenLogFile(file.string());
    if (!f) continue;
    LineReader reader(f, kMaxLogLine);
    std::string line;
    while (reader.readLine(line)) {
      if (line.find(needle) == std::string::npos) continue;
      auto e = mo::UnmarshalEvent(line);
      if (!e || e->event.action != kBudgetAction || !e->vcs || !e->vcs->hook) continue;
      if (!repository.empty() && e->repository != repository) continue;
      auto at = mo::DefaultParseTimestamp(e->timestamp);
      if (!at || before(*at, window)) continue;
      ++out.Count;
      if (e->vcs->hook->cut_short) ++out.CutShort;
      if (!last_at || !before(*at, *last_at)) {
        last_at = *at;
        out.Last = BudgetOverrun{e->timestamp, e->repository, *e->vcs->hook};
      }
    }
    std::fclose(f);
  }
  return out;
}

}  // namespace wispen::gitlink
