// Errors as values: one `Error` type carrying a message, an optional wrapped
// cause, an optional identity (a `Sentinel`) and an optional exit status, and
// `Result<T>`, an expected value or an `Error`. Depends on nothing but fmt's
// core header.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wispen::errors {

// A fixed error value that callers test for by identity (`errors::Is`), through
// any amount of wrapping. Declare as `inline constexpr Sentinel ErrX{"text"};`.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);
  // The sentinel itself as an error; its message is the sentinel's text.
  Error(const Sentinel& identity);  // NOLINT: implicit on purpose

  // The full text: each layer's context, ": ", then its cause's text.
  std::string Message() const;
  // This layer's own text without the cause.
  const std::string& Context() const;
  // The identity of this layer, or null.
  const Sentinel* Identity() const;
  // The directly wrapped causes (one for Wrap, several for Join).
  const std::vector<Error>& Causes() const;
  // The operating-system error number of this layer, or 0.
  int Errno() const;

  // Builders used by the free functions below.
  static Error Wrapped(std::string context, Error cause);
  static Error Joined(std::vector<Error> parts);
  static Error WithExit(int code);
  static Error WithExit(Error err, int code);
  static Error FromErrno(int errno_value, std::string message, const Sentinel* identity);

  std::optional<int> OwnExitStatus() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value of T or an Error. `[[nodiscard]]` so that a dropped error warns.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error failure)  // NOLINT: implicit on purpose
      : std::expected<T, Error>(std::unexpect, std::move(failure)) {}
  Result(const Sentinel& failure)  // NOLINT: implicit on purpose
      : std::expected<T, Error>(std::unexpect, Error(failure)) {}
};

// `Result<void>` for operations that only succeed or fail.
using Status = Result<void>;

// A plain error from a format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline Error New(std::string message) { return Error(std::move(message)); }

// Adds lower-case context to a cause; renders "context: cause".
template <class... Args>
Error Wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapped(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// Several independent failures reported together; the message is each part's
// message on its own line. An empty list gives an empty-message error.
Error Join(std::vector<Error> parts);

// True when `err` or any error it wraps or joins has the given identity.
bool Is(const Error& err, const Sentinel& identity);

// An error that makes the process end with `code`; its text is "exit status N".
Error ExitStatus(int code);

// `err` with the same text, identity and causes, making the process end
// with `code` instead of the status its chain carries.
Error WithExitStatus(Error err, int code);

// The exit status carried anywhere in the chain, or nullopt.
std::optional<int> ExitStatusOf(const Error& err);

// The first operating-system error number found in the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace wispen::errors

namespace wispen {
using errors::Error;
using errors::Result;
using errors::Status;
}  // namespace wispen

// Formats as the message, taking the format options of a string. `format` is
// defined in errors.cc: the string formatter's code lives in fmt/format.h,
// which this header leaves to the files that need it.
template <>
struct fmt::formatter<wispen::errors::Error> : fmt::formatter<std::string> {
  fmt::format_context::iterator format(const wispen::errors::Error& err,
                                       fmt::format_context& ctx) const;
};
