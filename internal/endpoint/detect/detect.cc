#include "internal/endpoint/detect/detect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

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
// `names` counts the events by the excerpt plan that cut them.
void ComparePlans(const std::map<std::string, int64_t>& names, const std::vector<tr::CompiledRule>& rules,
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
  result.other_plan_events = 0;
  for (const auto& [name, count] : names)
    if (name != result.plan_name) result.other_plan_events += count;
}

std::map<std::string, int64_t> PlanNames(const std::vector<Event>& events) {
  std::map<std::string, int64_t> names;
  for (const auto& e : events)
    if (e.content && e.content->excerpt_scan) ++names[e.content->excerpt_scan->plan];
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

namespace {

constexpr size_t kMaxLine = 4 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Opens one file of the log for reading: a missing file sets `missing`; a
// file that is not a regular one is refused.
Result<sys::Fd> OpenLogFile(const fs::path& path, bool& missing) {
  missing = false;
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      missing = true;
      return sys::Fd();
    }
    return Error::FromErrno(errno, fmt::format("open {}: {}", path.string(), std::strerror(errno)), nullptr);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return errors::Errorf("open {}: not a regular file", path.string());
  return fd;
}

// Reads one open file line by line; `line` receives each complete line
// (without its newline), its 1-based number and its byte offset; over-long
// lines are reported.
Status ReadLines(int fd, const fs::path& path, const std::function<void(std::string_view, int64_t, uint64_t)>& line,
                 const std::function<void(int64_t)>& too_long) {
  std::string buf(1 << 20, '\0');
  std::string carry;
  uint64_t carry_at = 0;  // offset of the line being carried
  uint64_t at = 0;        // offset of the chunk's first byte
  bool skipping = false;
  int64_t number = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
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
          line(chunk.substr(0, take), ++number, at);
        } else {
          if (carry.empty()) carry_at = at;
          carry.append(chunk.substr(0, take));
          if (nl) {
            line(carry, ++number, carry_at);
            carry.clear();
          }
        }
      }
      if (nl && skipping) {
        too_long(++number);
        skipping = false;
      }
      size_t used = nl ? take + 1 : take;
      chunk.remove_prefix(used);
      at += used;
    }
  }
  if (skipping) too_long(++number);
  else if (!carry.empty()) line(carry, ++number, carry_at);
  return {};
}

// The log's files, oldest first: the numbered archives ".5" down to ".1",
// then the live file.
std::vector<fs::path> LogFiles(const fs::path& log_path) {
  std::vector<fs::path> files;
  for (int i = 5; i >= 1; --i) files.push_back(fs::path(log_path.string() + "." + std::to_string(i)));
  files.push_back(log_path);
  return files;
}

// Where an event's line lies: which of the open files, its offset and size.
struct LinePlace {
  uint32_t file = 0;
  uint32_t size = 0;
  uint64_t offset = 0;
};

// StreamScanEvents over files opened by the caller (`fds[i]` for
// `files[i]`, -1 for a missing one), with each line's place.
Status StreamOpenScanEvents(const fs::path& log_path, const std::vector<fs::path>& files,
                            const std::vector<int>& fds, std::string_view session,
                            const std::function<void(const std::string&)>& warn,
                            const std::function<void(Event&&, std::string_view, LinePlace)>& each) {
  std::string filter = Lower(sys::TrimSpace(session));
  for (size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    const fs::path& file = files[i];
    auto st = ReadLines(
        fds[i], file,
        [&](std::string_view text, int64_t number, uint64_t offset) {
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
          each(std::move(*ev), text, LinePlace{static_cast<uint32_t>(i), static_cast<uint32_t>(text.size()), offset});
        },
        [&](int64_t number) {
          if (warn)
            warn(fmt::format("warning: skipped line {} of {}: longer than {} bytes\n", number, file.string(),
                             kMaxLine));
        });
    if (!st) return errors::Wrap(st.error(), "read telemetry {}", log_path.string());
  }
  return {};
}

// Opens every file of the log; the descriptors stay valid for a second
// read even when the log rotates meanwhile.
Result<std::vector<sys::Fd>> OpenLogFiles(const fs::path& log_path, const std::vector<fs::path>& files) {
  std::vector<sys::Fd> out;
  for (const auto& file : files) {
    bool missing = false;
    auto fd = OpenLogFile(file, missing);
    if (!fd) return errors::Wrap(fd.error(), "read telemetry {}", log_path.string());
    out.push_back(std::move(*fd));
  }
  return out;
}

// Reads lines back by place, through one buffer. A log mostly in time order
// is read on in growing blocks, so most lines come from the block the
// previous one did; where the order jumps about, each read takes little more
// than the line itself, so no block is read again and again.
class LineReader {
 public:
  explicit LineReader(const std::vector<sys::Fd>& fds) : fds_(fds) {}

  // The line at `p`, or nullopt when the file no longer holds it whole.
  std::optional<std::string_view> Read(const LinePlace& p) {
    if (p.file != file_ || p.offset < start_ || p.offset + p.size > start_ + have_) {
      uint64_t end = start_ + have_;
      bool onward = p.file == file_ && p.offset >= end && p.offset - end < kSmall;
      ahead_ = onward ? std::min(kBlock, std::max(kSmall, ahead_ * 2)) : 0;
      size_t want = p.size + ahead_;
      if (buf_.size() < want) buf_.resize(want);
      file_ = p.file;
      start_ = p.offset;
      have_ = 0;
      while (have_ < want) {
        ssize_t n = ::pread(fds_[p.file].get(), buf_.data() + have_, want - have_,
                            static_cast<off_t>(start_ + have_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have_ += static_cast<size_t>(n);
      }
      if (have_ < p.size) return std::nullopt;
    }
    return std::string_view(buf_.data() + (p.offset - start_), p.size);
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kSmall = 4096;
  const std::vector<sys::Fd>& fds_;
  size_t ahead_ = 0;
  std::string buf_;
  uint32_t file_ = UINT32_MAX;
  uint64_t start_ = 0;
  size_t have_ = 0;
};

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
  auto files = LogFiles(log_path);
  auto fds = OpenLogFiles(log_path, files);
  if (!fds) return fds.error();
  std::vector<int> raw;
  for (const auto& fd : *fds) raw.push_back(fd.get());
  return StreamOpenScanEvents(log_path, files, raw, session, warn,
                              [&](Event&& e, std::string_view line, LinePlace) { each(std::move(e), line); });
}

Result<ScanResult> ScanLog(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                           std::string_view session, const std::function<void(const std::string&)>& warn) {
  auto result = PrepareScan(user_mode, rules_dir);
  if (!result) return result;
  // Each event is held as its ordering key and the place of its line (a few
  // dozen bytes), not as its text: after sorting, every line is read back
  // from the same open file and decoded again when it is evaluated, so
  // memory stays at one read buffer plus the keys, whatever the log's size.
  struct Held {
    tr::EventKey key;
    LinePlace place;
  };
  auto files = LogFiles(log_path);
  auto fds = OpenLogFiles(log_path, files);
  if (!fds) return fds.error();
  std::vector<int> raw;
  for (const auto& fd : *fds) raw.push_back(fd.get());
  // A deque grows without copying what it holds, so the peak is the keys
  // themselves rather than twice their size while a vector reallocates.
  std::deque<Held> held;
  std::map<std::string, int64_t> plan_names;
  morvellanobserve::Time last;
  auto st = StreamOpenScanEvents(log_path, files, raw, session, warn, [&](Event&& e, std::string_view, LinePlace place) {
    if (!e.timestamp.empty())
      if (auto t = morvellanobserve::DefaultParseTimestamp(e.timestamp)) last = *t;
    if (e.content && e.content->excerpt_scan) ++plan_names[e.content->excerpt_scan->plan];
    held.push_back({{last, e.sequence, held.size()}, place});
  });
  if (!st) return st.error();
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return tr::EventKeyLess(a.key, b.key); });
  tr::Scanner scanner(result->rules);
  LineReader reader(*fds);
  for (const Held& h : held) {
    // The line decoded once already; the same descriptor reads the same
    // bytes again, so decoding cannot fail unless the file was rewritten.
    auto line = reader.Read(h.place);
    if (!line) continue;
    auto e = morvellanobserve::UnmarshalEvent(*line);
    if (!e) continue;
    morvellanobserve::NormalizeTraceEvent(*e);
    scanner.Add(*e);
  }
  Finish(scanner.Finish(), static_cast<int64_t>(held.size()), *result);
  ComparePlans(plan_names, result->rules, *result);
  return result;
}

}  // namespace wispen::endpoint::detect
