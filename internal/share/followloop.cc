// The loop of `share --follow`: pass, upload what is new, wait, again.
#include <fmt/format.h>

#include "internal/share/follow.h"
#include "lib/cli/cli.h"

namespace wispen::share {

Status Follow(const context::Context& ctx, std::chrono::nanoseconds interval,
              std::string_view harness, std::string_view id, const FollowSteps& steps) {
  FollowShared last;
  std::string last_key;
  int64_t successes = 0;
  int read_failures = 0;
  std::string last_warning;
  int attempts_since_end = 0;
  std::optional<Error> last_upload_error;
  bool last_ended = false;
  std::optional<Error> stop_error;
  const std::string every = cli::FormatDuration(interval);
  while (true) {
    std::optional<Error> read_failure = steps.reread();
    const FollowPass pass = steps.pass();
    const bool pass_ok = !pass.error;
    // Before the first upload an empty session is waited for, not a failure.
    const bool nothing_yet = !pass_ok && successes == 0 && pass.nothing_yet;
    if (!pass_ok && !nothing_yet && !read_failure) read_failure = pass.error;
    if (successes > 0) {
      if (read_failure) {
        if (++read_failures >= 5) {
          stop_error = errors::Wrap(
              *read_failure,
              "stopped following: the session could not be read {} times in a row ({} holds {} "
              "events)",
              5, last.url, last.event_count);
          break;
        }
        if (read_failure->Message() != last_warning) {
          steps.warn(fmt::format("warning: could not read the session, retrying in {}: {}\n", every,
                                 read_failure->Message()));
          last_warning = read_failure->Message();
        }
      } else {
        read_failures = 0;
        last_warning.clear();
      }
    }
    last_ended = pass.ended;
    if (pass_ok && pass.key != last_key) {
      FollowShared shared;
      Status up = steps.upload(successes == 0, shared);
      if (up) {
        last = std::move(shared);
        if (Status st = steps.report(successes == 0, false, pass.ended); !st) return st;
        ++successes;
        last_key = pass.key;
        last_upload_error.reset();
      } else if (!ctx.Done()) {
        if (successes == 0 || errors::Is(up.error(), ErrShareSecrets)) return up.error();
        steps.warn(fmt::format("warning: upload failed, retrying in {}: {}\n", every,
                               up.error().Message()));
        last_upload_error = up.error();
      }
    } else if (successes == 0 && !pass_ok && !nothing_yet) {
      return *pass.error;
    }
    if (ctx.Done()) break;
    if (pass.ended) {
      if (!pass_ok || pass.key == last_key) break;
      if (++attempts_since_end > 3) {
        Error cause = last_upload_error ? *last_upload_error : errors::New("not uploaded");
        stop_error = errors::Wrap(cause,
                                  "the session ended, but its last events were not uploaded after "
                                  "{} attempts ({} holds {} events)",
                                  4, last.url, last.event_count);
        break;
      }
    }
    if (!steps.wait(ctx, interval, steps.watch())) break;
  }
  if (successes > 0) {
    if (stop_error) return *stop_error;
    return steps.report(false, true, last_ended);
  }
  if (ctx.Done()) return errors::New("stopped before the session had anything to share");
  return errors::Errorf("{} session {} has nothing to share", harness, id);
}

}  // namespace wispen::share
