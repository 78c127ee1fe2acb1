#pragma once

#include <string>
#include <string_view>

#include "lib/cli/cli.h"
#include "lib/json/mapping.h"

// Output helpers the memory command files share.
namespace wispen::cmd::detail {

// One compact JSON value and a line feed.
template <class T>
Status printJSON(cli::Command& cmd, const T& value) {
  cmd.OutOrStdout().Write(json::Marshal(value) + "\n");
  return {};
}

inline std::string shown(const cli::Command& cmd, std::string_view text) {
  return cli::ShownText(cmd.OutOrStdout(), text);
}

}  // namespace wispen::cmd::detail
