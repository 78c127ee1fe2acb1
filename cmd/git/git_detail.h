// What the git setup, status and hook files share.
#pragma once

#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::cmd::gitcmd {

// A record as a JSON value, through its marshalled text.
template <class T>
Result<json::Value> ToValue(const T& value) {
  return json::Parse(json::Marshal(value));
}

// WISPEN_GIT_HOOKS=0 turns the installed hooks into no-ops.
inline bool HooksOff() {
  return sys::Getenv("WISPEN_GIT_HOOKS") == std::optional<std::string>("0");
}

}  // namespace wispen::cmd::gitcmd
