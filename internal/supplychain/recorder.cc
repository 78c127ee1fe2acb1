// Server launch packages and recorded installs.
#include <algorithm>

#include "internal/supplychain/purl.h"
#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_detail.h"
#include "lib/sys/sys.h"

namespace wispen::supplychain {

namespace shellcmd = morvellanobserve::shellcmd;

std::pair<shellcmd::PackageInstall, bool> serverInstall(
    const endpoint::inventory::MCPServer& server) {
  shellcmd::PackageInstall install;
  const std::string& ref = server.Package;
  if (ref.starts_with("npm:")) {
    install.Ecosystem = "npm";
    install.Name = ref.substr(4);
  } else if (ref.starts_with("pypi:")) {
    install.Ecosystem = "pypi";
    install.Name = ref.substr(5);
  }
  if (install.Ecosystem.empty() || install.Name.empty()) return {{}, false};
  const json::Value& launch = server.Launch;
  if (launch.is_object()) {
    std::string command;
    std::vector<std::string> args;
    if (const json::Value* c = launch.Find("command"); c != nullptr && c->is_string()) {
      command = c->text();
    }
    if (const json::Value* a = launch.Find("args"); a != nullptr && a->is_array()) {
      for (const json::Value& e : a->items()) {
        if (e.is_string()) args.push_back(e.text());
      }
    }
    if (auto pkg = launchpkg::FromCommand(command, args); pkg && pkg->Ref == ref) {
      install.Version = pkg->Version;
    }
  }
  if (install.Version.empty()) {
    install.Spec = install.Name;
  } else if (install.Ecosystem == "pypi" &&
             std::string_view("=<>!~").find(install.Version[0]) != std::string_view::npos) {
    install.Spec = install.Name + install.Version;
  } else {
    install.Spec = install.Name + "@" + install.Version;
  }
  install.Source = "registry";
  return {std::move(install), true};
}

std::vector<ServerPackage> ServerPackages(const endpoint::inventory::Result& inventory) {
  std::map<std::string, ServerPackage> by_url;
  for (const endpoint::inventory::MCPServer& server : inventory.MCPServers) {
    if (server.PackageRegistry != "public") continue;
    auto [install, found] = serverInstall(server);
    if (!found) continue;
    PURLResult url = PURL(install);
    if (!url.Made) continue;
    intel::InstalledSource source{server.Runtime, std::string(sys::TrimSpace(server.ServerName)),
                                  server.SourceScope};
    auto it = by_url.find(url.URL);
    if (it == by_url.end()) {
      ServerPackage entry;
      entry.Package.Ecosystem = install.Ecosystem;
      entry.Package.Spec = install.Spec;
      entry.Package.Name = install.Name;
      entry.Package.Version = install.Version;
      entry.Package.Source = install.Source;
      entry.Package.PURL = url.URL;
      entry.Package.Exact = url.Exact;
      it = by_url.emplace(url.URL, std::move(entry)).first;
    }
    auto& found_in = it->second.FoundIn;
    const bool listed = std::any_of(found_in.begin(), found_in.end(), [&](const auto& s) {
      return s.Runtime == source.Runtime && s.Name == source.Name && s.Scope == source.Scope;
    });
    if (!listed) found_in.push_back(std::move(source));
  }
  std::vector<ServerPackage> out;
  out.reserve(by_url.size());
  for (auto& [url, entry] : by_url) {
    std::sort(entry.FoundIn.begin(), entry.FoundIn.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Runtime, a.Name, a.Scope) < std::tie(b.Runtime, b.Name, b.Scope);
    });
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Two recorded packages are one when ecosystem and URL agree; a package
// without a URL is identified by ecosystem, spec, registry and skip reason.
// The two forms cannot collide: the first part says which one it is.
std::string Identity(const Package& p) {
  std::string key;
  if (!p.PURL.empty()) {
    key = "u";
    key += '\0' + p.Ecosystem + '\0' + p.PURL;
  } else {
    key = "s";
    key += '\0' + p.Ecosystem + '\0' + p.Spec + '\0' + p.Registry + '\0' + p.Skipped;
  }
  return key;
}

}  // namespace

Recorder::Recorder(Environment env)
    : env_(std::move(env)), cache_(std::make_unique<detail::SourceCache>()) {}
Recorder::~Recorder() = default;
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;

void Recorder::Add(std::string_view line, const std::string& dir, const std::string& call_id,
                   std::chrono::system_clock::time_point when, const std::string& harness,
                   const std::string& session) {
  if (!call_id.empty()) {
    if (calls_.contains(call_id)) return;
    calls_[call_id] = true;
  }
  Environment env = env_;
  env.Registries.WorkingDir = dir;
  env.DirUnknown = dir.empty() || !detail::isDir(dir);
  auto [packages, incomplete] = detail::fromLine(line, env, cache_.get());
  ++Commands;
  if (incomplete) ++IncompleteCommands;
  const Sighting sighting{Time(when), harness, session};
  for (Package& p : packages) {
    p.Command = 0;
    std::string id = Identity(p);
    auto it = records_.find(id);
    if (it == records_.end()) {
      supplychain::Recorded r;
      r.Package = p;
      r.First = sighting;
      r.Last = sighting;
      it = records_.emplace(id, std::move(r)).first;
      order_.push_back(id);
    }
    supplychain::Recorded& r = it->second;
    ++r.Installs;
    if (when < r.First.When.Point()) r.First = sighting;
    if (!(when < r.Last.When.Point())) r.Last = sighting;
  }
}

std::vector<supplychain::Recorded> Recorder::Recorded() const {
  std::vector<supplychain::Recorded> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(records_.at(id));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.Last.When.Point() > b.Last.When.Point();
  });
  return out;
}

}  // namespace wispen::supplychain
