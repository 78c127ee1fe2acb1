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

}  // namespace wispen::morvellanobserve::activesession
