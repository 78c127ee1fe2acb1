// What the inventory heartbeat writes: the content digest of one scan (the
// same for the same files found in any order or at any time) and the two raw
// records its events carry under "inventory". Light header: the inventory
// records and json::Value only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/endpoint/inventory/inventory.h"
#include "lib/json/value.h"

namespace wispen::endpoint::inventory {

// The counts of a heartbeat or snapshot record.
struct Counts {
  int64_t Configs = 0;     // configs whose file exists
  int64_t MCPServers = 0;  // every server
  int64_t Skills = 0;      // skills whose file exists
};
Counts CountsOf(const Result& result);

// "sha256:" and the SHA-256 of the compact JSON of {configs, mcp_servers,
// skills, user_scope}, each list the sorted SHA-256 hex digests of its
// entries' compact JSON: existing configs (a volatile one reduced to the
// fields that do not change with its contents or time), every server,
// existing skills. Covers neither generated_at nor the order of discovery.
// Never fails.
std::string SnapshotDigest(const Result& result);

// The byte limit the snapshot lists are cleaned with: the configured limit
// when positive, else 65,536; never below 2,048.
int64_t SnapshotContentLimit(int64_t configured);

// The heartbeat record: generated_at, runtimes (a list even when empty),
// trigger, snapshot_digest, previous_snapshot_digest, counts, user_scope,
// edition (only when not empty) and change_reason ("initial" without a
// previous digest, "unchanged" when equal, else "changed"). Keys in byte
// order.
json::Value HeartbeatRaw(const Result& result, const std::vector<std::string>& runtimes,
                         const std::string& trigger, const std::string& digest,
                         const std::string& previous, const std::string& edition);

// The snapshot record: the heartbeat's first seven keys and the lists
// configs (existing), mcp_servers (all) and skills (existing) in scan
// order, each cleaned with SnapshotContentLimit(content_limit) and marked as
// cleaned so that the event writer does not cut them again.
json::Value SnapshotRaw(int64_t content_limit, const Result& result,
                        const std::vector<std::string>& runtimes, const std::string& trigger,
                        const std::string& digest, const std::string& previous);

}  // namespace wispen::endpoint::inventory
