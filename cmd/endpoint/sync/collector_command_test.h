// Test support for the collector commands' tests (`wispen endpoint NAME
// ...`), included by test sources only: a fixture that runs the command tree
// with its output captured and the runtime log's appends recorded instead of
// made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/sessionsync/sink.h"
#include "lib/cli/cli.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::cmd::testsupport {

// The error of a sync given a --rotate-bytes below the size every writer
// rotates the runtime log at.
inline constexpr std::string_view kRotateBytesTooSmall =
    "--rotate-bytes must be at least 10485760, the size every Wispen writer rotates the runtime "
    "log at";

class CollectorCommandTest : public testutil::TempHomeTest {
 protected:
  // Runs `wispen endpoint GROUP ARGS...` on a fresh command tree: standard
  // output into out_, standard error into err_ (both cleared first), the
  // action of each event a pass appends into written_ and the log path of
  // the last append into log_path_; nothing reaches a log.
  Status RunEndpoint(std::string_view group, std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", std::string(group)});
    testutil::Override append{
        sessionsync::AppendEvent,
        [&](const morvellanobserve::Event& e, const sessionsync::AppendOptions& o) -> Status {
          written_.push_back(e.event.action);
          log_path_ = o.path;
          return {};
        }};
    return root->Execute(args);
  }

  cli::StringWriter out_;
  cli::StringWriter err_;
  std::vector<std::string> written_;
  std::string log_path_;
};

}  // namespace wispen::cmd::testsupport
