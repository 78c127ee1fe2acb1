// Mapping of one whole Warp conversation (its listing row and decoded tasks)
// to normalised events with stable version-5 ids: the start, prompts and
// hand-over markers, replies, reasoning, compaction, tool calls and their
// outcomes, token usage per model and failed requests. Parts of a
// conversation Warp is still writing are held back until they are final.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/warp/store/store.h"

namespace wispen::warpsession {

struct MappedEvent {
  morvellanobserve::Event Event;
  std::string MessageID;  // empty for the session start
  std::string TaskID;     // likewise
};

// The conversation's events in order; `now` (the zero time point: the
// current time) decides whether it is settled (last modified two minutes or
// more before). Pure: the same conversation maps to the same ids. No message
// at all gives no events.
std::vector<MappedEvent> MapSession(TimePoint now, const Conversation& conversation);

// The version-5 UUID of `key` under 5e1b930a-7c42-4d8e-b16f-2ad40895c377.
std::string warpEventID(std::string_view key);

// The extension of the path's last element without its dot; "" for none.
std::string language(std::string_view path);

}  // namespace wispen::warpsession
