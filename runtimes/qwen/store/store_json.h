// The JSON field lists of the cursor file's records.
#pragma once

#include <tuple>

#include "lib/json/mapping.h"
#include "runtimes/qwen/store/store.h"

namespace wispen::qwensession {

constexpr auto JsonFields(json::Tag<Cursor>) {
  return std::tuple{json::Field{"last_line", &Cursor::last_line},
                    json::Field{"started", &Cursor::started},
                    json::Field{"mod_time_ms", &Cursor::mod_time_ms, json::kOmitEmpty},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<State>) {
  return std::tuple{json::Field{"version", &State::version}, json::Field{"files", &State::files}};
}

}  // namespace wispen::qwensession
