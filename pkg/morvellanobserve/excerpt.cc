#include "pkg/morvellanobserve/excerpt.h"

#include <utility>

#include "lib/json/writer.h"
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

void Excerpter::Excerpt(Event* event, bool /*redact*/, const ExcerptCut& /*cut*/) const {
  // No finder is built yet: nothing is scanned, so no scan record is made;
  // only the in-memory kept redaction is dropped from the summary.
  if (event == nullptr || !event->content || !event->content->redaction) return;
  event->content->redaction.reset();
}

Status Excerpter::Load() {
  std::lock_guard lock(mu_);
  if (plan_err_) return *plan_err_;
  return {};
}

std::function<void()> Excerpter::ReportPlanErrors(std::function<void(const Error&)> report) {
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
