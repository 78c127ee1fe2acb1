// Antigravity's own hook rules: its tool hooks name the tool under
// "toolCall" and carry the result as "toolResult"; its prompt hook fires for
// every model invocation of a turn, and the turn's prompt may first appear
// in the session's transcript, read once at the first tool call.
#include "runtimes/antigravity/hook/antigravity_hook.h"

#include <filesystem>
#include <string>
#include <vector>

#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/state/state.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
using detail::First;
using detail::Obj;
using detail::Str;
using detail::StringMember;

// Antigravity's platform word.
std::string_view AntigravityPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kAntigravity);
}

std::string AntigravityToolName(const json::Value& payload) {
  return detail::TextAt(payload, {"toolCall", "name"});
}

json::Value AntigravityToolResponse(const json::Value& payload) {
  json::Value out = Obj();
  if (std::string err = StringMember(payload, "error"); !err.empty()) {
    out.Set("error", Str(err));
  }
  if (const json::Value* r = payload.Find("toolResult")) {
    out.Set("result", *r);
    if (r->is_object()) {
      for (const json::Member& m : r->members()) out.Set(m.key, m.value);
    }
  }
  if (out.size() > 0) return out;
  return json::Value();
}

// A prompt hook of a later model invocation of the turn.
bool AntigravitySkipsPrompt(const json::Value& payload) {
  const json::Value* n = payload.Find("invocationNum");
  if (n != nullptr && n->is_number()) {
    auto i = n->AsInt64();
    if (i && *i != 0) return true;
  }
  return false;
}

std::string AntigravityPromptText(const json::Value& payload) {
  return mo::AntigravityPrompt(StringMember(payload, "lastUserInput"));
}

// The prompt of an Antigravity session read from its transcript, once.
void EmitAntigravityTranscriptPrompt(const logging::Logger& logger, const json::Value& payload,
                                     std::string_view sid) {
  if (sid.empty()) return;
  state::SessionState st = state::NewSessionState(sid, AntigravityPlatform());
  if (st.HasPromptEmitted()) return;
  std::string path = First(payload, {"transcriptPath", "transcript_path"});
  if (path.empty() && logging::SafeSessionID(sid)) {
    const std::string home = logging::HomeDir();
    if (home.empty()) return;
    std::vector<fs::path> options;
    for (const char* app : {"antigravity-cli", "antigravity"}) {
      options.push_back(fs::path(home) / ".gemini" / app / "brain" / std::string(sid) /
                        ".system_generated" / "logs" / "transcript.jsonl");
    }
    path = options[0].string();
    for (const fs::path& o : options) {
      std::error_code ec;
      if (fs::is_regular_file(o, ec)) {
        path = o.string();
        break;
      }
    }
  }
  if (path.empty()) return;
  auto text = sys::ReadRegularFile(path, 64 << 20);
  if (!text) return;
  std::string prompt;
  size_t start = 0;
  while (start < text->size() && prompt.empty()) {
    size_t nl = text->find('\n', start);
    size_t end = nl == std::string::npos ? text->size() : nl;
    if (end - start > (1u << 20)) break;
    auto line = json::Parse(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (!line || !line->is_object()) continue;
    if (!mo::IsAntigravityUserInput(StringMember(*line, "source"), StringMember(*line, "type")))
      continue;
    const std::string content = StringMember(*line, "content");
    if (content.empty()) continue;
    prompt = mo::AntigravityPrompt(content);
    if (prompt.empty()) break;
  }
  if (prompt.empty()) return;
  json::Value fields = sessionFieldsForPlatform(payload, sid, AntigravityPlatform());
  setPromptFields(fields, prompt);
  emitPromptSubmitted(logger, payload, fields, prompt);
  if (Status s = st.SetPromptEmitted(); !s) {
    logger.Warn("Failed to persist prompt state", {{"error", Str(s.error().Message())}});
  }
}

}  // namespace

const HookRules& AntigravityRules() {
  static const HookRules rules = {
      .prompt_text = AntigravityPromptText,
      .tool_name = AntigravityToolName,
      .tool_response = AntigravityToolResponse,
      .response_error_fails_edit = true,
      .skips_prompt = AntigravitySkipsPrompt,
      .remembers_prompt = true,
      .before_pre_tool = EmitAntigravityTranscriptPrompt,
  };
  return rules;
}

}  // namespace wispen::hookhandler
