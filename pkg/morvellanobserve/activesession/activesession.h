// The active-session registry that the hook handler keeps: which sessions run
// in which working directories, share requests, and the transcript files of
// recent sessions. This side only reads it. Depends on lib/ layers and the
// event library's timestamps; knows nothing of collectors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::activesession {

inline constexpr std::string_view kSchemaVersion = "wispen.active_sessions.v1";

using TimePoint = std::chrono::system_clock::time_point;

// A session the live hooks have seen.
struct Entry {
  std::string harness;
  std::string session_id;
  std::string working_directory;
  TimePoint last_seen{};
};

// A share request the live hooks recorded.
struct Requested {
  std::string harness;
  std::string session_id;
  TimePoint at{};
};

// A transcript file the live hooks have seen.
struct Transcript {
  std::string harness;
  std::string path;
  TimePoint last_seen{};
};

// The whole registry document.
struct Document {
  std::string schema_version{kSchemaVersion};
  std::vector<Entry> sessions;
  std::vector<Requested> share_requested;
  std::vector<Transcript> transcripts;
};

// Decodes registry bytes. Empty bytes give the empty document; undecodable
// bytes (bad JSON, a member of the wrong type, a time that is not RFC 3339)
// fail. The schema version read is replaced by kSchemaVersion: a registry of
// any schema value reads the same way.
Result<Document> DecodeDocument(std::string_view bytes);

// WISPEN_ACTIVE_SESSIONS_FILE when it is not blank, else
// ~/.wispen/endpoint/active-sessions.json; empty when no home is known.
std::string DefaultPath();

// The registry's sessions, newest `last_seen` first (stable). An empty path,
// a missing or empty file and an undecodable file read as an empty registry;
// only other read errors (a directory, no permission) are returned.
Result<std::vector<Entry>> Read(const std::string& path);

// The transcripts of `harness` (compared byte for byte) with an absolute path
// and seen at most 14 days before `now` (entries seen after `now` are kept),
// newest first (stable), at most 64. Undecodable bytes give none.
std::vector<Transcript> Transcripts(std::string_view bytes, std::string_view harness,
                                    TimePoint now);

// The writers below share one locked update of the registry at `path`
// (DefaultPath when empty): the folder is created 0700, "<path>.lock" (0600)
// is held exclusively, the document read (missing, empty or undecodable
// reads as empty), changed, pruned (sessions older than 14 days or beyond the
// newest 256, share marks older than 56 days or beyond the newest 1024,
// transcripts older than 14 days or beyond the newest 64) and, only when
// something changed, written atomically (two-space indent, final line feed,
// mode 0600).

// Records a session seen in a working directory at `at`. The three texts are
// trimmed (the directory also cleaned lexically); an empty one does nothing.
// An entry seen in the same directory less than 60 s before is left as is.
Status Record(const std::string& path, std::string_view harness, std::string_view session_id,
              std::string_view working_directory, TimePoint at);

// Records a transcript file (an absolute path, cleaned) seen at `at`; a
// relative path does nothing. Refreshed at most once per 60 s.
Status RecordTranscript(const std::string& path, std::string_view harness,
                        std::string_view transcript, TimePoint at);

// Marks a share as requested; false when that harness and session already
// carry a mark.
Result<bool> MarkShareRequested(const std::string& path, std::string_view harness,
                                std::string_view session_id, TimePoint at);

// Removes the mark of that harness and session made at exactly `at`.
Status UnmarkShareRequested(const std::string& path, std::string_view harness,
                            std::string_view session_id, TimePoint at);

// The document as written (members in order, two-space indent, final line feed).
std::string EncodeDocument(const Document& doc);

}  // namespace wispen::morvellanobserve::activesession
