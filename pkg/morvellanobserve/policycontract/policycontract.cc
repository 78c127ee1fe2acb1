#include "pkg/morvellanobserve/policycontract/policycontract.h"

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve::policycontract {

std::string EncodeRequest(const Request& request) {
  std::string event = json::Encode(request.event.is_object() ? request.event
                                                              : json::Value::Object());
  if (auto decoded = UnmarshalEvent(event)) event = MarshalEvent(*decoded);
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.String(request.version);
  w.Key("phase");
  w.String(request.phase);
  w.Key("platform");
  w.String(request.platform);
  w.Key("event");
  w.Raw(event);
  w.EndObject();
  return w.Take();
}

std::optional<Response> DecodeResponse(std::string_view text) {
  auto parsed = json::Parse(sys::TrimSpace(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Response r;
  struct Member {
    const char* key;
    std::string* out;
  };
  for (Member m : {Member{"decision", &r.decision}, Member{"reason", &r.reason},
                   Member{"rule_id", &r.rule_id}, Member{"severity", &r.severity},
                   Member{"mode", &r.mode}}) {
    const json::Value* v = parsed->Find(m.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *m.out = v->text();
  }
  return r;
}

bool Denied(const Response& response) {
  return sys::EqualFold(sys::TrimSpace(response.decision), "deny");
}

}  // namespace wispen::morvellanobserve::policycontract
