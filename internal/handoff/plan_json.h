// The JSON form of a resume plan, as `handoff resume --print --json` prints it
// and as a launch spec carries it. Include only where a plan is encoded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/handoff/plan.h"
#include "internal/handoff/session_json.h"
#include "lib/json/mapping.h"

namespace wispen::handoff {

struct PlanJSON {
  std::string mode;
  std::string reason;
  SessionJSON source;
  std::string target;
  std::string executable;
  std::vector<std::string> args;
  std::string dir;
  std::string brief_path;
  std::map<std::string, std::string> env;
};

constexpr auto JsonFields(json::Tag<PlanJSON>) {
  return json::List{json::Field{"mode", &PlanJSON::mode},
                    json::Field{"reason", &PlanJSON::reason, json::kOmitEmpty},
                    json::Field{"source", &PlanJSON::source},
                    json::Field{"target", &PlanJSON::target},
                    json::Field{"executable", &PlanJSON::executable},
                    json::Field{"args", &PlanJSON::args},
                    json::Field{"dir", &PlanJSON::dir},
                    json::Field{"brief_path", &PlanJSON::brief_path, json::kOmitEmpty},
                    json::Field{"env", &PlanJSON::env, json::kOmitEmpty}};
}

PlanJSON ToJSON(const Plan& plan);
// Back from the JSON form; a malformed `updated_at` fails.
Result<Plan> FromJSON(const PlanJSON& plan);

}  // namespace wispen::handoff
