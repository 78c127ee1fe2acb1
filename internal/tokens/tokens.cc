#include "internal/tokens/tokens.h"

#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/harness.h"

namespace wispen::tokens {

namespace {

std::string TrimLower(std::string_view s) { return unicode::ToLower(sys::TrimSpace(s)); }

}  // namespace

bool LiveScopeFor(std::string_view endpoint, std::string_view harness, std::string_view session,
                  LiveScope& out) {
  std::string id = TrimLower(session);
  if (id.empty()) return false;
  out.session = std::move(id);
  out.endpoint = TrimLower(endpoint);
  out.harness = morvellanobserve::NormalizeHarnessName(harness);
  if (out.harness == "codex_desktop") out.harness = "codex_cli";
  return true;
}

bool LiveCaptureKey(const morvellanobserve::Event& event, LiveCapture& out) {
  std::string method = TrimLower(event.harness.collection_method);
  if (method != "hook" && method != "otlp" && method != "proxy" && method != "plugin" && method != "gateway")
    return false;
  if (!event.session) return false;
  LiveScope scope;
  if (!LiveScopeFor(event.endpoint.hostname, event.harness.name, event.session->id, scope)) return false;
  auto t = morvellanobserve::ParseTimestamp(event.timestamp);
  if (!t || t->IsZero()) return false;
  out.key = scope.endpoint;
  out.key += '\0';
  out.key += scope.harness;
  out.key += '\0';
  out.key += scope.session;
  out.key += '\0';
  out.key += method;
  out.at = *t;
  return true;
}

}  // namespace wispen::tokens
