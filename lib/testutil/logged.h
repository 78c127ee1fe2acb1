// Reading back what a test wrote into a runtime log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wispen::testutil {

// The `event.id` of each complete line of a runtime log, in file order; a
// missing log gives none, an unfinished last line is left out, and a line
// that is not an event record fails the test.
std::vector<std::string> LoggedEventIds(const std::filesystem::path& log);

}  // namespace wispen::testutil
