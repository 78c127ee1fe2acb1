#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtimes/opencode/store/records.h"
#include "lib/json/value.h"

// Helpers the opencodesession sources share.
namespace wispen::opencodesession::detail {

inline bool Blank(std::string_view s) { return trimText(s).empty(); }

inline std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// The member key of an object, or none when v is not an object or the member
// is missing or null.
inline const json::Value* Member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const json::Value* m = v->Find(key);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

}  // namespace wispen::opencodesession::detail
