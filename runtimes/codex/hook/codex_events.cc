// Codex's own hook commands: the final assistant reply of a turn and the
// session's local context.
#include "runtimes/codex/hook/codex_hook.h"

#include <string>

#include "internal/hookhandler/event_table.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

// Codex's platform word.
constexpr auto CodexPlatform = PlatformOf<runtimes::catalog::Runtime::kCodexCli>;

Status runCodexAssistantResponse() {
  auto payload = ReadStdinJSON();
  const std::string_view p = CodexPlatform();
  if (payload && Run().platform == p) {
    const std::string sid = ResolveSessionID(*payload, p);
    logging::Logger logger = NewHookLogger("codex-assistant-response", p, sid);
    emitAssistantMessage(logger, *payload, sessionFieldsForPlatform(*payload, sid, p),
                         StringMember(*payload, "last_assistant_message"));
  }
  OutputJSON(EmptyReply());
  return {};
}

Status runCodexSessionContext() {
  auto payload = ReadStdinJSON();
  const std::string_view p = CodexPlatform();
  if (payload && Run().platform == p) {
    const std::string sid = ResolveSessionID(*payload, p);
    if (!sid.empty()) {
      logging::Logger logger = logging::NewSessionLogger("codex-session-context", p, sid);
      json::Value fields = sessionFieldsForPlatform(*payload, sid, p);
      ObjectAt(fields, "raw").Set("source", Str("codex_session_start_hook"));
      EmitHookEventWithFidelity(logger, "session.context", "session", "info",
                                "Codex session context observed", "observed", *payload,
                                std::move(fields));
    }
  }
  OutputJSON(EmptyReply());
  return {};
}

}  // namespace

std::optional<Status> RunCodexCommand(std::string_view command) {
  if (command == "codex-assistant-response") return runCodexAssistantResponse();
  if (command == "codex-session-context") return runCodexSessionContext();
  return std::nullopt;
}

}  // namespace wispen::hookhandler
