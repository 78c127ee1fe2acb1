// Answers of the routes that read the whole runtime log, kept while the
// files they were read from are unchanged: a warm call of the same route and
// query answers without reading the log again. Depends on the log reader
// only for the list of the log's files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wispen::endpoint::dashboard::server {

namespace fs = std::filesystem;

// What identifies the contents of the files: for each, its device, inode,
// size and modification time to the nanosecond, or that it is missing. A
// log that grows, is rewritten or rotates (a new archive, a new live file)
// gets another fingerprint. Empty (nothing may be cached) while a file was
// changed within the last second, as its next change could keep both its
// size and its time.
std::string FilesFingerprint(const std::vector<fs::path>& files);
// The fingerprint of the live log and the archives the views read, and of
// the `extra` files an answer also depends on.
std::string LogFingerprint(const fs::path& log_path, const std::vector<fs::path>& extra = {});

// A bounded cache of answer bodies by key (route and query). An entry
// answers only while its fingerprint is the present one; the least recently
// used entries go first once the entries or their bytes pass the bounds.
// Safe to use from several threads.
class AnswerCache {
 public:
  explicit AnswerCache(size_t max_entries = 32, size_t max_bytes = size_t{64} << 20);
  // The body kept for `key` under `fingerprint`; nullopt when there is none,
  // the fingerprint is empty or the body was kept under another fingerprint
  // (the stale entry is dropped).
  std::optional<std::string> Get(const std::string& key, const std::string& fingerprint);
  // Keeps `body` for `key` under `fingerprint` (not under an empty one, nor
  // a body larger than the byte bound).
  void Put(const std::string& key, const std::string& fingerprint, std::string body);
  size_t Hits() const;
  size_t Misses() const;

 private:
  struct entry {
    std::string key, fingerprint, body;
  };
  mutable std::mutex mu_;
  std::list<entry> entries_;  // most recently used first
  size_t max_entries_, max_bytes_, bytes_ = 0, hits_ = 0, misses_ = 0;
};

}  // namespace wispen::endpoint::dashboard::server
