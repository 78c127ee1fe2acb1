// The Antigravity CLI's per-conversation generations database: which model
// produced each step (protocol-buffer blobs walked with lib/protowire), which
// read errors a later sweep should retry, one conversation read whole for the
// collector, and whether a fresh conversation still waits for the model data
// of a step.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtimes/antigravity/store/store.h"
#include "lib/errors/errors.h"

namespace wispen::antigravitysession {

// Blobs above this size are never loaded.
inline constexpr int64_t kMaxGenerationBytes = 4194304;
// How long after the transcript's last change a step may wait for its model.
inline constexpr int64_t kGenerationWaitMS = 300000;

struct Generation {
  std::string Model;
  std::string DisplayName;
};

// Step index (the blob's last step index plus 1) to its generation.
using Generations = std::map<int64_t, Generation>;

// Everything read for one conversation.
struct ConversationData {
  SessionRef Ref;
  std::vector<Step> Steps;
  int64_t Lines = 0;
  // Absent when the database was missing, unreadable or without the table.
  std::optional<antigravitysession::Generations> Generations;
};

// The map of the database at `path`. An empty path, a missing table or
// column give none and no error. Errors: "open Antigravity conversation
// database: ..." and "read Antigravity generations: ...". Any snapshot copy
// of the database is dropped on every way out.
Result<std::optional<Generations>> readGenerations(const std::string& path);

struct DecodedGeneration {
  int64_t key = 0;
  Generation gen;
};
// One blob; nullopt when it is not usable (malformed, no last step index of
// 0 or more, neither model nor display name).
std::optional<DecodedGeneration> decodeGeneration(std::string_view blob);

// A busy or locked database, or one whose snapshot never settled: a later
// sweep reads the conversation again.
bool generationsRetryable(const std::string& path, const Error& err);

// The transcript and generations of one conversation; `malformed` gets the
// transcript's malformed-line count also on failure. A retryable generations
// error fails the read; any other one leaves the conversation without models.
Result<ConversationData> readSession(const SessionRef& ref, int64_t& malformed);

// The line of the first planner response still waiting for its model data,
// or 0: nothing waits without a map or once the transcript is more than five
// minutes old.
int64_t awaitingGeneration(std::chrono::system_clock::time_point now,
                           const ConversationData& data);

}  // namespace wispen::antigravitysession
