// Vector's file checkpoints and the resume plan: reading and rewriting the
// checkpoints file of one Vector source, the first-line CRC-64 fingerprint
// Vector identifies a file by, the runtime log's retained files with that
// fingerprint and the end of their last complete line, and the plan of where
// the forwarder resumes each file. Knows nothing of the cloud or of Vector's
// configuration; depends on the log's retained names, the atomic writer and
// lib/ layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::vectorcheckpoint {

namespace fs = std::filesystem;

inline constexpr errors::Sentinel ErrCheckpointsUnreadable{"the checkpoints file cannot be read"};

// The bytes of a file that its fingerprint may cover: a first line longer
// than this has no fingerprint.
inline constexpr int64_t kFingerprintBytes = 66560;

// How Vector identifies a file, decoded; both members absent for a kind the
// system does not know.
struct Fingerprint {
  std::optional<uint64_t> Checksum;                       // first_lines_checksum
  std::optional<std::pair<uint64_t, uint64_t>> DevInode;  // dev_inode
};

// One entry of a checkpoints file.
struct Checkpoint {
  // The fingerprint's JSON text, kept byte for byte through a rewrite.
  std::string FingerprintJSON;
  int64_t Position = 0;
  // The modification time as the file holds it (RFC 3339 text).
  std::string Modified;
  // The decoded fingerprint; empty when it does not parse.
  Fingerprint Decode() const;
};

// One retained runtime-log file: its first-line checksum, the offset just
// past its last newline, and 0 for the live log or n for the archive <log>.n.
struct File {
  std::string Path;
  uint64_t Checksum = 0;
  int64_t End = 0;
  int64_t Index = 0;
};

// Where a connection started: per file (by checksum), the start offset.
struct Origin {
  std::string LogPath;
  std::map<uint64_t, int64_t> Starts;
  bool operator==(const Origin&) const = default;
};
// {"log_path":...,"starts":{"<checksum>":offset,...}} (checksums in decimal,
// in ascending byte order of their text), compact.
std::string EncodeOrigin(const Origin& origin);
// The reverse; any member order, unknown members ignored; a member name of
// `starts` that is no decimal checksum is an error.
Result<Origin> DecodeOrigin(std::string_view text);

// CRC-64/ECMA-182 (MSB first, initial 0, no final xor) of `bytes`, continuing
// from `crc`.
uint64_t crc64Checksum(std::string_view bytes, uint64_t crc = 0);

// <data dir>/<source>/checkpoints.json.
fs::path Path(const fs::path& data_dir, std::string_view source);
// The checkpoints of the source. A missing file is none; other read failures
// unchanged; a file that does not parse: "the checkpoints file cannot be
// read: <path>: <cause>" matching ErrCheckpointsUnreadable.
Result<std::vector<Checkpoint>> Read(const fs::path& data_dir, std::string_view source);
// The file's text: {"version":"1","checkpoints":[...]} compact, an empty list
// as [].
std::string Encode(const std::vector<Checkpoint>& checkpoints);
// The list alone, as Encode writes it inside the file ("[...]").
std::string EncodeList(const std::vector<Checkpoint>& checkpoints);
// A list of checkpoints from a value parsed with ParseOptions::keep_raw (the
// fingerprints keep their text); null is an empty list.
Result<std::vector<Checkpoint>> DecodeList(const json::Value& list);
// Creates <data dir>/<source> (0700) and writes the file whole (0600).
Status Write(const fs::path& data_dir, std::string_view source,
             const std::vector<Checkpoint>& checkpoints);

// Position by first-line checksum; the later of two with one checksum wins;
// entries of other kinds are left out.
std::map<uint64_t, int64_t> ByChecksum(const std::vector<Checkpoint>& checkpoints);
// {"first_lines_checksum":<checksum>} at `position`, modified `t` in UTC.
Checkpoint AtChecksum(uint64_t checksum, int64_t position, std::chrono::system_clock::time_point t);

// Device and inode of the file (st_dev and st_ino of stat), or the error.
Result<std::pair<uint64_t, uint64_t>> DevInode(const fs::path& path);

// The first-line checksum of an open file (reads at most kFingerprintBytes
// from offset 0): nullopt when no newline lies within them.
Result<std::optional<uint64_t>> firstLineChecksum(int fd, const fs::path& name);
// The offset just past the last newline among the first `size` bytes; 0
// without one. Reads backwards in 64 KiB chunks.
Result<int64_t> lastLineEnd(int fd, int64_t size, const fs::path& name);

// The file at `path` (index 0), or nullopt when it is missing or has no
// fingerprint; other failures are returned.
Result<std::optional<File>> ReadFile(const fs::path& path);
// The live log and its archives 1 to 50 that have a fingerprint, oldest
// first, each with its index. Any failure but a missing file ends the call.
Result<std::vector<File>> RetainedFiles(const fs::path& log_path);
// The file opened again wherever rotation moved it: its own path first, then
// the retained names (live log first); the first with the same checksum.
// An empty descriptor when none matches.
Result<sys::Fd> Open(const fs::path& log_path, const File& file);

// The start of a file that neither Vector nor the origin knows.
using BeforeRule = std::function<int64_t(const File&)>;
// The cloud forwarder's rule: nothing already in such a file is sent.
int64_t StartAtEnd(const File& f);

struct Plan {
  std::vector<File> Files;
  std::vector<int64_t> Positions;
  vectorcheckpoint::Origin Origin;
  std::vector<Checkpoint> entries;
  std::vector<Checkpoint> seeds;
  bool corrupt = false;
  bool originChanged = false;
  std::string logPath;
  std::optional<vectorcheckpoint::Origin> origin;
  BeforeRule before;

  bool OriginChanged() const { return originChanged; }
  bool RewritesCheckpoints() const { return !seeds.empty() || corrupt; }
  bool Needed() const { return RewritesCheckpoints() || OriginChanged(); }
  // Plans again from the inputs and, when the fresh plan seeds or the file
  // is corrupt, writes its entries (none when corrupt) and seeds (modified
  // `now`). Returns the fresh plan, with the write's error if any.
  Result<Plan> Apply(const fs::path& data_dir, std::string_view source,
                     std::chrono::system_clock::time_point now) const;
};

Plan NewPlan(const std::string& log_path, const std::vector<File>& files,
             const std::vector<Checkpoint>& checkpoints,
             const std::optional<vectorcheckpoint::Origin>& origin, BeforeRule before);
Result<Plan> LoadPlan(const fs::path& data_dir, std::string_view source,
                      const std::string& log_path,
                      const std::optional<vectorcheckpoint::Origin>& origin, BeforeRule before);

}  // namespace wispen::endpoint::vectorcheckpoint
