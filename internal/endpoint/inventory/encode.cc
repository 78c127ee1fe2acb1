#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_json.h"

namespace wispen::endpoint::inventory {

std::string EncodeResult(const Result& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("generated_at");
  w.String(result.GeneratedAt);
  // Empty config and server lists are written as null, the skills always as
  // a list.
  w.Key("configs");
  if (result.Configs.empty()) {
    w.Null();
  } else {
    json::EncodeTo(w, result.Configs);
  }
  w.Key("mcp_servers");
  if (result.MCPServers.empty()) {
    w.Null();
  } else {
    json::EncodeTo(w, result.MCPServers);
  }
  w.Key("skills");
  json::EncodeTo(w, result.Skills);
  w.Key("user_scope");
  json::EncodeTo(w, result.UserScope);
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::endpoint::inventory
