// The candidate configuration files, from each runtime's inventory parts,
// and the inspection of one candidate.
#include <filesystem>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/settingsfile/settingsfile.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::inventory::detail {
namespace {

using Rows = std::vector<candidate>;

}  // namespace

std::vector<candidate> candidates(const std::string& home, const std::string& working_dir) {
  Rows rows;
  for (runtimes::catalog::Runtime r : InventoryOrder()) {
    if (auto parts = PartsOf(r); parts.candidates != nullptr) parts.candidates(rows, home, working_dir);
  }
  Rows out;
  std::set<std::string> seen;
  for (candidate& c : rows) {
    std::string key = c.runtime;
    key += '\0';
    key += c.path;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::set<std::string>> runtimeSet(const std::vector<std::string>& runtimes) {
  std::set<std::string> set;
  for (const std::string& r : runtimes) {
    std::string_view t = sys::TrimSpace(r);
    if (!t.empty()) set.emplace(t);
  }
  if (set.empty()) return std::nullopt;
  return set;
}

std::vector<candidate> filterCandidates(std::vector<candidate> rows,
                                        const std::vector<std::string>& runtimes) {
  auto set = runtimeSet(runtimes);
  if (!set) return rows;
  std::erase_if(rows, [&](const candidate& c) { return !set->contains(c.runtime); });
  return rows;
}

std::pair<std::vector<MCPServer>, Config> inspectCandidate(const contentOptions& options,
                                                           const candidate& row) {
  Config c;
  c.Runtime = row.runtime;
  c.Path = row.path;
  c.PathHash = hashString(row.path);
  c.Scope = row.scope;
  c.ConfigKind = row.kind;
  c.ParserMode = row.format;
  c.Redaction = options.mode;
  c.Volatile = row.volatile_;
  c.ParserStatus = "not_found";
  auto info = statPath(row.path);
  if (!info) {
    c.Reason = errReason(info.error());
    if (!isNotExist(info.error())) c.ParserStatus = "unreadable";
    return {{}, std::move(c)};
  }
  c.Exists = true;
  c.ModifiedAt = formatTime(info->mod_time);
  if (info->IsDir()) {
    c.ParserStatus = "unsupported";
    c.Reason = "path is a directory";
    return {{}, std::move(c)};
  }
  auto bytes = readFilePath(row.path);
  if (!bytes) {
    c.ParserStatus = "unreadable";
    c.Reason = errReason(bytes.error());
    return {{}, std::move(c)};
  }
  c.Readable = true;
  c.FileSHA256 = hashBytes(*bytes);
  c.WispenManaged = wispenManaged(*bytes, row);
  if (options.include) c.Content = captureContent(*bytes, options.limit());
  auto servers = parseMCPServers(*bytes, options, row);
  if (!servers) {
    c.ParserStatus = "parse_failed";
    c.Reason = servers.error().Message();
    return {{}, std::move(c)};
  }
  c.MCPServerCount = static_cast<int64_t>(servers->size());
  c.ParserStatus = "ok";
  return {std::move(*servers), std::move(c)};
}

}  // namespace wispen::endpoint::inventory::detail

namespace wispen::endpoint::inventory {

std::vector<BrokenSettings> BrokenSettingsFiles(const std::string& home,
                                                const std::string& working_dir) {
  std::vector<BrokenSettings> out;
  std::set<std::string> seen;
  for (const detail::candidate& c : detail::candidates(home, working_dir)) {
    if (c.scope != "user" && c.scope != "project") continue;
    auto format = settingsfile::FormatNamed(c.format);
    if (!format || seen.contains(c.path)) continue;
    seen.insert(c.path);
    if (auto broken = settingsfile::CheckFile(c.path, *format)) {
      out.push_back({c.runtime, broken->path, broken->problem});
    }
  }
  return out;
}

}  // namespace wispen::endpoint::inventory
