// The JSON fields of a saved read mark, for the states that keep one.
#pragma once

#include "internal/endpoint/dashboard/logread/saved_mark.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::dashboard::logread {

constexpr auto JsonFields(json::Tag<SavedMarkFile>) {
  using F = SavedMarkFile;
  return json::List{json::Field{"archive", &F::archive},
                    json::Field{"dev", &F::dev},
                    json::Field{"ino", &F::ino},
                    json::Field{"size", &F::size},
                    json::Field{"lines", &F::lines, json::kOmitEmpty},
                    json::Field{"mtime_sec", &F::mtime_sec, json::kOmitEmpty},
                    json::Field{"mtime_nsec", &F::mtime_nsec, json::kOmitEmpty},
                    json::Field{"last_block_sha256", &F::last_block_sha256}};
}

}  // namespace wispen::endpoint::dashboard::logread
