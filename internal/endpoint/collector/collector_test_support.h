// Small builders shared by this folder's tests.
#pragma once

#include <string>
#include <utility>

#include "internal/runtimelog/config/config.h"

namespace wispen::endpoint::collector::testing {

inline runtimelog::config::HECDestination Hec(std::string endpoint, std::string token) {
  runtimelog::config::HECDestination h;
  h.endpoint = std::move(endpoint);
  h.token = std::move(token);
  return h;
}

}  // namespace wispen::endpoint::collector::testing
