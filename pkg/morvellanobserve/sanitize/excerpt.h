// The excerpter: takes the full long texts of an event (prompt, command
// output, tool description, tool result) before the sanitiser cuts them, and
// writes what it keeps of them past the cut into the event's content summary.
// One excerpter per plan path and scan budget, shared by the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/textscan/finder.h"
#include "pkg/morvellanobserve/textscan/plan.h"

namespace wispen::morvellanobserve {

// The four long fields excerpts may come from.
inline constexpr std::string_view kExcerptFieldPrompt = "prompt.text";
inline constexpr std::string_view kExcerptFieldOutput = "command.output";
inline constexpr std::string_view kExcerptFieldDescription = "gen_ai.tool.description";
inline constexpr std::string_view kExcerptFieldResult = "gen_ai.tool.call.result_text";

// Texts taken from an event before sanitising; empty when not taken.
struct ExcerptCut {
  std::string prompt;
  std::string description;
  std::string result;
  std::string output;
  bool precut = false;  // a writer already cut the texts: nothing to scan
  int64_t Size() const {
    return static_cast<int64_t>(prompt.size() + description.size() + result.size() + output.size());
  }
};

class Excerpter {
 public:
  Excerpter(std::string plan_path, int64_t budget);

  const std::string& PlanPath() const { return plan_path_; }
  int64_t Budget() const { return budget_; }

  // The texts over 4096 bytes of an unsanitised event; empty when the
  // content is withheld or already scanned.
  ExcerptCut Cut(const Event& event) const;
  // Writes the content summary of the sanitised event from `cut`; drops the
  // in-memory kept redaction.
  void Excerpt(Event* event, bool redact, const ExcerptCut& cut) const;
  // Loads or refreshes the plan now; the plan error, if any. The file is
  // read again only when its identity (path, modification time, size, mode)
  // changes, and each error is reported once per such change; a missing or
  // bad file leaves the built-in plan in use.
  Status Load() const;
  // The label of the plan in use (its short digest).
  std::string PlanLabel() const;
  // The excerpts past `head` of a full text (searched as it stands: it counts
  // as already redacted) and the scan record; nothing when the head is at
  // least as long as the text.
  std::optional<std::pair<std::vector<ContentExcerpt>, ExcerptScanInfo>> ExcerptsOf(
      std::string_view field, std::string_view head, std::string_view text) const;
  // Registers `report` for plan errors (called at once with the current one)
  // and returns the operation that unregisters it. Unregistering twice is
  // harmless, and an unregistered callback is never called again.
  std::function<void()> ReportPlanErrors(std::function<void(const Error&)> report);
  // As ReportPlanErrors without loading the plan now: `report` is called at
  // once only with an error a load already found, and otherwise by the next
  // load that finds one (the first excerpt scan or plan label).
  std::function<void()> WatchPlanErrors(std::function<void(const Error&)> report);

  // The same work over an event held as a decoded JSON object: carried
  // excerpts re-cleaned, then "content.excerpts" and "content.excerpt_scan"
  // added in place for its texts over 4096 bytes (always redacted). The
  // texts themselves are left whole; the caller sanitises the object next.
  void ExcerptEventMap(json::Value* event) const;
  // As ExcerptEventMap for a line a writer already produced: when one of its
  // texts was cut by a writer, the scan record is only the plan label.
  void ExcerptWrittenEventMap(json::Value* event) const;

 private:
  std::string plan_path_;
  int64_t budget_;
  struct Stamp {
    bool ok = false;
    std::string path;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint32_t mode = 0;
    bool operator==(const Stamp&) const = default;
  };
  mutable std::mutex mu_;
  mutable bool loaded_ = false;
  mutable Stamp stamp_;
  mutable textscan::Plan plan_;
  mutable std::shared_ptr<const textscan::Finder> finder_;
  std::shared_ptr<const textscan::Finder> CurrentFinder() const;
  struct CutText {
    std::string_view field;
    std::string_view whole;
    std::string_view redacted;
    std::string head;
  };
  std::optional<std::pair<std::vector<ContentExcerpt>, ExcerptScanInfo>> excerptsOf(
      const std::vector<CutText>& texts, bool redact) const;
  void excerptMap(json::Value* event, bool written) const;
  mutable std::optional<Error> plan_err_;
  // A registered callback; `active` is cleared when it is unregistered, so a
  // copy taken for a report in flight is not called after that.
  struct Reporter {
    std::function<void(const Error&)> fn;
    bool active = true;
  };
  mutable std::map<int64_t, std::shared_ptr<Reporter>> reports_;
  int64_t next_report_ = 0;
};

// Decodes one event line into `out` and marks it as written by a writer, so
// that texts a writer already cut are not scanned again. On a decoding error
// `out` is left empty and the error returned.
Status DecodeWrittenEvent(std::string_view line, Event* out);

// The process's excerpter for the pair, created at first use; never freed.
Excerpter* ExcerptsFor(const std::string& plan_path, int64_t budget);

// Re-cleans the excerpts a content summary carries: each text capped at 4096
// bytes (redacted with `redact`); excerpts of unknown fields, beyond 16 per
// field or beyond an 8192-byte escaped budget are dropped, and a dropped one
// marks the scan record incomplete.
ContentInfo cleanExcerpts(const ContentInfo& content, bool redact);

// The length of the text once JSON-escaped, quotes not counted.
int64_t EscapedLen(std::string_view text);

}  // namespace wispen::morvellanobserve
