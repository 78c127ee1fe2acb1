// Token-usage helpers shared by the usage report and the runtime-log
// readers. Depends only on the event library.
#pragma once

#include <string>
#include <string_view>

#include "pkg/morvellanobserve/event.h"

namespace wispen::tokens {

// Where a live capture happened: host, runtime and session.
struct LiveScope {
  std::string endpoint;  // host name, trimmed and lower-cased
  std::string harness;   // canonical runtime name; the desktop codex folds into the CLI
  std::string session;   // session id, trimmed and lower-cased; never empty
};

// The live scope of a host name, runtime name and session id; false when
// the session id is blank.
bool LiveScopeFor(std::string_view endpoint, std::string_view harness, std::string_view session,
                  LiveScope& out);

// For an event captured live ("hook", "otlp", "proxy", "plugin" or "gateway"
// after trimming and lower-casing its collection method) that has a session
// with a non-blank id and a timestamp that parses to a non-zero time: true,
// the key (scope endpoint, harness, session and the method joined by NUL)
// and the capture time. Otherwise false. Never fails.
struct LiveCapture {
  std::string key;
  morvellanobserve::Time at;
};
bool LiveCaptureKey(const morvellanobserve::Event& event, LiveCapture& out);

}  // namespace wispen::tokens
