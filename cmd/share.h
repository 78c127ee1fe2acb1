// `share` and `share refresh`: the session to share (by id, file, the
// agent shell's environment, the live-session registry or recency), its plan
// and payload, the alignment with a trace the cloud already holds, and the
// upload with the secret pre-scan and the runtime-log record. Replaceable
// hooks let tests swap the clock, the sign-in loader, the terminal test, the
// confirmation input and the git remote lookup.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/handoff/session.h"
#include "internal/share/share.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/share.h"
#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewShareCommand();

// Hooks (replaceable in tests).
extern std::function<std::chrono::system_clock::time_point()> shareNow;
extern std::function<Result<account::Session>()> shareLoadSession;
extern std::function<bool()> shareStdinTerminal;
extern std::function<std::istream&()> shareAnswerInput;
// The trimmed origin URL of the git repository at `dir`, or "".
std::string defaultGitRemoteForDir(const std::string& dir);
extern std::function<std::string(const std::string&)> gitRemoteForDir;

// The session chosen to share.
struct shareSubject {
  handoff::Session session;
  bool fromLog = false;
  std::vector<morvellanobserve::Event> logEvents;
  std::string selectedBy;  // "session", "source_path", "env", "active", "recent"
  bool alternate = false;
};

struct sharePlan {
  shareSubject subject;
  std::vector<morvellanobserve::Event> events;
  share::shareForwarding fwd;
  std::string key;  // "" for plain ids
};

struct sharePayload {
  std::string external_id;
  morvellanobserve::ShareTraceV1 trace;
  std::vector<morvellanobserve::TraceEventV1> events;
};

inline constexpr errors::Sentinel ErrNothingToShare{"has nothing to share yet"};

// Flag checks of `share`; the runtime filter ("" for every runtime).
Status validateShareFlags(const cli::Command& c);
Result<std::string> shareHarness(const cli::Command& c);
Result<handoff::StoreDirs> shareStoreDirs(const cli::Command& c);
// The session sources of the store-directory overrides.
Result<handoff::SourceList> shareSources(const cli::Command& c);
Result<std::string> shareDirectory(const cli::Command& c);
Result<shareSubject> resolveShareSubject(const cli::Command& c, const std::string& harness,
                                         const std::string& session_id);
// `share --list`: the candidates in the directory, newest first.
Status runShareList(cli::Command& c, const std::string& harness);
Result<shareSubject> resolveShareLog(const cli::Command& c, const std::string& harness,
                                     const std::string& id);
// The session's events and the subject as finally used.
Result<std::pair<std::vector<morvellanobserve::Event>, shareSubject>> shareEvents(
    const cli::Command& c, const shareSubject& subject);
Result<sharePlan> prepareShare(const cli::Command& c, const shareSubject& subject);
Result<sharePayload> payload(const cli::Command& c, const sharePlan& plan);
// One secret scan over the payloads of several sessions, whose findings
// reach the cache for each session's own check; sessions that cannot be
// prepared are left to that check.
Status prescanShareSubjects(const cli::Command& c, const std::vector<shareSubject>& subjects,
                            share::shareScanCache* cache);
// The plan to upload and whether it changed; refuses a trace no copy and key
// reproduce.
Result<std::pair<sharePlan, bool>> alignShare(const cli::Command& c, const std::string& external_id,
                                              const morvellanobserve::ShareTraceStateV1* state,
                                              const sharePlan& plan);
// The text after the last "/" or ":" (trailing "/" removed first).
std::string lastURLSegment(std::string_view url);
// harness, session id, and whether the text is an external id.
struct shareExternalIDParts {
  std::string harness;
  std::string session_id;
  bool ok = false;
};
shareExternalIDParts parseShareExternalID(std::string_view text);

// ---- share auto ------------------------------------------------------------

// `share auto`, its `enable`, `disable` and `status`.
std::unique_ptr<cli::Command> NewShareAutoCommand();

struct shareAutoProject {
  std::string path;
  bool enabled = false;
  std::string visibility;
  bool overridden = false;  // on, but the switch for every session is "off"
};

// What applies to one directory, as `share auto` reports it.
struct shareAutoStatus {
  std::string settings_path;
  std::string directory;
  bool enabled = false;
  std::string visibility;
  std::string source;
  std::string project;
  std::string untrusted_marker;
  std::string overridden;
  bool user_enabled = false;
  std::string user_state;
  std::string user_visibility;
  std::vector<shareAutoProject> projects;
  bool cloud_connected = false;
  std::string cloud_privacy_mode;
  std::vector<std::string> warnings;
  bool global_off_cleared = false;
};

// The status of `dir` under `settings` (the connection from cloudConnection).
shareAutoStatus buildShareAutoStatus(const std::string& settings_path, const std::string& dir,
                                     const morvellanobserve::shareauto::Settings& settings);
// Asks before public auto-share; refuses without a terminal or in CI.
Status confirmPublicAutoShare(cli::Writer& err);
// The warning that the hooks read another settings file than `settings_path`,
// or "".
std::string shareAutoHookMismatch(const std::string& settings_path);
}  // namespace wispen::cmd
