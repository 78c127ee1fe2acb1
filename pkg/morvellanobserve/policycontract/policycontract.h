// The records an outside policy provider is asked and answers with: the
// request (a contract version, the phase, the platform word and the event to
// judge) and the response (a decision with optional reason, rule id,
// severity and mode). Pure values and their JSON forms; no process handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace wispen::morvellanobserve::policycontract {

inline constexpr std::string_view kVersion = "1";

struct Request {
  std::string version = std::string(kVersion);
  std::string phase;     // "pre-tool" or "permission-request"
  std::string platform;  // the hook handler's platform word
  json::Value event;     // the normalised event, as its JSON object
};

struct Response {
  std::string decision;
  std::string reason;
  std::string rule_id;
  std::string severity;
  std::string mode;
};

// {"version","phase","platform","event"} as compact JSON. The event map is
// passed through the event record (so the provider sees the normalised
// form) when it decodes as one; otherwise it goes as given.
std::string EncodeRequest(const Request& request);

// Decodes a provider's (trimmed) output; nullopt when it is not a JSON
// object or a member has the wrong type.
std::optional<Response> DecodeResponse(std::string_view text);

// True when the response refuses the call: its decision, trimmed, is
// "deny" in any letter case. Anything else allows.
bool Denied(const Response& response);

}  // namespace wispen::morvellanobserve::policycontract
