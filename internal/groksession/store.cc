// Listing of the pre-2.0 Grok Build session store.
#include "internal/groksession/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/groksession/store_detail.h"
#include "internal/groksession/store_json.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace fs = std::filesystem;

namespace detail {

std::string UnderHome(std::string_view rest) {
  const std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) return fs::path(rest).string();
  return (fs::path(home) / rest).string();
}

bool IsFile(const std::string& path) {
  auto info = sessionfs::Stat(path);
  return info && !info->IsDir();
}

std::optional<std::string> pathUnescape(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace detail

int64_t parseMillis(std::string_view text) {
  auto t = sys::ParseRFC3339(sys::TrimSpace(text));
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::string DefaultSessionsDir() { return detail::UnderHome(".grok/sessions"); }

Store NewStore(const std::string& dir) {
  if (sys::TrimSpace(dir).empty()) return Store{DefaultSessionsDir()};
  return Store{dir};
}

bool Store::Exists() const {
  auto info = sessionfs::Stat(Dir);
  return info && info->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  auto workspaces = sessionfs::ReadDir(Dir);
  if (!workspaces) {
    if (errors::Is(workspaces.error(), sys::ErrNotExist)) return std::vector<SessionRef>{};
    return workspaces.error();
  }
  std::vector<SessionRef> out;
  for (const sessionfs::DirEntry& w : *workspaces) {
    if (!w.IsDir()) continue;
    const std::string workspace_dir = (fs::path(Dir) / w.name).string();
    auto sessions = sessionfs::ReadDir(workspace_dir);
    if (!sessions) continue;
    const std::string workspace = detail::pathUnescape(w.name).value_or(w.name);
    for (const sessionfs::DirEntry& s : *sessions) {
      if (!s.IsDir()) continue;
      const fs::path dir = fs::path(workspace_dir) / s.name;
      const std::string summary_path = (dir / "summary.json").string();
      const std::string updates = (dir / "updates.jsonl").string();
      if (!detail::IsFile(summary_path)) continue;
      if (!detail::IsFile((dir / "chat_history.jsonl").string()) && !detail::IsFile(updates)) {
        continue;
      }
      SessionRef ref;
      ref.ID = s.name;
      ref.Workspace = workspace;
      ref.SourcePath = dir.string();
      if (auto info = sessionfs::Stat(ref.SourcePath)) ref.ModTimeUnixMS = info->ModTimeUnixMS();
      if (auto info = sessionfs::Stat(updates)) {
        ref.ModTimeUnixMS = std::max(ref.ModTimeUnixMS, info->ModTimeUnixMS());
      }
      if (auto summary = detail::readJSONFile<Summary>(summary_path)) {
        ref.ModTimeUnixMS = std::max(ref.ModTimeUnixMS, parseMillis(summary->UpdatedAt));
        const bool says_something = !summary->CurrentModelID.empty() ||
                                    !summary->SessionSummary.empty() ||
                                    !summary->GeneratedTitle.empty() ||
                                    !summary->HeadBranch.empty() || !summary->SessionKind.empty();
        if (says_something) ref.Summary = std::move(*summary);
      }
      out.push_back(std::move(ref));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionRef& a, const SessionRef& b) {
    if (a.ModTimeUnixMS != b.ModTimeUnixMS) return a.ModTimeUnixMS < b.ModTimeUnixMS;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace wispen::groksession
