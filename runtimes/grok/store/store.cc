// Helpers shared by both Grok Build stores.
#include "runtimes/grok/store/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "runtimes/grok/store/store_detail.h"
#include "runtimes/grok/store/store_json.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace fs = std::filesystem;

namespace detail {

std::string UnderHome(std::string_view rest) {
  const std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) return fs::path(rest).string();
  return (fs::path(home) / rest).string();
}

bool IsFile(const std::string& path) {
  auto info = sessionfs::Stat(path);
  return info && !info->IsDir();
}

std::optional<std::string> pathUnescape(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace detail

int64_t parseMillis(std::string_view text) {
  auto t = sys::ParseRFC3339(sys::TrimSpace(text));
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::string DefaultSessionsDir() { return detail::UnderHome(".grok/sessions"); }

}  // namespace wispen::groksession
