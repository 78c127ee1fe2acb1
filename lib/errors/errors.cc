#include "lib/errors/errors.h"

#include <fmt/format.h>

namespace wispen::errors {

struct Error::Node {
  std::string context;
  const Sentinel* identity = nullptr;
  std::vector<Error> causes;
  bool joined = false;
  std::optional<int> exit_status;
  int errno_value = 0;
};

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->context = std::move(message);
  node_ = std::move(node);
}

Error::Error(const Sentinel& identity) {
  auto node = std::make_shared<Node>();
  node->context = std::string(identity.text);
  node->identity = &identity;
  node_ = std::move(node);
}

Error Error::Wrapped(std::string context, Error cause) {
  auto node = std::make_shared<Node>();
  node->context = std::move(context);
  node->causes.push_back(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Joined(std::vector<Error> parts) {
  auto node = std::make_shared<Node>();
  node->causes = std::move(parts);
  node->joined = true;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithExit(int code) {
  auto node = std::make_shared<Node>();
  node->context = fmt::format("exit status {}", code);
  node->exit_status = code;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithExit(Error err, int code) {
  auto node = std::make_shared<Node>();
  node->causes.push_back(std::move(err));
  node->exit_status = code;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::FromErrno(int errno_value, std::string message, const Sentinel* identity) {
  auto node = std::make_shared<Node>();
  node->context = std::move(message);
  node->errno_value = errno_value;
  node->identity = identity;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

std::string Error::Message() const {
  if (node_->joined) {
    std::string out;
    for (size_t i = 0; i < node_->causes.size(); ++i) {
      if (i) out += '\n';
      out += node_->causes[i].Message();
    }
    return out;
  }
  if (node_->causes.empty()) return node_->context;
  std::string cause = node_->causes.front().Message();
  if (node_->context.empty()) return cause;
  return node_->context + ": " + cause;
}

const std::string& Error::Context() const { return node_->context; }
const Sentinel* Error::Identity() const { return node_->identity; }
const std::vector<Error>& Error::Causes() const { return node_->causes; }
int Error::Errno() const { return node_->errno_value; }
std::optional<int> Error::OwnExitStatus() const { return node_->exit_status; }

Error Join(std::vector<Error> parts) { return Error::Joined(std::move(parts)); }

bool Is(const Error& err, const Sentinel& identity) {
  if (err.Identity() == &identity) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, identity)) return true;
  }
  return false;
}

Error ExitStatus(int code) { return Error::WithExit(code); }

Error WithExitStatus(Error err, int code) { return Error::WithExit(std::move(err), code); }

std::optional<int> ExitStatusOf(const Error& err) {
  if (auto own = err.OwnExitStatus()) return own;
  for (const Error& cause : err.Causes()) {
    if (auto inner = ExitStatusOf(cause)) return inner;
  }
  return std::nullopt;
}

int ErrnoOf(const Error& err) {
  if (err.Errno() != 0) return err.Errno();
  for (const Error& cause : err.Causes()) {
    if (int e = ErrnoOf(cause)) return e;
  }
  return 0;
}

}  // namespace wispen::errors

fmt::format_context::iterator fmt::formatter<wispen::errors::Error>::format(
    const wispen::errors::Error& err, fmt::format_context& ctx) const {
  return fmt::formatter<std::string>::format(err.Message(), ctx);
}
