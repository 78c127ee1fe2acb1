#include "lib/testutil/logged.h"

#include <string_view>

#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::testutil {

std::vector<std::string> LoggedEventIds(const std::filesystem::path& log) {
  std::vector<std::string> ids;
  if (!std::filesystem::exists(log)) return ids;
  const std::string data = ReadFileOrDie(log);
  const std::string_view view(data);
  for (size_t at = 0, nl; (nl = view.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    auto line = json::Parse(view.substr(at, nl - at));
    const json::Value* event = line ? line->Find("event") : nullptr;
    const json::Value* id = event ? event->Find("id") : nullptr;
    if (!id || !id->is_string()) {
      ADD_FAILURE() << log << ": not an event record: " << view.substr(at, nl - at);
      continue;
    }
    ids.push_back(id->text());
  }
  return ids;
}

}  // namespace wispen::testutil
