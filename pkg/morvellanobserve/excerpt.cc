#include "pkg/morvellanobserve/excerpt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize.h"
#include "pkg/morvellanobserve/toolcall.h"

namespace wispen::morvellanobserve {

namespace {

constexpr size_t kKeptHeadBytes = 4096;
constexpr int64_t kExcerptEscapedBudget = 8192;
constexpr int kExcerptsPerField = 16;

bool IsExcerptField(std::string_view field) {
  return field == kExcerptFieldPrompt || field == kExcerptFieldOutput ||
         field == kExcerptFieldDescription || field == kExcerptFieldResult;
}

std::string TakeLong(const std::string& text) {
  return text.size() > kKeptHeadBytes ? text : std::string();
}

std::shared_ptr<const textscan::Finder> BuiltinFinder() {
  static const auto* finder = [] {
    auto f = textscan::Finder::New(textscan::BuiltinPlan());
    if (!f) {
      std::fprintf(stderr, "built-in excerpt plan does not compile: %s\n",
                   f.error().Message().c_str());
      std::abort();
    }
    return new std::shared_ptr<const textscan::Finder>(std::move(*f));
  }();
  return *finder;
}

// A text a writer already cut at the 4096-byte cap.
bool CutByWriter(std::string_view s) {
  return s.size() >= 4078 && s.size() <= 4096 && s.ends_with("...[truncated]");
}

}  // namespace

Excerpter::Excerpter(std::string plan_path, int64_t budget)
    : plan_path_(std::move(plan_path)), budget_(budget) {}

ExcerptCut Excerpter::Cut(const Event& event) const {
  ExcerptCut cut;
  if (event.content && (!event.content->included || event.content->retention == "metadata" ||
                        event.content->excerpt_scan))
    return cut;
  if (event.written) {
    bool precut =
        (event.prompt && CutByWriter(event.prompt->text)) ||
        (event.command && CutByWriter(event.command->output)) ||
        (event.gen_ai && event.gen_ai->tool && CutByWriter(event.gen_ai->tool->description));
    if (precut) {
      cut.precut = true;
      return cut;
    }
  }
  if (event.prompt) cut.prompt = TakeLong(event.prompt->text);
  if (event.command) cut.output = TakeLong(event.command->output);
  if (event.gen_ai && event.gen_ai->tool)
    cut.description = TakeLong(event.gen_ai->tool->description);
  return cut;
}

void Excerpter::Excerpt(Event* event, bool redact, const ExcerptCut& cut) const {
  if (event == nullptr) return;
  std::optional<std::pair<std::string, std::string>> kept;
  if (event->content) kept = event->content->redaction;
  auto redacted_of = [&kept](const std::string& whole) -> std::string_view {
    if (kept && kept->first == whole) return kept->second;
    return {};
  };
  std::vector<CutText> texts;
  if (!cut.prompt.empty() && event->prompt)
    texts.push_back(
        {kExcerptFieldPrompt, cut.prompt, redacted_of(cut.prompt), event->prompt->text});
  std::string result_head;
  if (!cut.result.empty() && event->gen_ai && event->gen_ai->tool && event->gen_ai->tool->call) {
    result_head = CleanString(ToolResultPlainText(event->gen_ai->tool->call->result), 4096, true);
    texts.push_back({kExcerptFieldResult, cut.result, redacted_of(cut.result), result_head});
  }
  if (!cut.description.empty() && event->gen_ai && event->gen_ai->tool)
    texts.push_back({kExcerptFieldDescription, cut.description, redacted_of(cut.description),
                     event->gen_ai->tool->description});
  if (!cut.output.empty() && event->command)
    texts.push_back(
        {kExcerptFieldOutput, cut.output, redacted_of(cut.output), event->command->output});
  std::optional<std::pair<std::vector<ContentExcerpt>, ExcerptScanInfo>> found;
  if (cut.precut) {
    found.emplace();
    found->second.plan = PlanLabel();
  } else {
    found = excerptsOf(texts, redact);
  }
  if (!found && !kept) return;
  ContentInfo content;
  if (event->content) {
    content = *event->content;
  } else {
    content.retention = "full";
    content.included = true;
  }
  content.redaction.reset();
  if (found) {
    content.excerpts = std::move(found->first);
    content.excerpt_scan = std::move(found->second);
  }
  event->content = std::move(content);
}

std::optional<std::pair<std::vector<ContentExcerpt>, ExcerptScanInfo>> Excerpter::ExcerptsOf(
    std::string_view field, std::string_view head, std::string_view text) const {
  if (head.size() >= text.size()) return std::nullopt;
  return excerptsOf({CutText{field, text, text, std::string(head)}}, false);
}

std::optional<std::pair<std::vector<ContentExcerpt>, ExcerptScanInfo>> Excerpter::excerptsOf(
    const std::vector<CutText>& texts, bool redact) const {
  if (texts.empty()) return std::nullopt;
  (void)Load();
  auto finder = CurrentFinder();
  std::pair<std::vector<ContentExcerpt>, ExcerptScanInfo> out;
  out.second.plan = finder->Plan();
  out.second.complete = true;
  int64_t room = kExcerptEscapedBudget;
  for (const CutText& t : texts) {
    if (!finder->Reads(t.field)) continue;
    textscan::Result result;
    bool known = !t.redacted.empty();
    std::string redacted;
    (void)finder->Find(t.field, t.head, known ? t.redacted : t.whole, budget_, room, &result);
    if (!known && redact && result.matched) {
      // Excerpts only ever come from redacted text when redaction is asked.
      // Only a prefix long enough for what the finder may still read needs
      // scrubbing; without a budget the whole text is scrubbed.
      int64_t prefix = 0;
      if (budget_ > 0) {
        int64_t sum = budget_ + static_cast<int64_t>(t.head.size()) + 128;
        if (sum > 0 && sum <= INT32_MAX) prefix = sum;
      }
      redacted = redactBeforeCut(t.whole, static_cast<int>(prefix));
      (void)finder->Find(t.field, t.head, redacted, budget_, room, &result);
    }
    out.second.scanned += result.scanned;
    out.second.complete = out.second.complete && result.complete;
    out.second.candidates += result.candidates;
    if (known || !redact || result.matched) {
      for (auto& e : result.excerpts) {
        room -= EscapedLen(e.text);
        out.first.push_back(ContentExcerpt{e.field, e.offset, std::move(e.text), e.folded});
      }
    }
  }
  return out;
}

std::shared_ptr<const textscan::Finder> Excerpter::CurrentFinder() const {
  std::lock_guard lock(mu_);
  return finder_ ? finder_ : BuiltinFinder();
}

std::string Excerpter::PlanLabel() const {
  (void)Load();
  std::lock_guard lock(mu_);
  return plan_.Short();
}

Status Excerpter::Load() const {
  Stamp stamp;
  std::optional<Error> lookup_err;
  if (!plan_path_.empty()) {
    auto look = [&stamp](const std::string& path) -> int {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return errno;
      stamp.ok = true;
      stamp.path = path;
      stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      stamp.size = static_cast<int64_t>(st.st_size);
      stamp.mode = st.st_mode;
      return 0;
    };
    int err = look(plan_path_);
    if (err == ENOENT) {
      std::string compat = textscan::CompatPlanFor(plan_path_);
      if (compat.empty() || look(compat) != 0)
        lookup_err = errors::Wrap(Error(sys::ErrNotExist), "excerpt plan");
    } else if (err != 0) {
      lookup_err = errors::Wrap(sys::ErrnoError(err, "lstat " + plan_path_), "excerpt plan");
    }
  }
  std::vector<std::function<void(const Error&)>> callbacks;
  std::optional<Error> result;
  {
    std::lock_guard lock(mu_);
    if (loaded_ && stamp == stamp_) {
      if (plan_err_) return *plan_err_;
      return {};
    }
    plan_ = textscan::BuiltinPlan();
    finder_ = BuiltinFinder();
    std::optional<Error> err = lookup_err;
    if (stamp.ok) {
      auto plan = textscan::ReadPlanFile(stamp.path);
      if (plan) {
        auto finder = textscan::Finder::New(*plan);
        if (finder) {
          plan_ = std::move(*plan);
          finder_ = std::move(*finder);
        } else {
          err = errors::Wrap(finder.error(), "excerpt plan {}", stamp.path);
        }
      } else {
        err = plan.error();
      }
    }
    loaded_ = true;
    stamp_ = stamp;
    plan_err_ = err;
    if (err) {
      for (const auto& [id, cb] : reports_) callbacks.push_back(cb);
      result = err;
    }
  }
  for (const auto& cb : callbacks) cb(*result);
  if (result) return *result;
  return {};
}

std::function<void()> Excerpter::ReportPlanErrors(std::function<void(const Error&)> report) {
  (void)Load();
  std::optional<Error> current;
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_report_++;
    reports_[id] = report;
    current = plan_err_;
  }
  if (current) report(*current);
  return [this, id] {
    std::lock_guard lock(mu_);
    reports_.erase(id);
  };
}

Excerpter* ExcerptsFor(const std::string& plan_path, int64_t budget) {
  static std::mutex mu;
  static auto* cache = new std::map<std::pair<std::string, int64_t>, std::unique_ptr<Excerpter>>();
  std::lock_guard lock(mu);
  auto& slot = (*cache)[{plan_path, budget}];
  if (!slot) slot = std::make_unique<Excerpter>(plan_path, budget);
  return slot.get();
}

int64_t EscapedLen(std::string_view text) { return textscan::EscapedLen(text); }

ContentInfo cleanExcerpts(const ContentInfo& content, bool redact) {
  ContentInfo out = content;
  out.excerpts.clear();
  std::map<std::string, int> per_field;
  int64_t left = kExcerptEscapedBudget;
  bool dropped = false;
  for (const auto& e : content.excerpts) {
    ContentExcerpt clean = e;
    clean.text = CleanString(e.text, 4096, redact);
    int64_t len = EscapedLen(clean.text);
    if (!IsExcerptField(e.field) || per_field[e.field] >= kExcerptsPerField || len > left) {
      dropped = true;
      continue;
    }
    ++per_field[e.field];
    left -= len;
    out.excerpts.push_back(std::move(clean));
  }
  if (dropped && out.excerpt_scan) out.excerpt_scan->complete = false;
  return out;
}

}  // namespace wispen::morvellanobserve
