// Cursor files of the session collectors: one JSON document per collector with
// a version and one map from a source key to that source's cursor, loaded
// once at the start of a pass and saved once at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"

namespace wispen::sessionsync {

// A cursor file whose version is above the one this program writes. Such a
// file is refused rather than treated as absent, so a downgrade never
// overwrites the cursors a newer program kept.
inline constexpr errors::Sentinel ErrNewerState{
    "the cursor file was written by a newer version of this program; upgrade it to continue"};

// A collector's user-mode cursor file `file`: .wispen/endpoint/state/FILE in
// the home ($HOME), or wispen/endpoint/state/FILE below the temporary folder
// when HOME is blank.
std::string UserStatePath(std::string_view file);
// A collector's system-mode cursor file `file`: FILE in the system base's
// state folder.
std::string SystemStatePath(std::string_view file);
// A collector's cursor file as the user gave it (`state`, kept when not
// blank) or, in system mode, FILE beside the runtime log (the configured log
// path, else the system log path) when that log has a folder; otherwise
// `user_default`.
std::string StatePathBesideLog(const std::string& state, bool user_mode, std::string_view file,
                               const std::string& user_default);

namespace detail {
// True when the path counts as "no file".
bool BlankPath(const std::string& path, bool trim);
// The file's bytes; a missing file gives nullopt and no error.
Result<std::optional<std::string>> ReadState(const std::string& path);
// Creates the parent folder (mode, 0 meaning 0755).
Status MakeStateDir(const std::string& path, uint32_t dir_mode);
// Replaces the file in one step, owner-only.
Status WriteState(const std::string& path, std::string_view bytes);
// As WriteState, the bytes made piece by piece by `produce` and written as
// they come, never held whole.
Status WriteStateStreamed(
    const std::string& path,
    const std::function<Status(const std::function<Status(std::string_view)>& put)>& produce);
// Runs `body` holding the exclusive lock on path + ".lock" (created 0600).
Status WithUpdateLock(const std::string& path, const std::function<Status()>& body);
Error NewerStateError(std::string_view name, const std::string& path, int64_t got, int64_t want);
}  // namespace detail

// The single descriptor through which a collector loads, saves and updates its
// cursor file. Constant-initialised (function pointers only), one per file
// kind. S is a JSON-mapped record (lib/json/mapping.h).
template <class S>
struct StateFile {
  // The collector's name, used in decode errors; empty leaves them bare.
  std::string_view name;
  // A fresh state: the collector's version and an empty map. Required.
  S (*new_state)() = nullptr;
  // Whether a decoded record may be used; false gives a fresh state.
  bool (*valid)(const S&) = nullptr;
  // Called on every save just before encoding (sets the version).
  void (*stamp)(S&) = nullptr;
  // True: a path that is empty after trimming white space means no file.
  bool blank_path = false;
  // Mode of directories a save or update creates; 0 means 0755.
  uint32_t dir_mode = 0;
  // The version this program writes and how to read a decoded record's; a
  // record with a higher version is refused with ErrNewerState. Absent for
  // files without a version.
  int64_t (*version_of)(const S&) = nullptr;
  int64_t version = 0;
  // For files that grow with history: writes the same bytes the ordinary
  // encoding would, piece by piece through `put`, so a save never holds the
  // whole text. Absent: the ordinary encoding.
  Status (*encode)(const S&, const std::function<Status(std::string_view)>& put) = nullptr;

  // Blank path or missing file: a fresh state. Read errors come back
  // unchanged; an undecodable file gives "read NAME collector state PATH: ..."
  // (the decoder's error alone with an empty name); a newer version is
  // refused; an older version or a missing map (not `valid`) is a fresh state.
  Result<S> Load(const std::string& path) const {
    if (detail::BlankPath(path, blank_path)) return new_state();
    auto bytes = detail::ReadState(path);
    if (!bytes) return bytes.error();
    if (!*bytes) return new_state();
    S state{};
    if (auto s = json::Unmarshal(**bytes, state); !s) {
      if (name.empty()) return s.error();
      return errors::Wrap(s.error(), "read {} collector state {}", name, path);
    }
    if (version_of != nullptr && version > 0 && version_of(state) > version) {
      return detail::NewerStateError(name, path, version_of(state), version);
    }
    if (valid != nullptr && !valid(state)) return new_state();
    return state;
  }

  // Blank path: nothing. Otherwise creates the folder, stamps the record,
  // encodes it indented by two spaces without a trailing newline (members in
  // declared order, map keys sorted) and replaces the file owner-only.
  // Errors come back without added context.
  Status Save(const std::string& path, S& state) const {
    if (detail::BlankPath(path, blank_path)) return {};
    if (auto s = detail::MakeStateDir(path, dir_mode); !s) return s;
    if (stamp != nullptr) stamp(state);
    if (encode != nullptr) {
      return detail::WriteStateStreamed(
          path, [&](const std::function<Status(std::string_view)>& put) {
            return encode(state, put);
          });
    }
    return detail::WriteState(path, json::Marshal(state, json::WriteOptions{.indent = true}));
  }

  // Read-modify-write under path + ".lock", waiting without limit for other
  // updaters. `change` returns true when it changed the record; only then is
  // it saved. Blank path: `change` runs on a fresh state that is discarded.
  Status Update(const std::string& path, const std::function<bool(S&)>& change) const {
    if (detail::BlankPath(path, blank_path)) {
      S fresh = new_state();
      (void)change(fresh);
      return {};
    }
    if (auto s = detail::MakeStateDir(path, dir_mode); !s) return s;
    return detail::WithUpdateLock(path, [&]() -> Status {
      auto state = Load(path);
      if (!state) return state.error();
      if (!change(*state)) return {};
      return Save(path, *state);
    });
  }
};

// The descriptor of a collector's version 1 cursor file: a record with an
// int64 `version` and an optional map at `Map`. A fresh state is version 1
// with an empty map; a decoded record of a newer version is refused with
// ErrNewerState (the file is left as it is); an older one or one without the
// map gives a fresh state; every save stamps version 1.
template <class S, auto Map>
constexpr StateFile<S> VersionOneStateFile(std::string_view name, bool blank_path = false) {
  return StateFile<S>{
      .name = name,
      .new_state =
          [] {
            S fresh{};
            fresh.version = 1;
            (fresh.*Map).emplace();
            return fresh;
          },
      .valid = [](const S& s) { return s.version == 1 && (s.*Map).has_value(); },
      .stamp = [](S& s) { s.version = 1; },
      .blank_path = blank_path,
      .version_of = [](const S& s) -> int64_t { return s.version; },
      .version = 1,
  };
}

}  // namespace wispen::sessionsync
