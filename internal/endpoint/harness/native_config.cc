#include "internal/endpoint/harness/native_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/harness/targets.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

namespace {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

constexpr uint64_t kMaxNativeBackupBytes = 64ull << 20;

void AddTargetOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

void WriteTextList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

Result<UserConfigTargets> ResolveUserConfigTargets(const std::vector<std::string>& names) {
  UserConfigTargets out;
  for (const std::string& raw : names) {
    if (sys::TrimSpace(raw).empty()) continue;
    FoundTarget endpoint = normalizeEndpointTarget(raw);
    auto [hook, is_hook] = normalizeHookTarget(raw);
    if (!endpoint.found && !is_hook) {
      return errors::Errorf("unsupported user config harness {}", textquote::Quote(raw));
    }
    if (endpoint.found && endpoint.kind == kTargetOTLP) {
      if (auto r = catalog::Find(endpoint.name); r && catalog::Describe(*r).profile_otlp_config) {
        AddTargetOnce(out.native, endpoint.name);
      }
    }
    if (is_hook) AddTargetOnce(out.hooks, hook);
  }
  if (out.native.empty() && out.hooks.empty()) {
    out.native = DefaultUserConfigTargets(catalog::kOtlp);
    out.hooks = DefaultUserConfigTargets(catalog::kHooks);
  }
  return out;
}

std::vector<std::string> DefaultUserConfigTargets(uint8_t channel) {
  std::vector<std::string> out;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if ((d.user_config_default & channel) == 0) return;
    const std::string_view target = channel == catalog::kOtlp ? d.otlp_target : d.hook_target;
    if (!target.empty()) out.emplace_back(target);
  });
  return out;
}

std::string DefaultUserConfigList(uint8_t channel) {
  std::string out;
  for (const std::string& target : DefaultUserConfigTargets(channel)) {
    if (!out.empty()) out += ',';
    out += target;
  }
  return out;
}

std::string EncodeNativeConfigResult(const NativeConfigResult& r) {
  json::Writer w;
  w.BeginObject();
  WriteTextList(w, "native_config_targets", r.native_config_targets);
  WriteTextList(w, "native_config_paths", r.native_config_paths);
  w.EndObject();
  return w.str();
}

Result<NativeConfigResult> DecodeNativeConfigResult(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return errors::New("the result is not a JSON object");
  NativeConfigResult r;
  for (auto [key, list] : {std::pair{"native_config_targets", &r.native_config_targets},
                           {"native_config_paths", &r.native_config_paths}}) {
    const json::Value* m = v->Find(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_array()) return errors::Errorf("{} is not a list", key);
    for (const json::Value& item : m->items()) {
      if (!item.is_string()) return errors::Errorf("{} holds a value that is not text", key);
      list->push_back(item.text());
    }
  }
  return r;
}

Status CollapseConfigBackups(const std::string& path) {
  const fs::path file(path);
  const std::string prefix = file.filename().string() + ".wispen.";
  std::error_code ec;
  fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Compared as text, so wildcard characters in the file name are literal.
    if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.ends_with(".bak")) {
      names.push_back(std::move(name));
    }
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  const fs::path dir = file.parent_path();
  auto latest = sys::ReadRegularFile(dir / names.back(), kMaxNativeBackupBytes);
  if (!latest) return latest.error();
  if (Status st = atomicfile::Write(path + ".wispen.bak", *latest, 0600); !st) return st;
  for (const std::string& name : names) {
    if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) {
      return sys::ErrnoError(errno, "remove", dir / name);
    }
  }
  return {};
}

NativeConfigOutcome ApplyNativeRuntimeConfig(const std::vector<std::string>& names,
                                             int64_t grpc_port, bool claude_capture) {
  NativeConfigOutcome out;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(grpc_port);
  std::set<std::string> written;
  for (const std::string& raw : names) {
    std::string name(sys::TrimSpace(raw));
    if (written.count(name) != 0) continue;
    // Only a runtime's own OTLP target names it here.
    auto r = catalog::Find(name);
    if (!r || catalog::OtlpTarget(*r) != name) continue;
    std::optional<Result<std::string>> configured =
        ConfigureProfileOtlp(*r, endpoint, claude_capture);
    if (!configured) continue;
    Result<std::string>& path = *configured;
    if (!path) {
      out.error = path.error();
      return out;
    }
    if (Status st = CollapseConfigBackups(*path); !st) {
      out.error = st.error();
      return out;
    }
    written.insert(name);
    out.written.native_config_targets.push_back(name);
    out.written.native_config_paths.push_back(*path);
  }
  return out;
}

}  // namespace wispen::endpoint::harness
