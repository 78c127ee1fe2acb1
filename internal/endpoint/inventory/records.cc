#include "internal/endpoint/inventory/records.h"

#include <algorithm>
#include <map>

#include "internal/endpoint/inventory/inventory_json.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::endpoint::inventory {

namespace {

constexpr int64_t kSnapshotDefaultLimit = 65536;
constexpr int64_t kSnapshotMinLimit = 2048;

template <class T>
std::vector<T> Existing(const std::vector<T>& items) {
  std::vector<T> out;
  for (const T& item : items) {
    if (item.Exists) out.push_back(item);
  }
  return out;
}

// A volatile file (a runtime's own state) keeps only what does not move with
// its contents or its modification time.
Config Reduced(const Config& c) {
  if (!c.Volatile) return c;
  Config out;
  out.Runtime = c.Runtime;
  out.Path = c.Path;
  out.PathHash = c.PathHash;
  out.Scope = c.Scope;
  out.ConfigKind = c.ConfigKind;
  out.ParserMode = c.ParserMode;
  out.Exists = c.Exists;
  out.Readable = c.Readable;
  out.ParserStatus = c.ParserStatus;
  out.Volatile = c.Volatile;
  out.MCPServerCount = c.MCPServerCount;
  out.WispenManaged = c.WispenManaged;
  out.Redaction = c.Redaction;
  return out;
}

// Each entry's compact JSON hashed alone; the hex digests sorted.
template <class T>
std::vector<std::string> entryHashes(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(crypto::Sha256Hex(json::Marshal(item)));
  std::sort(out.begin(), out.end());
  return out;
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

// A record as a JSON value (its mapping's members in order).
template <class T>
json::Value ValueOf(const T& record) {
  auto v = json::Parse(json::Marshal(record));
  return v ? std::move(*v) : json::Value();
}

std::map<std::string, json::Value> runRaw(const Result& result,
                                          const std::vector<std::string>& runtimes,
                                          const std::string& trigger, const std::string& digest,
                                          const std::string& previous) {
  std::vector<json::Value> names;
  for (const auto& r : runtimes) names.push_back(json::Value::String(r));
  Counts counts = CountsOf(result);
  std::map<std::string, json::Value> m;
  m["generated_at"] = json::Value::String(result.GeneratedAt);
  m["runtimes"] = json::Value::Array(std::move(names));
  m["trigger"] = json::Value::String(trigger);
  m["snapshot_digest"] = json::Value::String(digest);
  m["previous_snapshot_digest"] = json::Value::String(previous);
  m["counts"] = json::Value::Object({{"configs", json::Value::Int(counts.Configs)},
                                     {"mcp_servers", json::Value::Int(counts.MCPServers)},
                                     {"skills", json::Value::Int(counts.Skills)}});
  m["user_scope"] = ValueOf(result.UserScope);
  return m;
}

json::Value ObjectOf(std::map<std::string, json::Value> m) {
  std::vector<json::Member> members;
  members.reserve(m.size());
  for (auto& [k, v] : m) members.push_back({k, std::move(v)});
  return json::Value::Object(std::move(members));
}

template <class T>
json::Value CleanedList(const std::vector<T>& items, int64_t limit) {
  std::vector<json::Value> values;
  values.reserve(items.size());
  for (const T& item : items) values.push_back(ValueOf(item));
  return morvellanobserve::CleanedValue(
      morvellanobserve::cleanAll(json::Value::Array(std::move(values)), static_cast<int>(limit)));
}

}  // namespace

Counts CountsOf(const Result& result) {
  Counts c;
  c.Configs = std::count_if(result.Configs.begin(), result.Configs.end(),
                            [](const Config& x) { return x.Exists; });
  c.MCPServers = static_cast<int64_t>(result.MCPServers.size());
  c.Skills = std::count_if(result.Skills.begin(), result.Skills.end(),
                           [](const Skill& x) { return x.Exists; });
  return c;
}

std::string SnapshotDigest(const Result& result) {
  std::vector<Config> configs;
  for (const Config& c : result.Configs) {
    if (c.Exists) configs.push_back(Reduced(c));
  }
  json::Writer w;
  w.BeginObject();
  w.Key("configs");
  WriteStrings(w, entryHashes(configs));
  w.Key("mcp_servers");
  WriteStrings(w, entryHashes(result.MCPServers));
  w.Key("skills");
  WriteStrings(w, entryHashes(Existing(result.Skills)));
  w.Key("user_scope");
  json::EncodeTo(w, result.UserScope);
  w.EndObject();
  return "sha256:" + crypto::Sha256Hex(w.Take());
}

int64_t SnapshotContentLimit(int64_t configured) {
  int64_t limit = configured > 0 ? configured : kSnapshotDefaultLimit;
  return std::max(limit, kSnapshotMinLimit);
}

json::Value HeartbeatRaw(const Result& result, const std::vector<std::string>& runtimes,
                         const std::string& trigger, const std::string& digest,
                         const std::string& previous, const std::string& edition) {
  auto m = runRaw(result, runtimes, trigger, digest, previous);
  if (!edition.empty()) m["edition"] = json::Value::String(edition);
  m["change_reason"] = json::Value::String(previous.empty()     ? "initial"
                                           : previous == digest ? "unchanged"
                                                                : "changed");
  return ObjectOf(std::move(m));
}

json::Value SnapshotRaw(int64_t content_limit, const Result& result,
                        const std::vector<std::string>& runtimes, const std::string& trigger,
                        const std::string& digest, const std::string& previous) {
  const int64_t limit = SnapshotContentLimit(content_limit);
  auto m = runRaw(result, runtimes, trigger, digest, previous);
  m["configs"] = CleanedList(Existing(result.Configs), limit);
  m["mcp_servers"] = CleanedList(result.MCPServers, limit);
  m["skills"] = CleanedList(Existing(result.Skills), limit);
  return ObjectOf(std::move(m));
}

}  // namespace wispen::endpoint::inventory
