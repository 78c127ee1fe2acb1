// The discovery of Antigravity CLI: its hooks.json (the project's when present)
// and whether Wispen's hooks there use the current schema.
#pragma once

#include <functional>
#include <string>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "lib/errors/errors.h"

namespace wispen::runtimes::antigravity::discover {

// What the inventory looks for of this runtime.
endpoint::harness::InventoryParts Inventory();

// The record of this runtime on this machine; never fails.
endpoint::harness::Harness Detect();

// Own hooks in an Antigravity hooks document: (current schema, legacy
// schema), or the error when it is not a JSON object, as the Antigravity
// installer reads them. Replaceable.
struct AntigravityHooks {
  bool current = false;
  bool legacy = false;
};
Result<AntigravityHooks> DefaultAntigravityConfigEndpointHooks(std::string_view content);
extern std::function<Result<AntigravityHooks>(std::string_view)> AntigravityConfigEndpointHooks;

}  // namespace wispen::runtimes::antigravity::discover
