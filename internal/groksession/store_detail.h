// Private helpers of the Grok Build stores, shared by their files and tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/sessionfs/sessionfs.h"
#include "lib/errors/errors.h"
#include "lib/json/mapping.h"

namespace wispen::groksession::detail {

// `rest` under the home, or relative when the home is blank.
std::string UnderHome(std::string_view rest);
// The path can be examined and is not a folder.
bool IsFile(const std::string& path);

// A whole JSON file decoded into a record: read errors (a missing file
// included) unchanged, a decoding failure as "parse PATH: ...".
template <class T>
Result<T> readJSONFile(const std::string& path) {
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return bytes.error();
  T out{};
  if (auto s = json::Unmarshal(*bytes, out); !s) return errors::Wrap(s.error(), "parse {}", path);
  return out;
}

}  // namespace wispen::groksession::detail
