// What the routes that read the whole runtime log keep between calls: the
// fingerprint of the files an answer was read from, and the kept views,
// which read on from where their last call stopped. Depends on the log
// reader only for the list of the log's files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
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

// Views kept by key (route and query), the least recently used dropped once
// there are more than `max_entries`. A view is used by one caller at a
// time; callers of other keys go on meanwhile.
template <class View>
class KeptViews {
 public:
  explicit KeptViews(size_t max_entries) : max_entries_(max_entries) {}
  // What `use` answers with the view of `key`, made by `make` when none
  // is kept.
  template <class Make, class Use>
  auto With(const std::string& key, const Make& make, const Use& use) {
    std::shared_ptr<slot> held;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == key; });
      if (it != slots_.end()) {
        slots_.splice(slots_.begin(), slots_, it);
      } else {
        slots_.emplace_front(key, std::make_shared<slot>(make()));
        while (slots_.size() > max_entries_) slots_.pop_back();
      }
      held = slots_.front().second;
    }
    std::lock_guard lock(held->mu);
    return use(*held->view);
  }

 private:
  struct slot {
    explicit slot(std::unique_ptr<View> v) : view(std::move(v)) {}
    std::mutex mu;
    std::unique_ptr<View> view;
  };
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<slot>>> slots_;  // most recently used first
  size_t max_entries_;
};

}  // namespace wispen::endpoint::dashboard::server
