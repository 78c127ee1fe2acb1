// Helpers of the detection package, shared by its files and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"

namespace wispen::endpoint::harness {

namespace detail {

// `rest` joined to `base` (just `rest` when base is empty, so paths built on
// an unknown home become relative).
std::string Join(const std::string& base, std::string_view rest);
// Made absolute against the working folder and cleaned; unchanged on failure.
std::string Absolute(const std::string& path);
// The variable's value trimmed of white space; empty when unset.
std::string Trimmed(const char* name);

// The host and port of an endpoint written as a URL or as host:port; the host
// lower-cased, brackets of an IPv6 literal removed.
struct HostPort {
  bool scheme = false;
  bool valid = true;
  std::string host;
  std::string port;
};
HostPort SplitEndpoint(std::string_view value);

// Reads a runtime's file for a status rule: the bytes, or the error (a
// missing file matches sys::ErrNotExist). Links are followed, as people link
// their dotfiles, but the file is opened without blocking and anything that
// is not a regular file (a FIFO, a device, a folder) is refused with
// sys::ErrNotRegular, so a planted FIFO cannot hang discovery; more than
// kMaxStatusFileBytes is refused with sys::ErrTooLarge.
inline constexpr uint64_t kMaxStatusFileBytes = 16 << 20;
Result<std::string> ReadStatusFile(const std::string& path);

}  // namespace detail
}  // namespace wispen::endpoint::harness
