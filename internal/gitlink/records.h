// The records of commit linking that commands print and tests compare: a
// resolved commit, one commit-to-session link, a ranked candidate, the
// outcome of linking one commit, a linked commit of the listing and the
// outcome of a notes push. Plain types only; their JSON field lists are in
// records_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::gitlink {

// A point in time as commit linking keeps it: seconds and nanoseconds since
// 1970 in UTC and the offset east of UTC it is shown with. The default is the
// zero time 0001-01-01T00:00:00Z. In JSON it is RFC 3339 text with as many
// fraction digits as needed (none for whole seconds).
class Stamp {
 public:
  using json_text_type = std::string;
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Stamp() : Stamp(kZeroUnixSeconds, 0, 0) {}
  Stamp(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds = 0);
  static Stamp FromUnix(int64_t unix_seconds) { return Stamp(unix_seconds, 0, 0); }

  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_seconds_; }
  bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  // Nanoseconds since 1970 (saturating far outside the system clock's range).
  __int128 UnixNanos() const { return static_cast<__int128>(unix_seconds_) * 1000000000 + nanos_; }
  // The instant moved by `nanos` (the offset kept).
  Stamp Add(int64_t nanos) const;
  // The same instant shown in UTC.
  Stamp UTC() const { return Stamp(unix_seconds_, nanos_, 0); }

  // RFC 3339 text (also the JSON form).
  const std::string& Text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: read by the JSON writer
  bool empty() const { return false; }                 // never left out of JSON
  // Reads RFC 3339 text back; unreadable text gives the zero time.
  Stamp& operator=(std::string text);

  // Instants compare; the offset plays no part.
  friend bool operator==(const Stamp& a, const Stamp& b) { return a.UnixNanos() == b.UnixNanos(); }
  friend bool operator<(const Stamp& a, const Stamp& b) { return a.UnixNanos() < b.UnixNanos(); }
  friend bool operator>(const Stamp& a, const Stamp& b) { return b < a; }
  friend bool operator<=(const Stamp& a, const Stamp& b) { return !(b < a); }
  friend bool operator>=(const Stamp& a, const Stamp& b) { return !(a < b); }

 private:
  int64_t unix_seconds_;
  int32_t nanos_;
  int32_t offset_seconds_;
  std::string text_;
};

// One resolved commit.
struct Commit {
  std::string SHA;                   // full object name
  std::vector<std::string> Parents;  // full names in git's order; left out of JSON when empty
  Stamp CommitTime;                  // committer time, whole seconds, UTC
  std::string Subject;               // first line of the message
  Stamp ParentTime;  // committer time of the first parent; zero when none or unreadable
};

// One commit-to-session link. Two links with the same Key are the same link.
struct Link {
  std::string Harness;    // canonical harness id
  std::string SessionID;  // the harness's session id
  std::string URL;        // share address; left out of JSON when empty

  // Harness, "/", SessionID.
  std::string Key() const { return Harness + "/" + SessionID; }
  // Harness of one or more of [a-z0-9_]; SessionID of 1 to 256 printable
  // ASCII characters other than the blank ("/" allowed). URL plays no part.
  bool Valid() const;
  bool operator==(const Link&) const = default;
};

// A session that wrote at least one of the commit's files.
struct Candidate {
  gitlink::Link Link;              // URL always empty here
  std::vector<std::string> Files;  // the commit's files it wrote, byte order
  Stamp LastWriteAt;               // its latest write among them
  bool AlreadyLinked = false;      // the note already links it; left out when false
};

// The outcome of linking one commit.
struct Result {
  gitlink::Commit Commit;
  std::string RepoRoot;
  Stamp Since, Until;  // the window read
  int64_t ChangedFiles = 0;
  std::vector<Candidate> Candidates;  // rank order; null in JSON when empty
  std::vector<gitlink::Link> Added;   // links chosen for the note; null in JSON when empty
  bool NoteUpdated = false;
  bool DryRun = false;  // left out when false
};

// One commit that carries links.
struct LinkedCommit {
  std::string SHA;
  Stamp CommitTime;
  std::string Subject;
  std::vector<gitlink::Link> Links;
};

// The outcome of sharing the notes with one push target.
struct PushResult {
  std::string Remote;   // the target as the caller named it
  bool Merged = false;  // notes from the remote were merged into the local ref
  bool Pushed = false;  // the notes ref was pushed
};

}  // namespace wispen::gitlink
