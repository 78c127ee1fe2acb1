#pragma once

#include <string>
#include <string_view>

#include "runtimes/cline/store/records.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

// Helpers the clinesession sources share.
namespace wispen::clinesession::detail {

inline bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

inline const json::Value* Member(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  return obj->Find(key);
}

inline std::string Str(const json::Value* obj, std::string_view key) {
  return stringValue(Member(obj, key));
}

}  // namespace wispen::clinesession::detail
