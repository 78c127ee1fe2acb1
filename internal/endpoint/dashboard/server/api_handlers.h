// The JSON routes of the dashboard and what they share: the route context
// fixed when the route table is built.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/dashboard/server/server.h"

namespace wispen::endpoint::dashboard {
class lensRegistry;
}

namespace wispen::endpoint::dashboard::server {

// Read-only for the life of the server.
struct RouteContext {
  lifecycle::RuntimeLogSource source;  // resolved once
  std::string effective_log_path;
  bool effective_user_mode = false;
  std::string requested_log_path;
  bool requested_user_mode = false;
  std::shared_ptr<const lensRegistry> lenses;
};

// The eighteen API routes in registration order, each answering GET only.
std::vector<std::pair<std::string, AnswerHandler>> APIRoutes(std::shared_ptr<const RouteContext> ctx);

}  // namespace wispen::endpoint::dashboard::server
