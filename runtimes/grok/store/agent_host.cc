// Listing of the Grok Build 2.x agent-host store and the reading of one of
// its sessions.
#include "runtimes/grok/store/agent_host.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "runtimes/cursor/store/store.h"
#include "runtimes/grok/store/agent_host_json.h"
#include "runtimes/grok/store/store.h"
#include "runtimes/grok/store/store_detail.h"
#include "runtimes/grok/store/store_json.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace {

namespace fs = std::filesystem;

struct agentHostTranscript {
  std::string path;
  std::string parent;
};

std::string JoinPath(const std::string& a, std::string_view b) {
  return (fs::path(a) / b).string();
}

// Every transcript under projects/*/agent-transcripts by session id; the
// first registration of an id wins.
std::map<std::string, agentHostTranscript> transcripts(const std::string& dir) {
  std::map<std::string, agentHostTranscript> out;
  const std::string projects = JoinPath(dir, "projects");
  auto project_entries = sessionfs::ReadDir(projects);
  if (!project_entries) return out;
  for (const sessionfs::DirEntry& p : *project_entries) {
    if (!p.IsDir()) continue;
    const std::string root = JoinPath(JoinPath(projects, p.name), "agent-transcripts");
    auto ids = sessionfs::ReadDir(root);
    if (!ids) continue;
    for (const sessionfs::DirEntry& e : *ids) {
      if (!e.IsDir() || e.name.starts_with("bc-")) continue;
      const std::string id_dir = JoinPath(root, e.name);
      if (!out.contains(e.name)) {
        const std::string own = JoinPath(id_dir, e.name + ".jsonl");
        if (detail::IsFile(own)) out[e.name] = {own, ""};
      }
      const std::string subagents = JoinPath(id_dir, "subagents");
      auto subs = sessionfs::ReadDir(subagents);
      if (!subs) continue;
      for (const sessionfs::DirEntry& s : *subs) {
        if (!s.IsDir()) continue;
        const std::string path = JoinPath(JoinPath(subagents, s.name), s.name + ".jsonl");
        if (!out.contains(s.name) && detail::IsFile(path)) out[s.name] = {path, e.name};
      }
      for (const sessionfs::DirEntry& s : *subs) {
        if (s.IsDir() || s.name.size() < 6 || !s.name.ends_with(".jsonl")) continue;
        const std::string id = s.name.substr(0, s.name.size() - 6);
        if (!out.contains(id)) out[id] = {JoinPath(subagents, s.name), e.name};
      }
    }
  }
  return out;
}

}  // namespace

std::string AgentHostRef::usageDir() const {
  if (ParentID.empty()) return SessionDir;
  return (fs::path(SessionDir).parent_path() / ParentID).string();
}

std::string DefaultAgentHostDir() { return detail::UnderHome(".grok/agent-host"); }

AgentHostStore NewAgentHostStore(const std::string& dir) {
  if (sys::TrimSpace(dir).empty()) return AgentHostStore{DefaultAgentHostDir()};
  return AgentHostStore{dir};
}

Result<std::vector<AgentHostRef>> AgentHostStore::List() const {
  const std::string sessions = JoinPath(Dir, "sessions");
  auto entries = sessionfs::ReadDir(sessions);
  if (!entries) {
    if (errors::Is(entries.error(), sys::ErrNotExist)) return std::vector<AgentHostRef>{};
    return entries.error();
  }
  const auto found = transcripts(Dir);
  std::vector<AgentHostRef> out;
  for (const sessionfs::DirEntry& e : *entries) {
    if (!e.IsDir()) continue;
    AgentHostRef ref;
    ref.SessionDir = JoinPath(sessions, e.name);
    auto meta = detail::readJSONFile<AgentHostMeta>(JoinPath(ref.SessionDir, "meta.json"));
    if (!meta) continue;
    ref.Meta = std::move(*meta);
    ref.ID = std::string(sys::TrimSpace(ref.Meta.SessionID));
    if (ref.ID.empty()) ref.ID = e.name;
    if (auto it = found.find(ref.ID); it != found.end()) {
      ref.TranscriptPath = it->second.path;
      ref.ParentID = it->second.parent;
    }
    if (!ref.Meta.WorkspacePaths.empty()) ref.Workspace = ref.Meta.WorkspacePaths.front();
    ref.ModTimeUnixMS = ref.Meta.UpdatedAtMS;
    for (const std::string& file : {ref.TranscriptPath, JoinPath(ref.usageDir(), "usage.json")}) {
      if (file.empty()) continue;
      if (auto info = sessionfs::Stat(file)) {
        ref.ModTimeUnixMS = std::max(ref.ModTimeUnixMS, info->ModTimeUnixMS());
      }
    }
    out.push_back(std::move(ref));
  }
  std::stable_sort(out.begin(), out.end(), [](const AgentHostRef& a, const AgentHostRef& b) {
    if (a.ModTimeUnixMS != b.ModTimeUnixMS) return a.ModTimeUnixMS < b.ModTimeUnixMS;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace wispen::groksession

// Reading one agent-host session.
namespace wispen::groksession {

std::string AgentHostTurnUsage::key() const {
  std::string id(sys::TrimSpace(TurnID));
  if (!id.empty()) return id;
  return "turn:" + std::to_string(TurnNumber);
}

std::string AgentHostTurnUsage::owner(std::string_view fallback) const {
  std::string_view id = sys::TrimSpace(TurnID);
  if (id.starts_with("usage:")) {
    id.remove_prefix(6);
    const std::string_view name = id.substr(0, id.find(':'));
    if (!name.empty()) return std::string(name);
  }
  return std::string(fallback);
}

Result<AgentHostData> readAgentHost(const AgentHostRef& ref) {
  AgentHostData d;
  d.Ref = ref;
  if (!ref.TranscriptPath.empty()) {
    auto records = cursorsession::ReadAgentTranscript(ref.TranscriptPath);
    if (records) {
      d.Records = std::move(*records);
    } else if (!errors::Is(records.error(), sys::ErrNotExist)) {
      return errors::Wrap(records.error(), "read {}", ref.TranscriptPath);
    }
  }
  auto usage = detail::readJSONFile<AgentHostUsage>(JoinPath(ref.usageDir(), "usage.json"));
  if (usage) {
    d.Usage = std::move(*usage);
  } else if (!errors::Is(usage.error(), sys::ErrNotExist)) {
    d.UsageUnreadable = true;
  }
  std::tie(d.StoreTurns, d.StoreStatus) = readTurnStore(ref.SessionDir);
  return d;
}

}  // namespace wispen::groksession
