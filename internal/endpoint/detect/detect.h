// The detection layer: the one door from commands and agent features to the
// rule engine. Places the rule store in the endpoint base directory of the
// chosen mode, runs a whole scan (load, compile, read and order events,
// evaluate, order and sum results) and owns the texts about rules set aside.
// Prints only to a writer it is handed.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/eval.h"

namespace wispen::endpoint::detect {

namespace fs = std::filesystem;
namespace tr = morvellanobserve::threatrules;

// Identity of the error Scan returns when no rule is active.
inline constexpr errors::Sentinel ErrNoRules{"no rules to run"};

struct NoRulesError {
  std::vector<tr::SkippedRule> skipped;
  std::vector<tr::InvalidRule> invalid;
  std::string Message() const;
  Error ToError() const;
};

struct ScanResult {
  std::vector<tr::CompiledRule> rules;
  std::vector<tr::SkippedRule> skipped;
  std::vector<tr::InvalidRule> invalid;
  int64_t scanned = 0;
  std::vector<tr::Finding> findings;
  std::vector<tr::RuleFailures> failures;
  std::string plan_name;
  int64_t other_plan_events = 0;
  std::optional<Error> plan_err;
};

// The base directory of the mode joined with "rules".
fs::path StoreDir(bool user_mode);
Result<fs::path> EnsureStore(bool user_mode);
Result<morvellanobserve::rulestore::Active> LoadActiveSkipping(bool user_mode, std::string_view rules_dir);
// The store's catalog and predicates files, sorted by store name.
Result<std::vector<morvellanobserve::rulestore::Definitions>> ListDefinitions(bool user_mode);
// Whether the built-in baseline defines the rule id.
bool IsBaselineID(std::string_view id);

std::vector<std::string> SkippedStrings(const std::vector<tr::SkippedRule>& skipped);
std::vector<std::string> InvalidStrings(const std::vector<tr::InvalidRule>& invalid);
// "warning: skipped %s\n" per skipped file, then
// "warning: left out a rule that does not load: %s\n" per invalid one.
void WarnSkipped(cli::Writer& w, const std::vector<tr::SkippedRule>& skipped,
                 const std::vector<tr::InvalidRule>& invalid);
// Nothing for an empty list, else the count and how to fix the files.
std::optional<Error> InvalidRulesError(const std::vector<tr::InvalidRule>& invalid);
// Trimmed, exact lower-case words only: the rank and true; else 0 and false.
std::pair<int, bool> ParseSeverity(std::string_view text);

using EventSource = std::function<Result<std::vector<morvellanobserve::Event>>()>;

// Folds findings of one rule on records of one action that two capture
// channels recorded (the live hook's and the transcript sync's record of a
// tool call, say: the channel fold's rules) into one finding, the one on the
// richer record, whose event then notes the channels in raw "channels"
// ("hook + transcript"). A finding only one channel's record carries stays.
// Order of what remains is the order of the first findings. `at`, when
// given, runs beside `findings` (ScanOutput::at): it keeps the first
// finding's entry of each fold.
void FoldFindingChannels(std::vector<tr::Finding>& findings, std::vector<size_t>* at = nullptr);

// Loads and compiles the active rules, reads the events, orders them,
// evaluates, folds the findings of two channels (FoldFindingChannels) and
// orders them. Errors: "load rules: %w", the
// NoRulesError (identity ErrNoRules), "compile rule %q: %w", and the event
// source's error unchanged.
Result<ScanResult> Scan(bool user_mode, std::string_view rules_dir, const EventSource& events);

// Every event of a runtime log and its numbered archives (".5" down to ".1",
// then the live file), in file order, read by the dashboard reader's
// append-order walk; when `session` (trimmed, lower-cased) is not empty only
// events whose session id contains it. A blank line is passed over; a line
// that does not decode as an event, or does not fit the 4 MiB line cap with
// its newline, is reported through `warn` and skipped, so one broken line
// never costs the rest of the log. A missing file is skipped; a file that is
// not a regular one, a link and other read errors give "read telemetry %s: %w".
Result<std::vector<morvellanobserve::Event>> ReadScanEvents(
    const fs::path& log_path, std::string_view session,
    const std::function<void(const std::string&)>& warn);

// Hands every event that ReadScanEvents would return, in the same order,
// to `each` with the line it was decoded from, without collecting them.
Status StreamScanEvents(const fs::path& log_path, std::string_view session,
                        const std::function<void(const std::string&)>& warn,
                        const std::function<void(morvellanobserve::Event&&, std::string_view line)>& each);

// Scan over a runtime log (ReadScanEvents of `log_path` and `session`) with
// the same results as Scan. The log is read once, in chunks of whole lines
// decoded and judged by the rules on the threads the log reader's jobs
// setting gives (SetWalkJobs); each event is then held only as its ordering
// key, the place of its line and its session (a few dozen bytes), with the
// verdicts of the rules that matched or failed on it. After ordering, the
// correlation state is kept on the calling thread in scan order, and the
// lines of the events some rule matched or failed on are read back from the
// file they were found in (the descriptors opened for the first pass, so a
// rotation meanwhile changes nothing). Memory is the chunks in flight plus
// the keys, whatever the size of the log.
Result<ScanResult> ScanLog(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                           std::string_view session, const std::function<void(const std::string&)>& warn);
// ScanLog over the records of the sessions named (exact ids) alone: a
// finding depends only on its session's records, which keep the order and
// times they have in a whole scan, so each session's findings are those
// ScanLog with no filter finds for it; the events scanned are theirs. No
// sessions: no findings (the rules are still loaded and checked).
Result<ScanResult> ScanLogSessions(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                                   const std::set<std::string>& sessions);

// The findings of the active rules over a runtime log by session, kept
// between calls. A finding depends only on the events of its session (a
// single-event rule's on its event, a correlation's on its session's
// events in scan order, the fold of two channels' findings on one
// session's rows), so a call reads only what the log gained, follows a
// rotation by the files' identity, and evaluates again only the sessions
// whose events changed: the sessions of the lines read, and of the lines of
// an archive that rotated away. What is kept per event is the place of its
// line (16 bytes), per session its findings as text; the places of the
// sessions a call did not touch are set aside in an unlinked temporary file
// (kept in memory when none can be made) until a call needs them. Events
// without a session are evaluated as one more session, whose findings Read
// leaves out and Findings gives.
class SessionScan {
 public:
  SessionScan(bool user_mode, std::string rules_dir, fs::path log_path);
  ~SessionScan();
  SessionScan(const SessionScan&) = delete;
  SessionScan& operator=(const SessionScan&) = delete;
  // The severity of each finding by session id, as ScanLog over the same
  // files finds them after the fold of two channels (a session without
  // findings is absent; order within a session is not kept). The rules are
  // loaded again, and everything read again, when `rules_fingerprint` is
  // empty or another than the last call's. Errors are PrepareScan's (no
  // rules, a bad rule), the log reader's, and a failure to read set-aside
  // places back; after the last two, what was kept is dropped and the next
  // call reads everything again.
  Result<std::map<std::string, std::vector<std::string>>> Read(const std::string& rules_fingerprint);
  // What ScanLog over the same files, with no session filter, answers, as
  // the last Read left it: the findings in ScanLog's order, each with its
  // severity and as WriteFinding writes it, and the number of events
  // scanned. The views stay valid until the next Read. nullopt before a
  // Read that succeeded, when two rules share an id, or when a rule failed
  // on an event (the failures are told in a whole scan's order, which is
  // not kept): ScanLog then answers.
  struct Answer {
    int64_t scanned = 0;
    std::vector<std::pair<std::string_view, std::string_view>> findings;  // severity, JSON
    const std::vector<tr::SkippedRule>* skipped = nullptr;
    const std::vector<tr::InvalidRule>* invalid = nullptr;
  };
  std::optional<Answer> Findings() const;
  // Whether the last Read went on from what was kept.
  bool Resumed() const;
  // Keeps the scan's state (each session's line places and findings, the
  // times read, the files' marks) beside the log between runs, as
  // "<log name>.findings-view-<hash>.state", 0600: saved after a Read that
  // read anything (at most every 30 s while the log grows, on a thread of
  // its own) and when the scan goes. The first Read of a rule set loads
  // the state saved with that rule set (keyed by the rules as loaded and
  // the bytes of the files they come from) and reads only what the log
  // gained since; a state that does not fit (another version or rule set,
  // a file rotated away, shortened or changed before where it was read, a
  // broken or foreign file) is dropped and the log read again.
  void KeepStateBesideLog();
  // Whether the last loading of the rules found a saved state that fits.
  bool LoadedState() const;
  // Waits for a state being written.
  void WaitForSave();
  // Events whose line places are kept, in memory or set aside (counted
  // without reading them back).
  size_t KeptEvents() const;
  // Events the last Read evaluated: those of the sessions it touched, and
  // of the session of the live log's unfinished last line unless the call
  // before found the same line and nothing was read since.
  size_t EvaluatedEvents() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace wispen::endpoint::detect
