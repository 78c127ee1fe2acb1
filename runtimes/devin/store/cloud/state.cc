// The per-organisation pull state: what each session's last processing saw
// and the dedup ids of every event already handed on.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtimes/devin/store/cloud/devincloud_json.h"
#include "internal/sessionsync/state_file.h"
#include "lib/json/writer.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::devincloud {

namespace {

State FreshState() {
  State s;
  s.sessions.emplace();
  return s;
}

bool HasSessions(const State& s) { return s.sessions.has_value(); }

// Appends `depth` levels of two-space indent after a line feed.
void stateNewLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void stateMember(std::string& out, int depth, std::string_view key, bool first) {
  if (!first) out += ',';
  stateNewLine(out, depth);
  json::AppendQuoted(out, key);
  out += ": ";
}

// One session's record as the ordinary indented encoding writes it at
// `depth`, handed to `put` every few thousand ids of its emitted set.
Status encodeSessionState(const SessionState& s, int depth, std::string& out,
                     const std::function<Status(std::string_view)>& put) {
  constexpr size_t kFlushBytes = 64 * 1024;
  out += '{';
  stateMember(out, depth + 1, "updated_at", true);
  out += std::to_string(s.updated_at);
  stateMember(out, depth + 1, "status", false);
  json::AppendQuoted(out, s.status);
  stateMember(out, depth + 1, "synced_at", false);
  out += std::to_string(s.synced_at);
  stateMember(out, depth + 1, "done", false);
  out += s.done ? "true" : "false";
  stateMember(out, depth + 1, "ended_emitted", false);
  out += s.ended_emitted ? "true" : "false";
  stateMember(out, depth + 1, "uploaded_at", false);
  out += std::to_string(s.uploaded_at);
  stateMember(out, depth + 1, "emitted", false);
  if (!s.emitted) {
    out += "null";
  } else if (s.emitted->empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [id, value] : *s.emitted) {
      stateMember(out, depth + 2, id, first);
      first = false;
      out += value ? "true" : "false";
      if (out.size() >= kFlushBytes) {
        if (auto st = put(out); !st) return st;
        out.clear();
      }
    }
    stateNewLine(out, depth + 1);
    out += '}';
  }
  stateNewLine(out, depth);
  out += '}';
  return {};
}

constexpr sessionsync::StateFile<State> kStateFile{
    .name = "",
    .new_state = FreshState,
    .valid = HasSessions,
    .encode = detail::encodeState,
};

// A single-pass reader of the state file as Save writes it: the sessions
// object, each session's members, and its emitted set decoded straight into
// the set, without building a tree of the whole document (a state of 10,000
// sessions holds a million ids). Anything it does not expect (another
// layout, a repeated key, a key in other letter case, a value of another
// type, a syntax error) makes it give up, and the caller decodes the text
// the ordinary way, which also gives the ordinary errors.
class stateReader {
 public:
  explicit stateReader(std::string_view text) : in_(text) {}

  bool Read(State& out) {
    if (!Expect('{')) return false;
    bool sessions_seen = false;
    if (!Members([&](std::string_view key, std::string_view) {
          if (key != "sessions") return SkipChecked(key, "sessions");
          if (sessions_seen || !Peek('{')) return false;
          sessions_seen = true;
          out.sessions.emplace();
          return Sessions(*out.sessions);
        })) {
      return false;
    }
    Space();
    return pos_ == in_.size();
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string key_;

  void Space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool Peek(char c) {
    Space();
    return pos_ < in_.size() && in_[pos_] == c;
  }
  bool Expect(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // The end of the string literal at pos_ (one past its closing quote), or 0.
  size_t LiteralEnd(bool& plain) const {
    plain = true;
    for (size_t i = pos_ + 1; i < in_.size(); ++i) {
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == '"') return i + 1;
      if (c == '\\') {
        plain = false;
        ++i;
      } else if (c < 0x20 || c >= 0x80) {
        plain = false;
      }
    }
    return 0;
  }
  // Reads one string literal into key_ and gives its source text.
  std::optional<std::string_view> String() {
    if (!Peek('"')) return std::nullopt;
    bool plain = false;
    const size_t end = LiteralEnd(plain);
    if (end == 0) return std::nullopt;
    const std::string_view literal = in_.substr(pos_, end - pos_);
    if (plain) {
      key_.assign(literal.substr(1, literal.size() - 2));
    } else {
      // Escapes and bytes outside ASCII are decoded the one way the rest of
      // the system does.
      auto v = json::Parse(literal);
      if (!v || !v->is_string()) return std::nullopt;
      key_ = v->text();
    }
    pos_ = end;
    return literal;
  }

  // The source text of the value at pos_, passed over without checking it
  // (the caller has it parsed).
  std::optional<std::string_view> RawValue() {
    Space();
    const size_t start = pos_;
    if (pos_ >= in_.size()) return std::nullopt;
    bool plain = false;
    if (in_[pos_] == '"') {
      const size_t end = LiteralEnd(plain);
      if (end == 0) return std::nullopt;
      pos_ = end;
    } else if (in_[pos_] == '{' || in_[pos_] == '[') {
      int depth = 0;
      do {
        const char c = in_[pos_];
        if (c == '"') {
          const size_t end = LiteralEnd(plain);
          if (end == 0) return std::nullopt;
          pos_ = end;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++pos_;
      } while (depth > 0 && pos_ < in_.size());
      if (depth != 0) return std::nullopt;
    } else {
      while (pos_ < in_.size() &&
             std::string_view(",}] \t\r\n").find(in_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
    }
    if (pos_ == start) return std::nullopt;
    return in_.substr(start, pos_ - start);
  }

  // An unknown member's value: passed over once it parses. A key that
  // differs from `field` only in letter case would be decoded into it, so
  // the reader gives up there.
  bool SkipChecked(std::string_view key, std::string_view field) {
    if (key.size() == field.size()) {
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        same = (key[i] | 0x20) == (field[i] | 0x20);
      }
      if (same) return false;
    }
    auto raw = RawValue();
    return raw && json::Parse(*raw);
  }

  // Calls `member` (decoded key, key literal) with pos_ at each member's
  // value, up to the object's closing brace; the opening one is read.
  template <class F>
  bool Members(F&& member) {
    if (Expect('}')) return true;
    while (true) {
      auto literal = String();
      if (!literal || !Expect(':')) return false;
      const std::string key = std::move(key_);
      if (!member(key, *literal)) return false;
      if (Expect(',')) continue;
      return Expect('}');
    }
  }

  bool Sessions(std::map<std::string, SessionState>& sessions) {
    ++pos_;  // the brace Peek saw
    return Members([&](std::string_view id, std::string_view) {
      if (!Peek('{')) return false;
      const size_t before = sessions.size();
      auto it = sessions.emplace_hint(sessions.end(), std::string(id), SessionState{});
      if (sessions.size() != before + 1) return false;  // a repeated session id
      return Session(it->second);
    });
  }

  // One session: the emitted set read into the set, every other member
  // decoded as a small record of its own.
  bool Session(SessionState& s) {
    ++pos_;
    std::string rest = "{";
    bool emitted_seen = false;
    if (!Members([&](std::string_view key, std::string_view literal) {
          if (key == "emitted") {
            if (emitted_seen || !Peek('{')) return false;
            emitted_seen = true;
            ++pos_;
            s.emitted.emplace();
            return Emitted(*s.emitted);
          }
          if (key.size() == 7) {
            bool same = true;
            for (size_t i = 0; i < 7 && same; ++i) same = (key[i] | 0x20) == "emitted"[i];
            if (same) return false;
          }
          auto raw = RawValue();
          if (!raw) return false;
          if (rest.size() > 1) rest += ',';
          rest.append(literal).append(":").append(*raw);
          return true;
        })) {
      return false;
    }
    rest += '}';
    return static_cast<bool>(json::Unmarshal(rest, s));
  }

  bool Emitted(std::map<std::string, bool>& set) {
    return Members([&](std::string_view id, std::string_view) {
      Space();
      bool value = false;
      if (in_.substr(pos_, 4) == "true") {
        value = true;
        pos_ += 4;
      } else if (in_.substr(pos_, 5) == "false") {
        pos_ += 5;
      } else {
        return false;
      }
      const size_t before = set.size();
      set.emplace_hint(set.end(), std::string(id), value);
      return set.size() == before + 1;  // else a repeated id
    });
  }
};

}  // namespace

SessionState& State::get(const std::string& session_id) {
  if (!sessions) sessions.emplace();
  SessionState& entry = (*sessions)[session_id];
  if (!entry.emitted) entry.emitted.emplace();
  return entry;
}

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

namespace detail {

// The state as json::Marshal with two-space indent writes it (members in
// declared order, map keys in byte order), streamed: a state of 10,000
// sessions holds a million ids, and its text is never built whole.
Status encodeState(const State& state, const std::function<Status(std::string_view)>& put) {
  std::string out = "{";
  stateMember(out, 1, "sessions", true);
  if (!state.sessions) {
    out += "null";
  } else if (state.sessions->empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [id, session] : *state.sessions) {
      stateMember(out, 2, id, first);
      first = false;
      if (auto st = encodeSessionState(session, 2, out, put); !st) return st;
    }
    stateNewLine(out, 1);
    out += '}';
  }
  stateNewLine(out, 0);
  out += '}';
  return put(out);
}

Status decodeState(std::string_view text, State& out) {
  out = State{};
  if (stateReader(text).Read(out)) return {};
  out = State{};
  return json::Unmarshal(text, out);
}

}  // namespace detail

Result<State> LoadState(const std::string& path) {
  if (sessionsync::detail::BlankPath(path, kStateFile.blank_path)) return FreshState();
  auto bytes = sessionsync::detail::ReadState(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return FreshState();
  State state;
  if (auto s = detail::decodeState(**bytes, state); !s) return s.error();
  if (!HasSessions(state)) return FreshState();
  return state;
}

std::string ResolveStatePath(std::string_view explicit_path, std::string_view org) {
  if (!sys::TrimSpace(explicit_path).empty()) return std::string(explicit_path);
  const std::string home = sys::GetenvOr("HOME");
  std::filesystem::path base;
  if (!sys::TrimSpace(home).empty()) {
    base = std::filesystem::path(home) / ".wispen";
  } else {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    base = (ec ? std::filesystem::path("/tmp") : tmp) / "wispen";
  }
  return (base / "cloud" / std::string(CloudHarness()) / std::string(org) / "state.json").string();
}

}  // namespace wispen::devincloud
