#include "internal/endpoint/dashboard/server/answer_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "internal/endpoint/dashboard/logread/logread.h"

namespace wispen::endpoint::dashboard::server {

std::string FilesFingerprint(const std::vector<fs::path>& files) {
  std::string out;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const fs::path& f : files) {
    struct stat st {};
    // The link itself when the path is one: the readers refuse to follow it.
    if (::lstat(f.c_str(), &st) != 0) {
      out += fmt::format("{}:-;", f.string());
      continue;
    }
    // File times advance in ticks of the kernel's clock: a file changed
    // within the last second could change again, keeping its size, without
    // a new time. Such files give no fingerprint.
    if (st.st_mtim.tv_sec >= now.tv_sec - 1) return "";
    out += fmt::format("{}:{}:{}:{}:{}.{}:{};", f.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_mode);
  }
  return out;
}

std::string LogFingerprint(const fs::path& log_path, const std::vector<fs::path>& extra) {
  std::vector<fs::path> files;
  for (const auto& s : logread::EventSources(log_path)) files.push_back(s.path);
  files.insert(files.end(), extra.begin(), extra.end());
  return FilesFingerprint(files);
}

AnswerCache::AnswerCache(size_t max_entries, size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::optional<std::string> AnswerCache::Get(const std::string& key, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  if (fingerprint.empty()) {
    ++misses_;
    return std::nullopt;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    if (it->fingerprint != fingerprint) {
      bytes_ -= it->body.size();
      entries_.erase(it);
      break;
    }
    entries_.splice(entries_.begin(), entries_, it);
    ++hits_;
    return entries_.front().body;
  }
  ++misses_;
  return std::nullopt;
}

void AnswerCache::Put(const std::string& key, const std::string& fingerprint, std::string body) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      bytes_ -= it->body.size();
      entries_.erase(it);
      break;
    }
  }
  if (fingerprint.empty() || body.size() > max_bytes_ || max_entries_ == 0) return;
  bytes_ += body.size();
  entries_.push_front({key, fingerprint, std::move(body)});
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back().body.size();
    entries_.pop_back();
  }
}

size_t AnswerCache::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

size_t AnswerCache::Misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

}  // namespace wispen::endpoint::dashboard::server
