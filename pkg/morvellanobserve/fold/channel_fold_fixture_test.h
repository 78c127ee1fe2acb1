// What the channel fold's test files share: the fixture logs' events and
// the channels note a folded row carries. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::morvellanobserve::testsupport {

// The events of the fixture log `name` of testdata/channel_fold/.
inline std::vector<Event> FixtureEvents(const std::string& name) {
  std::string text =
      testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/fold/testdata") +
                              "/channel_fold/" + name);
  std::vector<Event> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto ev = UnmarshalEvent(line);
    EXPECT_TRUE(ev) << line;
    if (ev) out.push_back(std::move(*ev));
  }
  return out;
}

// The channels note of a folded row ("" when it has none).
inline std::string Note(const Event& e) {
  auto it = e.raw.find(std::string(kChannelsRawKey));
  return it == e.raw.end() ? "" : it->second.text();
}

}  // namespace wispen::morvellanobserve::testsupport
