// `feedback schema` and `feedback send`: the questions a report answers, and
// the review and sending of a report an agent drafted with the person,
// signed or anonymous, optionally linked to a shared trace of the session.
// Replaceable hooks let tests swap the environment block, the sign-in, the
// clock, the environment, the home directory, standard input, the terminal
// test and the HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "internal/account/account.h"
#include "internal/feedback/feedback.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewFeedbackCommand();

// Hooks (replaceable in tests).
feedback::Environment defaultFeedbackEnvironment();
extern std::function<feedback::Environment()> currentFeedbackEnvironment;
extern std::function<Result<account::Session>()> feedbackLoadSession;
extern std::function<std::chrono::system_clock::time_point()> feedbackNow;
extern std::function<std::optional<std::string>(std::string_view)> feedbackEnv;
extern std::function<std::string()> feedbackHome;
extern std::function<std::istream&()> feedbackInput;
extern std::function<bool()> feedbackStdinTerminal;
extern std::function<auth::HTTPClient()> feedbackHTTPClient;

// The report-id key kept in ~/.wispen/feedback/report-id.key, created (0600
// in a 0700 folder) on first use; a damaged key is refused, never replaced.
Result<std::string> feedbackReportIDKey(const std::string& home);
// The key file's content as a key: trimmed hex of at least 32 bytes.
Result<std::string> readFeedbackReportIDKey(const std::string& path);

}  // namespace wispen::cmd
