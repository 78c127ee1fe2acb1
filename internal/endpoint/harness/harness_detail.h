// Private helpers of the harness registry, shared by its files and tests.
#pragma once

#include <string>
#include <string_view>

namespace wispen::endpoint::harness::detail {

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

// Reads a file for a status rule: the bytes, or the error.
}  // namespace wispen::endpoint::harness::detail
