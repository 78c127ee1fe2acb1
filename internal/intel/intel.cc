#include "internal/intel/intel.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/core.h>

#include "internal/account/share.h"
#include "internal/agentskills/agentskills.h"
#include "internal/launchpkg/launchpkg.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

namespace wispen::intel {
namespace {

namespace inventory = endpoint::inventory;

constexpr std::string_view kBasisNpm = "npm package in its launch command";
constexpr std::string_view kBasisNpmPrivate =
    "npm package from a private registry in its launch command";
constexpr std::string_view kBasisPyPI = "PyPI package in its launch command";
constexpr std::string_view kBasisPyPIPrivate =
    "PyPI package from a private index in its launch command";
constexpr std::string_view kBasisServerName = "configured server name";
constexpr std::string_view kBasisSkillKey = "repository the skill was installed from, and its name";
constexpr std::string_view kBasisSkillName = "skill name";

constexpr std::string_view kReasonOwn = "Wispen's own";
constexpr std::string_view kReasonPrivatePackage =
    "its package comes from a private registry or index, so its name may be private; pass "
    "include_private_names to send it";
constexpr std::string_view kReasonNoName = "no name to look up";
constexpr std::string_view kReasonNoPackage =
    "no npm or PyPI package Wispen can read with confidence in its launch command; pass "
    "include_private_names to look it up by its configured name";
constexpr std::string_view kReasonRemote =
    "a remote URL; pass include_private_names to look it up by its configured name";
constexpr std::string_view kReasonSkillName =
    "a skill's name may be one a person gave a private skill; pass include_private_names to check "
    "skills by name";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ServerPackage {
  std::string ref;
  std::string_view basis;
  bool is_private = false;
};

std::optional<ServerPackage> serverPackage(const inventory::MCPServer& server) {
  ServerPackage p;
  if (server.PackageRegistry == "public") {
    p.ref = server.Package;
  } else if (server.PackageRegistry == "private") {
    p.ref = server.PrivatePackage;
    p.is_private = true;
  } else {
    return std::nullopt;
  }
  if (p.ref.starts_with("npm:")) {
    p.basis = p.is_private ? kBasisNpmPrivate : kBasisNpm;
  } else if (p.ref.starts_with("pypi:")) {
    p.basis = p.is_private ? kBasisPyPIPrivate : kBasisPyPI;
  } else {
    return std::nullopt;
  }
  return p;
}

bool PrivateBasis(std::string_view basis) {
  return basis == kBasisNpmPrivate || basis == kBasisPyPIPrivate;
}

// Items keyed by kind and query, in the order their keys were first seen.
class Items {
 public:
  Installed& Get(std::string_view kind, const std::string& q, std::string_view basis, bool* fresh) {
    std::string key = std::string(kind) + '\0' + q;
    auto it = index_.find(key);
    *fresh = it == index_.end();
    if (*fresh) {
      index_.emplace(key, items_.size());
      items_.push_back(Installed{std::string(kind), q, std::string(basis), {}});
      return items_.back();
    }
    return items_[it->second];
  }
  std::vector<Installed> Take() { return std::move(items_); }

 private:
  std::map<std::string, size_t> index_;
  std::vector<Installed> items_;
};

void AddSource(Installed& item, InstalledSource source) {
  auto same = [&](const InstalledSource& s) {
    return s.Runtime == source.Runtime && s.Name == source.Name && s.Scope == source.Scope;
  };
  if (std::none_of(item.Sources.begin(), item.Sources.end(), same)) {
    item.Sources.push_back(std::move(source));
  }
}

int KindRank(std::string_view kind) { return kind == "mcp" ? 0 : 1; }

}  // namespace

bool validName(std::string_view text) {
  static const regex::Regex re = *regex::Regex::Compile("^[A-Za-z0-9@][A-Za-z0-9 ._@/+-]{0,99}$");
  return re.MatchString(text) && text.find("//") == std::string_view::npos &&
         text.find("..") == std::string_view::npos;
}

bool wispenServer(std::string_view name, const inventory::MCPServer& server) {
  const std::string n = Lower(sys::TrimSpace(name));
  if (n == "wispen") return launchpkg::Program(server.Launch) == "wispen";
  if (n == "wispen-managed") {
    if (!server.URLPresent || server.CommandPresent) return false;
    if (server.Launch.is_object()) {
      const json::Value* c = server.Launch.Find("command");
      if (c && c->is_string() && !c->text().empty()) return false;
    }
    return true;
  }
  return false;
}

std::pair<std::vector<Installed>, std::vector<Skipped>> FromInventory(
    bool include_private, const OwnSkillTest& own_skill, const inventory::Result& inv) {
  Items items;
  std::vector<Skipped> skipped;
  bool fresh = false;

  for (const inventory::MCPServer& s : inv.MCPServers) {
    const std::string name(sys::TrimSpace(s.ServerName));
    InstalledSource source{s.Runtime, name, s.SourceScope};
    auto skip = [&](std::string_view reason) {
      skipped.push_back({"mcp", s.Runtime, name, std::string(reason)});
    };
    if (wispenServer(name, s)) {
      skip(kReasonOwn);
      continue;
    }
    if (auto pkg = serverPackage(s)) {
      if (PrivateBasis(pkg->basis) && !include_private) {
        skip(kReasonPrivatePackage);
        continue;
      }
      Installed& item = items.Get("mcp", pkg->ref, pkg->basis, &fresh);
      if (!fresh && PrivateBasis(pkg->basis)) item.Basis = std::string(pkg->basis);
      AddSource(item, std::move(source));
      continue;
    }
    if (include_private && validName(name)) {
      AddSource(items.Get("mcp", name, kBasisServerName, &fresh), std::move(source));
      continue;
    }
    if (!validName(name)) {
      skip(kReasonNoName);
    } else if (s.URLPresent && !s.CommandPresent) {
      skip(kReasonRemote);
    } else {
      skip(kReasonNoPackage);
    }
  }

  for (const inventory::Skill& k : inv.Skills) {
    if (!k.Exists) continue;
    const std::string name(sys::TrimSpace(k.SkillName));
    InstalledSource source{k.Runtime, name, k.SourceScope};
    auto skip = [&](std::string_view reason) {
      skipped.push_back({"skill", k.Runtime, name, std::string(reason)});
    };
    if (own_skill && own_skill(k)) {
      skip(kReasonOwn);
    } else if (!k.IntelKey.empty()) {
      AddSource(items.Get("skill", k.IntelKey, kBasisSkillKey, &fresh), std::move(source));
    } else if (validName(name)) {
      if (include_private) {
        AddSource(items.Get("skill", name, kBasisSkillName, &fresh), std::move(source));
      } else {
        skip(kReasonSkillName);
      }
    } else {
      skip(kReasonNoName);
    }
  }

  std::vector<Installed> out = items.Take();
  for (Installed& item : out) {
    std::sort(item.Sources.begin(), item.Sources.end(),
              [](const InstalledSource& a, const InstalledSource& b) {
                return std::tie(a.Runtime, a.Name, a.Scope) < std::tie(b.Runtime, b.Name, b.Scope);
              });
  }
  std::stable_sort(out.begin(), out.end(), [](const Installed& a, const Installed& b) {
    int ra = KindRank(a.Kind), rb = KindRank(b.Kind);
    if (ra != rb) return ra < rb;
    return a.Q < b.Q;
  });
  std::stable_sort(skipped.begin(), skipped.end(), [](const Skipped& a, const Skipped& b) {
    int ra = KindRank(a.Kind), rb = KindRank(b.Kind);
    if (ra != rb) return ra < rb;
    return std::tie(a.Runtime, a.Name) < std::tie(b.Runtime, b.Name);
  });
  return {std::move(out), std::move(skipped)};
}

OwnSkillTest WispenSkill(std::set<std::string> names) {
  return [names = std::move(names)](const inventory::Skill& k) {
    if (!names.contains(std::string(sys::TrimSpace(k.SkillName)))) return false;
    if (k.SourceScope != "user" || k.ManifestPath.empty()) return false;
    const std::string& path = k.ManifestPath;
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return agentskills::Managed(dir);
  };
}

bool Disabled() {
  const std::string v = Lower(sys::TrimSpace(sys::GetenvOr("WISPEN_INTEL")));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::string UserAgent(std::string_view product, std::string_view version) {
  return fmt::format("{}/{} (+https://{})", product, version, account::SiteHostName());
}

Result<intelapi::Client> New(std::string user_agent) {
  if (Disabled()) return errors::New("Wispen Intel is turned off (WISPEN_INTEL=0)");
  std::string base(sys::TrimSpace(sys::GetenvOr("WISPEN_INTEL_URL")));
  if (base.empty()) base = std::string(intelapi::DefaultOrigin());
  auto c = intelapi::New(base, std::move(user_agent));
  if (!c) return errors::Wrap(c.error(), "WISPEN_INTEL_URL");
  return c;
}

}  // namespace wispen::intel
