#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

#include <utility>

#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/sanitize/sanitize_bound.h"

namespace wispen::morvellanobserve {

namespace {

constexpr int kLongCap = 4096;
constexpr int kShortCap = 2048;

void Cap(std::string& text, int cap, bool redact) { CleanStringInPlace(text, cap, redact); }

}  // namespace

std::string toolPath(std::string_view path, bool redact) {
  if (redact && path.find("://") != std::string_view::npos && IngestedContentTarget(path))
    return CleanString(path, kShortCap, true);
  return TruncateString(path, kShortCap);
}

Event SanitizeEventWith(Event event, int64_t maximum, bool redact, int64_t output_cap,
                        const Excerpter* excerpter) {
  SanitizeEventInPlace(event, maximum, redact, output_cap, excerpter);
  return event;
}

void SanitizeEventInPlace(Event& event, int64_t maximum, bool redact, int64_t output_cap,
                          const Excerpter* excerpter) {
  // 1. The full long texts, before anything is cut.
  ExcerptCut cut;
  if (excerpter != nullptr) cut = excerpter->Cut(event);
  Boxed<GenAIOutputInfo> original_output;
  if (output_cap > 0 && event.gen_ai && event.gen_ai->output)
    original_output = event.gen_ai->output;

  // 2. Long free texts.
  Cap(event.message, kLongCap, redact);
  if (event.tool) {
    Cap(event.tool->command, kLongCap, redact);
    Cap(event.tool->argument, kLongCap, redact);
    if (!event.tool->path.empty()) event.tool->path = toolPath(event.tool->path, redact);
  }
  if (event.command) {
    Cap(event.command->command, kLongCap, redact);
    Cap(event.command->output, kLongCap, redact);
  }
  if (event.file) Cap(event.file->diff, kLongCap, redact);
  if (event.approval) Cap(event.approval->reason, kLongCap, redact);
  if (event.policy) Cap(event.policy->reason, kLongCap, redact);
  if (event.prompt) Cap(event.prompt->text, kLongCap, redact);
  // Free texts that agents and services write: health reasons and error
  // kinds reach the log verbatim otherwise.
  if (event.health) Cap(event.health->reason, kLongCap, redact);
  if (event.error) Cap(event.error->type, kShortCap, redact);

  // 3. Structured sub-records.
  event.run = SanitizeRun(event.run, redact, kShortCap);
  event.vcs = SanitizeVCS(event.vcs, redact, kShortCap);
  Cap(event.model, kShortCap, redact);
  Cap(event.repository, kShortCap, redact);
  Cap(event.branch, kShortCap, redact);
  event.mcp = SanitizeMCP(event.mcp, redact, kShortCap);
  if (event.system_context)
    event.system_context = sanitizeSystemContext(*event.system_context, redact, kShortCap);
  if (event.gen_ai) SanitizeGenAIInPlace(*event.gen_ai, redact, kShortCap);
  if (original_output && event.gen_ai) {
    GenAIInfo only_output;
    only_output.output = original_output;
    auto cleaned = SanitizeGenAI(only_output, redact,
                                 static_cast<int>(std::min<int64_t>(output_cap, INT32_MAX)));
    event.gen_ai->output = cleaned->output;
  }

  // 4. Runtime-specific attributes.
  SanitizeMapInPlace(event.raw, redact, kShortCap);

  // 5. Excerpts that arrive with the event.
  if (event.content && !event.content->excerpts.empty())
    event.content = cleanExcerpts(*event.content, redact);

  // 6. New excerpts past the cut.
  if (excerpter != nullptr) excerpter->Excerpt(&event, redact, cut);
  // The kept redaction is only for the excerpter; it never leaves here.
  if (event.content) event.content->redaction.reset();

  // 7. Mark an event still too long; the line fitter does the cutting. The
  // bound spares the common event, which fits, a second encoding.
  if (maximum > 0 && !jsonSizeBound(event, maximum).second &&
      static_cast<int64_t>(MarshalEvent(event).size()) > maximum)
    event.truncated = true;
}

}  // namespace wispen::morvellanobserve
