#include "pkg/morvellanobserve/excerpt.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/redact_hooks.h"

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

}  // namespace

Excerpter::Excerpter(std::string plan_path, int64_t budget)
    : plan_path_(std::move(plan_path)), budget_(budget) {}

ExcerptCut Excerpter::Cut(const Event& event) const {
  ExcerptCut cut;
  if (event.content &&
      (!event.content->included || event.content->retention == "metadata" ||
       event.content->excerpt_scan))
    return cut;
  if (event.prompt) cut.prompt = TakeLong(event.prompt->text);
  if (event.command) cut.output = TakeLong(event.command->output);
  if (event.gen_ai && event.gen_ai->tool) cut.description = TakeLong(event.gen_ai->tool->description);
  return cut;
}

void Excerpter::Excerpt(Event* event, bool /*redact*/, const ExcerptCut& cut) const {
  if (event == nullptr) return;
  // The plan is followed whenever there is a text to scan, so plan problems
  // surface with the events they affect. No pattern finder is built over it
  // yet: nothing is scanned and no scan record is written.
  if (cut.Size() > 0) (void)Load();
  if (event->content) event->content->redaction.reset();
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
    std::optional<Error> err = lookup_err;
    if (stamp.ok) {
      auto plan = textscan::ReadPlanFile(stamp.path);
      if (plan) {
        plan_ = std::move(*plan);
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

int64_t EscapedLen(std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  return static_cast<int64_t>(quoted.size()) - 2;
}

ContentInfo cleanExcerpts(const ContentInfo& content, bool redact) {
  ContentInfo out = content;
  out.excerpts.clear();
  std::map<std::string, int> per_field;
  int64_t left = kExcerptEscapedBudget;
  bool dropped = false;
  for (const auto& e : content.excerpts) {
    ContentExcerpt clean = e;
    clean.text = CleanText(e.text, 4096, redact);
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
