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
#include "internal/account/share.h"
#include "internal/handoff/session.h"
#include "internal/share/share.h"
#include "internal/share/subject.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/share/share.h"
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
using shareSubject = share::Subject;

struct sharePlan {
  shareSubject subject;
  std::vector<morvellanobserve::Event> events;
  // Beside each event, the log line it is exactly the decoding of, or "";
  // empty when not known (the bundle then clones every event through its
  // encoding).
  std::vector<std::string> lines;
  share::shareForwarding fwd;
  std::string key;  // "" for plain ids
};

struct sharePayload {
  std::string external_id;
  morvellanobserve::ShareTraceV1 trace;
  std::vector<morvellanobserve::TraceEventV1> events;
};

// What one upload achieved.
struct shareResult {
  std::string TraceID;
  std::string ExternalID;
  std::string SharedURL;
  std::string Visibility;
  std::string Harness;
  int64_t EventCount = 0;
  int64_t Uploaded = 0;
  std::string SelectedBy;
  // Not encoded: the time through which events were shared, and the cloud's
  // creation time of a trace that existed.
  std::chrono::system_clock::time_point SharedThrough{};
  std::string sharedAt;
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
// The same plan for a subject the caller gives up: a logged session's events
// move into the plan instead of being copied, and neither the plan's subject
// nor `subject` holds them afterwards (the rest of `subject` stays); on an
// error they are back in `subject`.
Result<sharePlan> prepareOwnedShare(const cli::Command& c, shareSubject&& subject);
Result<sharePayload> payload(const cli::Command& c, const sharePlan& plan);
// The same payload with its events encoded into `encoded` (replacing what it
// held) rather than kept in the payload, whose events stay empty.
Result<sharePayload> encodedPayload(const cli::Command& c, const sharePlan& plan,
                                    share::shareEncodedEvents& encoded);
// The digest of what a payload's events alone are built from: the same,
// over only the events a share carries, so that the system's own records
// (such as the share's) leave it unchanged.
std::string sharePlanEventsDigest(const sharePlan& plan);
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

// The share client of the credential the flags, the environment or the
// stored sign-in give.
Result<account::ShareClient> newShareClient(const cli::Command& c);

// Appends the "session.shared" record of a share (a refresh when the trace
// existed) to the runtime log of --log-path.
Status recordShareEvent(const cli::Command& c, bool refreshed, const handoff::Session& s,
                        const shareResult& r);

// ---- upload -----------------------------------------------------------------

// A payload built from a plan just now, with the plan (holding the events)
// and the payload's events encoded.
struct shareBuiltPayload {
  sharePlan plan;
  sharePayload payload;
  share::shareEncodedEvents encoded;
  std::chrono::system_clock::time_point readAt{};  // when the plan's events were read
};

// One upload of a session after the plain `share`: what to share and how, and
// what it achieved.
struct shareUploadRequest {
  // In. A logged subject's events are released once planned (see `used`).
  shareSubject subject;
  std::string visibility;         // applied when set and not empty
  bool visibilitySet = false;     // given explicitly (an existing trace keeps its own otherwise)
  bool titleSet = false;          // --title given (an existing trace keeps its own otherwise)
  bool record = false;            // append the "session.shared" record
  std::optional<sharePlan> plan;  // prepared earlier, with the time it was read
  std::chrono::system_clock::time_point readAt{};
  share::shareScanCache* scanCache = nullptr;  // findings of an earlier pre-scan, if any
  // Built from the subject just now (a follow pass): used instead of
  // planning and building again, and `subject` is not read.
  std::optional<shareBuiltPayload> built;
  // Out.
  shareResult result;
  shareSubject used;  // the subject as shared (alignment may switch copies)
};

// Plans (unless a plan is given) and builds the payload, reads the cloud's
// trace, aligns with it (a prepared plan the cloud has overtaken only has its
// trace record written again), sends only the events after the cloud's last one,
// runs the secret check on what is sent, writes the trace, posts the events
// and, when asked, records the share. A failure of that record alone is a
// share-record error with the result filled; every other failure leaves the
// result empty.
Status shareUpload(const cli::Command& c, const context::Context& ctx,
                   const account::ShareClient& client, shareUploadRequest& req);

// The events of `events` from `from` on, as the client posts them; valid
// while `events` is unchanged.
account::ShareEncodedEventsView shareEncodedView(const share::shareEncodedEvents& events,
                                                 size_t from);

// Whether the plan's own events, as encoded under its key, include the
// cloud's last event, so that alignment would keep the plan as it is (and
// need not name every event again to find that out). False without a last
// event id, and for plain ids under Metadata-only forwarding with keyed
// hashes, which alignment refuses.
bool shareEncodedNameLast(const sharePlan& plan, const share::shareEncodedEvents& encoded,
                          std::string_view last_id);

// Whether the share ids of `events` (keyed digests under `key` when it is
// not empty) include `id`; an error when the key makes no digest.
Result<bool> shareNamesEvent(const std::vector<morvellanobserve::Event>& events,
                             std::string_view key, std::string_view id);

// Whether the cloud already holds events newer than the prepared share, so
// that uploading it would send nothing new: false without a state or a last
// event id, and (without error) whenever the session cannot be read again,
// comes back as another copy, or does not align; otherwise true exactly when
// the prepared events, named under the aligned key, lack the cloud's last
// event, in which case `prepared` takes the aligned key. Only the naming
// check's error is returned.
Result<bool> sharePreparedCovered(const cli::Command& c, const std::string& external_id,
                                  const morvellanobserve::ShareTraceStateV1* state,
                                  sharePlan& prepared);

// The share-record error: "shared, but the runtime log was not updated: "
// and the cause.
Error shareRecordError(Error cause);
// Whether `err` is a share-record error; its cause then comes from
// shareRecordCause.
bool isShareRecordError(const Error& err);
Error shareRecordCause(const Error& err);

// ---- follow -----------------------------------------------------------------

// A context cancelled on SIGINT or SIGTERM (share::SignalContext), and the
// function that stops listening. Replaceable.
using shareSignalStop = std::function<void()>;
extern std::function<std::pair<context::Context, shareSignalStop>(const context::Context&)>
    shareSignalContext;
// share::WaitForChange with inotify. Replaceable.
Status defaultShareFollowWait(const context::Context& ctx, std::chrono::nanoseconds d,
                              const std::vector<std::string>& watch);
extern std::function<Status(const context::Context&, std::chrono::nanoseconds,
                            const std::vector<std::string>&)>
    shareFollowWait;

// The follow state of a subject: a digest of the trace events an upload
// would carry now, and whether the session ended.
// An error leaves the key empty and still tells whether the session ended
// when that was known before the failure.
struct shareFollowStateResult {
  std::string key;
  bool ended = false;
  std::optional<Error> error;
};
shareFollowStateResult shareFollowState(const cli::Command& c, const shareSubject& subject);
// The same over a subject whose logged events are lent for the pass: they
// come back to `subject`, unless a payload was built and `built` is given,
// which then holds it with the plan and the events (for the upload that
// follows, see shareUploadRequest::built). A pass over inputs digested as
// the last pass's builds nothing and gives their key.
shareFollowStateResult shareFollowPass(const cli::Command& c, shareSubject& subject,
                                       std::optional<shareBuiltPayload>* built);
// `share --follow` after the subject, credential and confirmation were
// settled.
Status runShareFollow(cli::Command& c, const account::ShareClient& client,
                      const std::string& visibility, const shareSubject& subject);

// ---- share auto ------------------------------------------------------------

// `share auto`, its `enable`, `disable` and `status`.
std::unique_ptr<cli::Command> NewShareAutoCommand();

// Asks before public auto-share; refuses without a terminal or in CI.
Status confirmPublicAutoShare(cli::Writer& err);
}  // namespace wispen::cmd
