#include "pkg/morvellanobserve/sanitize/excerpt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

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
      // A fault of the built-in plan, never of input.
      std::fprintf(stderr, "morvellanobserve: the embedded excerpt plan: %s\n",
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

// Whether any string at any depth of the value was cut by a writer.
bool AnyCutByWriter(const json::Value& v, int depth = 0) {
  if (depth > 200) return false;
  if (v.is_string()) return CutByWriter(v.text());
  for (const auto& item : v.items())
    if (AnyCutByWriter(item, depth + 1)) return true;
  for (const auto& m : v.members())
    if (AnyCutByWriter(m.value, depth + 1)) return true;
  return false;
}

// The tool result of an event, when it has one and it brought outside
// content in.
const json::Value* CountedResult(const Event& event) {
  if (!event.gen_ai || !event.gen_ai->tool || !event.gen_ai->tool->call) return nullptr;
  const json::Value& result = event.gen_ai->tool->call->result;
  if (result.is_null() || !IngestedToolResult(event)) return nullptr;
  return &result;
}

// The member at a path of nested objects, or null.
const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->Find(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

std::string TextAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* t = At(v, path);
  return t != nullptr && t->is_string() ? t->text() : std::string();
}

bool CutAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* t = At(v, path);
  return t != nullptr && t->is_string() && CutByWriter(t->text());
}

// A fresh content object: the full text is kept.
json::Value NewContentObject() {
  json::Value c = json::Value::Object();
  c.Set("retention", json::Value::String("full"));
  c.Set("included", json::Value::Bool(true));
  return c;
}

json::Value* ContentObject(json::Value* event) {
  json::Value* c = event->Find("content");
  if (c == nullptr || !c->is_object()) {
    event->Set("content", NewContentObject());
    c = event->Find("content");
  }
  return c;
}

// Carried excerpts and scan record of a decoded content object, re-cleaned
// through their typed forms; a value that does not decode counts as absent
// (and carried excerpts that do not decode mark the record incomplete).
void CleanExcerptFields(json::Value* content) {
  ContentInfo info;
  bool bad_excerpts = false;
  if (const json::Value* e = content->Find("excerpts")) {
    if (!json::DecodeFrom(*e, info.excerpts)) {
      info.excerpts.clear();
      bad_excerpts = true;
    }
  }
  if (const json::Value* s = content->Find("excerpt_scan")) {
    ExcerptScanInfo scan;
    if (!s->is_null() && json::DecodeFrom(*s, scan)) info.excerpt_scan = std::move(scan);
  }
  if (bad_excerpts && info.excerpt_scan) info.excerpt_scan->complete = false;
  ContentInfo clean = cleanExcerpts(info, true);
  content->Erase("excerpts");
  content->Erase("excerpt_scan");
  setExcerptFields(content, clean.excerpts, clean.excerpt_scan);
}

}  // namespace

Excerpter::Excerpter(std::string plan_path, int64_t budget)
    : plan_path_(std::move(plan_path)), budget_(budget) {}

ExcerptCut Excerpter::Cut(const Event& event) const {
  ExcerptCut cut;
  if (event.content && (!event.content->included || event.content->retention == "metadata" ||
                        event.content->excerpt_scan))
    return cut;
  const json::Value* result = CountedResult(event);
  if (event.written) {
    bool precut =
        (event.prompt && CutByWriter(event.prompt->text)) ||
        (event.gen_ai && event.gen_ai->tool && CutByWriter(event.gen_ai->tool->description)) ||
        (result != nullptr && AnyCutByWriter(*result)) ||
        (event.command && CutByWriter(event.command->output));
    if (precut) {
      cut.precut = true;
      return cut;
    }
  }
  if (event.prompt) cut.prompt = TakeLong(event.prompt->text);
  if (event.command) cut.output = TakeLong(event.command->output);
  if (event.gen_ai && event.gen_ai->tool)
    cut.description = TakeLong(event.gen_ai->tool->description);
  if (result != nullptr) cut.result = TakeLong(ToolResultPlainText(*result));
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
  return finder_ ? plan_.Short() : textscan::BuiltinPlan().Short();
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
  std::vector<std::shared_ptr<Reporter>> callbacks;
  std::optional<Error> result;
  {
    std::lock_guard lock(mu_);
    if (loaded_ && stamp == stamp_) {
      if (plan_err_) return *plan_err_;
      return {};
    }
    // The built-in plan serves while finder_ is empty: it is built only when
    // it is used.
    plan_ = textscan::Plan();
    finder_.reset();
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
      for (const auto& [id, r] : reports_) callbacks.push_back(r);
      result = err;
    }
  }
  for (const auto& r : callbacks) {
    bool active;
    {
      std::lock_guard lock(mu_);
      active = r->active;
    }
    if (active) r->fn(*result);
  }
  if (result) return *result;
  return {};
}

std::function<void()> Excerpter::ReportPlanErrors(std::function<void(const Error&)> report) {
  (void)Load();
  return WatchPlanErrors(std::move(report));
}

std::function<void()> Excerpter::WatchPlanErrors(std::function<void(const Error&)> report) {
  std::optional<Error> current;
  int64_t id;
  auto reporter = std::make_shared<Reporter>(Reporter{std::move(report), true});
  {
    std::lock_guard lock(mu_);
    id = next_report_++;
    reports_[id] = reporter;
    current = plan_err_;
  }
  if (current) reporter->fn(*current);
  return [this, id, reporter] {
    std::lock_guard lock(mu_);
    reporter->active = false;
    reports_.erase(id);
  };
}

void Excerpter::ExcerptEventMap(json::Value* event) const { excerptMap(event, false); }

void Excerpter::ExcerptWrittenEventMap(json::Value* event) const { excerptMap(event, true); }

void Excerpter::excerptMap(json::Value* event, bool written) const {
  if (event == nullptr || !event->is_object()) return;
  if (json::Value* content = event->Find("content"); content != nullptr && content->is_object()) {
    if (content->Find("excerpts") != nullptr || content->Find("excerpt_scan") != nullptr)
      CleanExcerptFields(content);
    if (content->Find("excerpt_scan") != nullptr) return;
    const json::Value* retention = content->Find("retention");
    const json::Value* included = content->Find("included");
    if ((retention != nullptr && retention->is_string() && retention->text() == "metadata") ||
        (included != nullptr && included->is_bool() && !included->AsBool()))
      return;
  }

  // Whether the tool result brought outside content in, read from the same
  // members the typed event would hold.
  Event probe;
  probe.event.action = TextAt(*event, {"event", "action"});
  std::string server = TextAt(*event, {"mcp", "server"});
  std::string mcp_tool = TextAt(*event, {"mcp", "tool"});
  if (!server.empty() || !mcp_tool.empty()) probe.mcp = MCPInfo{.server = server, .tool = mcp_tool};
  std::string tool_name = TextAt(*event, {"tool", "name"});
  std::string tool_path = TextAt(*event, {"tool", "path"});
  if (!tool_name.empty() || !tool_path.empty())
    probe.tool = ToolInfo{.name = tool_name, .path = tool_path};
  std::string gen_ai_tool = TextAt(*event, {"gen_ai", "tool", "name"});
  if (!gen_ai_tool.empty()) probe.gen_ai = GenAIInfo{.tool = GenAIToolInfo{.name = gen_ai_tool}};
  const json::Value* result = At(*event, {"gen_ai", "tool", "call", "result"});
  if (result != nullptr && (result->is_null() || !IngestedToolResult(probe))) result = nullptr;

  if (written && (CutAt(*event, {"prompt", "text"}) ||
                  CutAt(*event, {"gen_ai", "tool", "description"}) ||
                  (result != nullptr && AnyCutByWriter(*result)) ||
                  CutAt(*event, {"command", "output"}))) {
    ExcerptScanInfo scan;
    scan.plan = PlanLabel();
    setExcerptFields(ContentObject(event), {}, scan);
    return;
  }

  // The texts over 4096 bytes, each with the head the sanitiser will keep.
  std::vector<std::string> wholes, heads;
  std::vector<std::string_view> fields;
  auto take = [&](std::string_view field, std::string whole, std::string head) {
    if (whole.size() <= kKeptHeadBytes) return;
    fields.push_back(field);
    wholes.push_back(std::move(whole));
    heads.push_back(std::move(head));
  };
  std::string prompt = TextAt(*event, {"prompt", "text"});
  take(kExcerptFieldPrompt, prompt, CleanString(prompt, kKeptHeadBytes, true));
  if (result != nullptr) {
    std::string plain = ToolResultPlainText(*result);
    if (plain.size() > kKeptHeadBytes) {
      json::Value wrapped = json::Value::Array({*result});
      json::Value clean = SanitizeSlice(wrapped, true, kKeptHeadBytes);
      std::string head = clean.items().empty() ? std::string()
                                               : ToolResultPlainText(clean.items()[0]);
      take(kExcerptFieldResult, std::move(plain), CleanString(head, kKeptHeadBytes, true));
    }
  }
  std::string description = TextAt(*event, {"gen_ai", "tool", "description"});
  take(kExcerptFieldDescription, description, CleanString(description, kKeptHeadBytes, true));
  std::string output = TextAt(*event, {"command", "output"});
  take(kExcerptFieldOutput, output, CleanString(output, kKeptHeadBytes, true));

  std::vector<CutText> texts;
  for (size_t i = 0; i < wholes.size(); ++i) texts.push_back({fields[i], wholes[i], {}, heads[i]});
  auto found = excerptsOf(texts, true);
  if (!found) return;
  json::Value* content = ContentObject(event);
  content->Erase("excerpts");
  setExcerptFields(content, found->first, found->second);
}

Status DecodeWrittenEvent(std::string_view line, Event* out) {
  auto event = UnmarshalEvent(line);
  if (!event) {
    *out = Event{};
    return event.error();
  }
  *out = std::move(*event);
  out->written = true;
  return {};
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
