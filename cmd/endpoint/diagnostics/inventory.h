// `wispen endpoint inventory` (and `wispen inventory`): what the endpoint
// knows in one report (its configuration and log, the runtimes of the
// endpoint status, hook states, and the live scan of configuration files,
// MCP servers and skills), as text or one JSON line, narrowed to sections on
// request, and appended to the inventory event file with --write-event.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/endpoint/hooks/targets.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/views.h"
#include "internal/endpoint/lifecycle/status.h"
#include "internal/runtimelog/config/config.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The report; JSON members in this order.
struct inventoryResult {
  std::string GeneratedAt;
  endpoint::lifecycle::RuntimeLogSource RuntimeLog;
  std::string ConfigPath;
  std::string LogPath;
  // nullopt: written as null (a section view).
  std::optional<std::vector<endpoint::harness::Harness>> Harnesses;
  hookStatusMap Hooks;  // left out when empty
  // The status record's destinations as encoded there.
  std::string DestinationsJSON = "{}";
  bool LastEventObserved = false;
  // The configs, MCP servers and skills (each left out when empty) and the
  // user scope; its own time is not written.
  endpoint::inventory::Result Scan;
};
std::string EncodeInventoryResult(const inventoryResult& r);

// The section flags given.
using inventorySections = endpoint::inventory::Sections;

// JSON mode without --all: detected harnesses, and the scan's default view
// (endpoint::inventory::KeepExisting).
void filterInventoryDefaults(inventoryResult& r);
// JSON mode with section flags: harnesses null, the hook states only with
// --hooks, the scan's section view (endpoint::inventory::KeepSections).
void filterInventorySections(inventoryResult& r, const inventorySections& s);

// The text blocks of captured content and of a server definition.
std::string printInventoryContent(const endpoint::inventory::CapturedContent& content);
std::string printInventoryDefinition(const json::Value& definition);

// A heartbeat and a snapshot event of the filtered scan, trigger "manual",
// as a first snapshot; the heartbeat state file is not touched.
Status writeInventoryEvents(const runtimelog::config::Config& cfg,
                            const endpoint::inventory::Result& result);

Status runEndpointInventory(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
