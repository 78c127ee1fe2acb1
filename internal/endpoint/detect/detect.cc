#include "internal/endpoint/detect/detect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "internal/endpoint/config/config.h"
#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"
#include "pkg/morvellanobserve/trace_event.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::detect {

namespace rs = morvellanobserve::rulestore;
using morvellanobserve::Event;

std::string NoRulesError::Message() const {
  std::vector<std::string> parts;
  if (!skipped.empty())
    parts.push_back(fmt::format("needs a newer Wispen (this one supports up to {}): {}", tr::kMaxSpec,
                                fmt::join(SkippedStrings(skipped), "; ")));
  if (!invalid.empty()) parts.push_back("does not load: " + fmt::format("{}", fmt::join(InvalidStrings(invalid), "; ")));
  if (parts.empty()) return "no rules to run (store is empty and baseline missing)";
  return "no rules to run: every rule was set aside: " + fmt::format("{}", fmt::join(parts, "; "));
}

Error NoRulesError::ToError() const { return Error::FromErrno(0, Message(), &ErrNoRules); }

fs::path StoreDir(bool user_mode) { return config::BaseDir(user_mode) / "rules"; }

Result<fs::path> EnsureStore(bool user_mode) { return rs::EnsureStore(StoreDir(user_mode)); }

Result<rs::Active> LoadActiveSkipping(bool user_mode, std::string_view rules_dir) {
  return rs::LoadActiveSkipping(StoreDir(user_mode), rules_dir);
}

Result<std::vector<rs::Definitions>> ListDefinitions(bool user_mode) {
  return rs::ListDefinitions(StoreDir(user_mode));
}

bool IsBaselineID(std::string_view id) { return rs::IsBaselineID(id); }

std::vector<std::string> SkippedStrings(const std::vector<tr::SkippedRule>& skipped) {
  std::vector<std::string> out;
  for (const auto& s : skipped) out.push_back(s.String());
  return out;
}

std::vector<std::string> InvalidStrings(const std::vector<tr::InvalidRule>& invalid) {
  std::vector<std::string> out;
  for (const auto& s : invalid) out.push_back(s.String());
  return out;
}

void WarnSkipped(cli::Writer& w, const std::vector<tr::SkippedRule>& skipped,
                 const std::vector<tr::InvalidRule>& invalid) {
  for (const auto& s : skipped) w.Print("warning: skipped {}\n", s.String());
  for (const auto& s : invalid) w.Print("warning: left out a rule that does not load: {}\n", s.String());
}

std::optional<Error> InvalidRulesError(const std::vector<tr::InvalidRule>& invalid) {
  if (invalid.empty()) return std::nullopt;
  return errors::Errorf(
      "{} rule file(s) in the store do not load and were left out (fix or remove them with `wispen "
      "rules add --force` or `wispen rules remove`)",
      invalid.size());
}

std::pair<int, bool> ParseSeverity(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  static constexpr std::string_view kWords[] = {"info", "low", "medium", "high", "critical"};
  for (int i = 0; i < 5; ++i)
    if (t == kWords[i]) return {i, true};
  return {0, false};
}

namespace {

// Compares the excerpt plan of the loaded rules with the plan names the
// events were cut under. Nothing is computed when no event carries an
// excerpt scan record.
void ComparePlans(const std::vector<std::string>& names, const std::vector<tr::CompiledRule>& rules,
                  ScanResult& result) {
  if (names.empty()) return;
  std::vector<std::shared_ptr<const tr::Rule>> loaded;
  for (const auto& r : rules) loaded.push_back(r.shared_rule());
  auto plan = rs::ExcerptPlan(loaded);
  if (!plan) {
    result.plan_err = errors::Wrap(plan.error(), "the excerpt plan of these rules");
    return;
  }
  result.plan_name = plan->plan.Short();
  result.other_plan_events = std::count_if(names.begin(), names.end(),
                                           [&](const std::string& n) { return n != result.plan_name; });
}

std::vector<std::string> PlanNames(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const auto& e : events)
    if (e.content && e.content->excerpt_scan) names.push_back(e.content->excerpt_scan->plan);
  return names;
}

}  // namespace

namespace {

// Loads and compiles the active rules into a fresh result.
Result<ScanResult> PrepareScan(bool user_mode, std::string_view rules_dir) {
  std::string dir(sys::TrimSpace(rules_dir));
  auto active = LoadActiveSkipping(user_mode, dir);
  if (!active) return errors::Wrap(active.error(), "load rules");
  if (active->rules.empty()) return NoRulesError{active->skipped, active->invalid}.ToError();
  ScanResult result;
  for (auto& lr : active->rules) {
    auto c = tr::Compile(lr.rule);
    if (!c) return errors::Wrap(c.error(), "compile rule {}", tr::Quote(lr.rule->id));
    result.rules.push_back(std::move(*c));
  }
  result.skipped = std::move(active->skipped);
  result.invalid = std::move(active->invalid);
  return result;
}

void Finish(tr::ScanOutput out, int64_t scanned, ScanResult& result) {
  tr::SortFindings(out.findings);
  result.scanned = scanned;
  result.findings = std::move(out.findings);
  result.failures = tr::FailuresByRule(out.failures);
}

}  // namespace

Result<ScanResult> Scan(bool user_mode, std::string_view rules_dir, const EventSource& source) {
  auto result = PrepareScan(user_mode, rules_dir);
  if (!result) return result;
  auto events = source();
  if (!events) return events.error();
  tr::SortEvents(*events);
  Finish(tr::Scan(result->rules, *events), static_cast<int64_t>(events->size()), *result);
  ComparePlans(PlanNames(*events), result->rules, *result);
  return result;
}

Result<ScanResult> ScanLog(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                           std::string_view session, const std::function<void(const std::string&)>& warn) {
  auto result = PrepareScan(user_mode, rules_dir);
  if (!result) return result;
  struct Held {
    std::string line;
    tr::EventKey key;
  };
  std::deque<Held> held;
  std::vector<std::string> plan_names;
  morvellanobserve::Time last;
  auto st = StreamScanEvents(log_path, session, warn, [&](Event&& e, std::string_view line) {
    if (!e.timestamp.empty())
      if (auto t = morvellanobserve::DefaultParseTimestamp(e.timestamp)) last = *t;
    if (e.content && e.content->excerpt_scan) plan_names.push_back(e.content->excerpt_scan->plan);
    held.push_back({std::string(line), {last, e.sequence, held.size()}});
  });
  if (!st) return st.error();
  std::vector<Held*> order;
  order.reserve(held.size());
  for (auto& h : held) order.push_back(&h);
  std::sort(order.begin(), order.end(), [](const Held* a, const Held* b) { return tr::EventKeyLess(a->key, b->key); });
  tr::Scanner scanner(result->rules);
  for (Held* h : order) {
    // The line decoded once already; decoding it again cannot fail.
    auto e = morvellanobserve::UnmarshalEvent(h->line);
    std::string().swap(h->line);
    if (!e) continue;
    morvellanobserve::NormalizeTraceEvent(*e);
    scanner.Add(*e);
  }
  Finish(scanner.Finish(), static_cast<int64_t>(held.size()), *result);
  ComparePlans(plan_names, result->rules, *result);
  return result;
}

namespace {

constexpr size_t kMaxLine = 4 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads one file line by line; `line` receives each complete line (without
// its newline) and its 1-based number; over-long lines are reported.
Status ReadLines(const fs::path& path, const std::function<void(std::string_view, int64_t)>& line,
                 const std::function<void(int64_t)>& too_long, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return Error::FromErrno(errno, fmt::format("open {}: {}", path.string(), std::strerror(errno)), nullptr);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Errorf("open {}: not a regular file", path.string());
  }
  std::string buf(1 << 20, '\0');
  std::string carry;
  bool skipping = false;
  int64_t number = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::FromErrno(e, fmt::format("read {}: {}", path.string(), std::strerror(e)), nullptr);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      size_t take = nl ? static_cast<size_t>(nl - chunk.data()) : chunk.size();
      if (!skipping) {
        if (carry.size() + take > kMaxLine) {
          skipping = true;
          carry.clear();
        } else if (nl && carry.empty()) {
          line(chunk.substr(0, take), ++number);
        } else {
          carry.append(chunk.substr(0, take));
          if (nl) {
            line(carry, ++number);
            carry.clear();
          }
        }
      }
      if (nl && skipping) {
        too_long(++number);
        skipping = false;
      }
      chunk.remove_prefix(nl ? take + 1 : take);
    }
  }
  ::close(fd);
  if (skipping) too_long(++number);
  else if (!carry.empty()) line(carry, ++number);
  return {};
}

}  // namespace

Result<std::vector<Event>> ReadScanEvents(const fs::path& log_path, std::string_view session,
                                          const std::function<void(const std::string&)>& warn) {
  // A deque never relocates its elements, so growing it never copies an
  // event (the record's move is not noexcept, so a growing vector would).
  std::deque<Event> out;
  auto st = StreamScanEvents(log_path, session, warn,
                             [&](Event&& e, std::string_view) { out.push_back(std::move(e)); });
  if (!st) return st.error();
  std::vector<Event> events;
  events.reserve(out.size());
  for (auto& e : out) events.push_back(std::move(e));
  return events;
}

Status StreamScanEvents(const fs::path& log_path, std::string_view session,
                        const std::function<void(const std::string&)>& warn,
                        const std::function<void(Event&&, std::string_view line)>& each) {
  std::string filter = Lower(sys::TrimSpace(session));
  std::vector<fs::path> files;
  for (int i = 5; i >= 1; --i) files.push_back(fs::path(log_path.string() + "." + std::to_string(i)));
  files.push_back(log_path);
  for (const auto& file : files) {
    bool missing = false;
    auto st = ReadLines(
        file,
        [&](std::string_view text, int64_t number) {
          if (sys::TrimSpace(text).empty()) return;
          auto ev = morvellanobserve::UnmarshalEvent(text);
          if (!ev) {
            if (warn)
              warn(fmt::format("warning: skipped line {} of {}: not an event: {}\n", number, file.string(),
                               ev.error().Message()));
            return;
          }
          morvellanobserve::NormalizeTraceEvent(*ev);
          if (!filter.empty() && (!ev->session || Lower(ev->session->id).find(filter) == std::string::npos))
            return;
          each(std::move(*ev), text);
        },
        [&](int64_t number) {
          if (warn)
            warn(fmt::format("warning: skipped line {} of {}: longer than {} bytes\n", number, file.string(),
                             kMaxLine));
        },
        missing);
    if (!st) return errors::Wrap(st.error(), "read telemetry {}", log_path.string());
  }
  return {};
}

}  // namespace wispen::endpoint::detect
