// The Hermes Agent collector: homes, profiles and cursor files. Finds the
// Hermes home (HERMES_HOME or ~/.hermes) and its active profile, the default
// state database, the comparable form of a home, and the collector's cursor
// files (one per home) with the shared session-homes file that decides which
// home keeps a session's plain event ids. Depends on the session sync
// framework and the confined file access; never writes a Hermes file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"

namespace wispen::hermessession {

// One session's progress in a cursor file.
struct Cursor {
  int64_t last_message_id = 0;  // the largest message id whose events were all recorded
  bool started = false;         // "session.started" was recorded
  int64_t ended_at_ms = 0;      // the end time already recorded
  int64_t input_tokens = 0;     // session totals already reported
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  double cost_usd = 0;
  // Calls still waiting for their result: call id -> {"id", "name", "arguments"}.
  std::map<std::string, json::Value> pending_calls;
  // This home's event ids for the session are keyed by the canonical home.
  bool keyed_by_home = false;
};
constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{
      json::Field{"last_message_id", &Cursor::last_message_id},
      json::Field{"started", &Cursor::started},
      json::Field{"ended_at_ms", &Cursor::ended_at_ms, json::kOmitEmpty},
      json::Field{"input_tokens", &Cursor::input_tokens, json::kOmitEmpty},
      json::Field{"output_tokens", &Cursor::output_tokens, json::kOmitEmpty},
      json::Field{"cache_read_tokens", &Cursor::cache_read_tokens, json::kOmitEmpty},
      json::Field{"cache_write_tokens", &Cursor::cache_write_tokens, json::kOmitEmpty},
      json::Field{"reasoning_tokens", &Cursor::reasoning_tokens, json::kOmitEmpty},
      json::Field{"cost_usd", &Cursor::cost_usd, json::kOmitEmpty},
      json::Field{"pending_calls", &Cursor::pending_calls, json::kOmitEmpty},
      json::Field{"keyed_by_home", &Cursor::keyed_by_home, json::kOmitEmpty}};
}

// The content of a cursor file: version 1 and one cursor per session id.
struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sessions;
};
constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version},
                    json::Field{"sessions", &State::sessions}};
}

// The session-homes file: session id -> the canonical home that keeps the
// session's plain (unkeyed) event ids.
struct SessionHomes {
  int64_t version = 0;
  std::optional<std::map<std::string, std::string>> sessions;
};
constexpr auto JsonFields(json::Tag<SessionHomes>) {
  return json::List{json::Field{"version", &SessionHomes::version},
                    json::Field{"sessions", &SessionHomes::sessions}};
}

// The resolved HERMES_HOME: trimmed, $NAME and ${NAME} references to set
// variables replaced, a leading tilde expanded against `user_home` (else the
// HOME directory) and made absolute. "" when unset or blank. Fails with
// "resolve HERMES_HOME \"V\": ..." when it cannot be made absolute.
Result<std::string> HomeOverride(const std::string& user_home);

// The Hermes home and the home of its active profile (the same directory
// without one). `error` is set for an invalid HERMES_HOME or when there is no
// home at all (both paths empty then), and for an invalid or missing active
// profile (the home is still given, the profile home is empty).
struct ResolvedHome {
  std::string home;
  std::string profile_home;
  std::optional<Error> error;
};
ResolvedHome resolveHome(const std::string& user_home);

// The state database read when none is given: state.db in the active
// profile's home, else in the home itself when only the profile failed, else
// in hermes/ under the temporary directory.
std::string DefaultDBPath();

// The last element of a profile directory (one whose parent is named
// "profiles"), else "default".
std::string Profile(const std::string& home);

// The comparable form of a home: absolute, links resolved as far as the path
// exists. Names keep their case (this platform's file systems tell case).
std::string canonicalHome(const std::string& path);
bool SameHome(const std::string& a, const std::string& b);

// PREFIX.json for the native root (~/.hermes); PREFIX-PROFILE-HEX12.json for
// any other home, HEX12 the first six bytes of the SHA-256 of its canonical
// form. Prefixes: "hermes" (user mode), "hermes-state" (system mode).
std::string StateFileName(const std::string& prefix, const std::string& home);

// ~/.wispen/endpoint/state/StateFileName("hermes", home); under
// TMP/wispen when the home directory is unknown.
std::string DefaultStatePath(const std::string& home);

// The cursor file: empty path or missing file give a fresh state (version 1,
// no sessions); undecodable JSON gives "read Hermes collector state PATH:
// ..."; another version or no sessions map gives a fresh state.
Result<State> LoadState(const std::string& path);
// Writes version 1, indented, owner-only, through a temporary file; an empty
// path writes nothing.
Status SaveState(const std::string& path, State& state);
// LoadState of `path`; when it holds no session and `legacy` is neither
// empty nor `path`, the legacy file's state instead (never changed here).
Result<State> LoadStateSeeded(const std::string& path, const std::string& legacy);

// hermes-session-homes.json beside the cursor file; "" for an empty path.
std::string SessionHomesPath(const std::string& state_path);

// Pins each fresh session to this home unless another home whose database
// still exists holds the pin (then the session's cursor is keyed by home),
// and pins sessions with progress that were never pinned. Changes the
// cursors in `state` and the session-homes file (under its lock). Nothing
// happens for an empty path or no sessions.
Status assignEventIDHomes(const std::string& homes_path, const std::string& canonical_home,
                          const std::vector<std::string>& session_ids, State& state);

// The database the commands and the sweep read: a non-blank `db` made
// absolute (as given when that fails), else DefaultDBPath().
std::string ResolveDBPath(const std::string& db);
// System mode: the folder of the system runtime log; "" in user mode or when
// that folder is empty or ".".
std::string SystemStateDir(bool user_mode);
// The cursor file: a non-blank `state` as given; else per home of the
// database (`db` as ResolveDBPath reads it): the user-mode default, or in
// system mode StateFileName("hermes-state", home) in SystemStateDir (the
// system base's state folder when that is empty, never the working folder).
std::string ResolveStatePath(const std::string& state, const std::string& db, bool user_mode);
// The cursor file used before profiles were told apart, to seed from: only
// without `state` and for the default database's home; hermes.json (user) or
// hermes-state.json (system) beside the cursor file, "" when that is the
// cursor file itself.
std::string LegacyStatePath(const std::string& state, const std::string& db, bool user_mode);

namespace detail {
// ~/.hermes for a non-empty user home, else "".
std::string nativeRoot(const std::string& user_home);
// Lexical cleaning of a slash path ("" gives ".").
std::string Clean(const std::string& path);
// Absolute and clean against the working directory.
Result<std::string> Abs(const std::string& path);
// The path with links resolved on its longest existing leading part.
std::string resolveExisting(const std::string& path);
// Whether `path` lies in `root` (the root itself included).
bool pathWithin(const std::string& path, const std::string& root);
// The parent folder is named exactly "profiles".
bool IsProfileDir(const std::string& path);
// 1-64 of a-z 0-9 _ - starting with a letter or digit, and not reserved.
bool ValidProfileName(const std::string& name);
// $NAME and ${NAME} replaced by the values of set variables.
std::string ExpandEnv(const std::string& text);
// The root's active profile name, or "" for none.
std::string activeProfile(const std::string& root);
Result<std::string> profileDir(const std::string& root, const std::string& name);
// state.db of the home does not exist.
bool homeStoreGone(const std::string& home);
}  // namespace detail

}  // namespace wispen::hermessession
