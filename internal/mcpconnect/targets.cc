#include "internal/mcpconnect/targets.h"

#include <algorithm>

#include "internal/mcpconnect/target/mcp_row.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

#ifndef WISPEN_CLOUD_MCP_URL
#define WISPEN_CLOUD_MCP_URL "https://mcp.wispen.dev/mcp"
#endif

namespace wispen::mcpconnect {

namespace {

// The targets in table order (each descriptor's mcp_target_order): the
// automatic targets, then the manual ones.
std::vector<Target> buildTargets() {
  namespace catalog = runtimes::catalog;
  std::vector<catalog::Runtime> order;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    if (McpRowOf(r) != nullptr) order.push_back(r);
  }
  std::ranges::stable_sort(
      order, {}, [](catalog::Runtime r) { return catalog::Describe(r).mcp_target_order; });
  std::vector<Target> t;
  t.reserve(order.size());
  for (catalog::Runtime r : order) t.push_back(McpRowOf(r)->target());
  return t;
}

}  // namespace

const std::vector<Target>& Targets() {
  static const std::vector<Target> table = buildTargets();
  return table;
}

std::string NormalizeKey(std::string_view name) {
  std::string out(sys::TrimSpace(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

const Target* Lookup(std::string_view name) {
  auto r = runtimes::catalog::Find(name);
  if (!r) return nullptr;
  for (const auto& t : Targets()) {
    if (t.runtime == *r) return &t;
  }
  return nullptr;
}

std::string CloudMCPAddress() { return WISPEN_CLOUD_MCP_URL; }

}  // namespace wispen::mcpconnect
