// DeepSeek Harness hook-bridge probe: every place dsh could load its hook
// bridge from (the package that ships with dsh, each profile, each patch
// entry that mounts the bridge by path at the system's hooks file), each
// judged by whether the bridge, its protocol package and its peers resolve
// at exactly the running dsh's version. Reads only; installs nothing and
// starts `dsh --version` only when the dsh package cannot be found on disk.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/regex/regex.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/yamlnode/yamlnode.h"
#include "runtimes/dsh/install/dsh.h"
#include "runtimes/dsh/install/dsh_detail.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace yn = yamlnode;

namespace {

constexpr std::string_view kBridge = "@deepseek-ai/dsh-hooks-claude-code";
constexpr std::string_view kProtocol = "@deepseek-ai/dsh-hook-protocol";
constexpr size_t kMaxLauncherBytes = 262144;
constexpr int kMaxLauncherDepth = 4;
constexpr int kMaxRootSearch = 8;

struct packageManifest {
  std::string name;
  std::string version;
  std::vector<std::string> peers;  // sorted
};

packageManifest readPackageManifest(const fs::path& dir) {
  packageManifest m;
  if (dir.empty()) return m;
  auto bytes = sys::ReadFile(dir / "package.json");
  if (!bytes) return m;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return m;
  if (const json::Value* n = v->Find("name"); n != nullptr && n->is_string()) m.name = n->text();
  if (const json::Value* n = v->Find("version"); n != nullptr && n->is_string()) {
    m.version = n->text();
  }
  if (const json::Value* p = v->Find("peerDependencies"); p != nullptr && p->is_object()) {
    for (const json::Member& member : p->members()) m.peers.push_back(member.key);
    std::sort(m.peers.begin(), m.peers.end());
    m.peers.erase(std::unique(m.peers.begin(), m.peers.end()), m.peers.end());
  }
  return m;
}

bool packagePresent(const fs::path& dir) { return !readPackageManifest(dir).version.empty(); }

fs::path Clean(const fs::path& p) { return fs::path(detail::cleanPath(p.string())); }

// node_modules/<package> from `start` upwards, skipping folders that are
// node_modules themselves.
std::optional<fs::path> resolveNodePackage(const fs::path& start, std::string_view package) {
  fs::path dir = Clean(start);
  for (;;) {
    if (dir.filename() != "node_modules") {
      fs::path candidate = dir / "node_modules" / fs::path(package);
      if (packagePresent(candidate)) return candidate;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

// The folder at or above `path` (eight at most) whose manifest names `package`.
std::optional<fs::path> packageRootFor(const fs::path& path, std::string_view package) {
  fs::path dir = Clean(path);
  for (int i = 0; i < kMaxRootSearch; ++i) {
    if (readPackageManifest(dir).name == package) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return std::nullopt;
}

const regex::Regex& ShimPattern() {
  static const regex::Regex* const kRe = new regex::Regex(*regex::Regex::Compile(
      R"((?:%~?dp0%?|\$basedir(?:_win)?)[\\/]+(node_modules[\\/]+@deepseek-ai[\\/]+dsh)[\\/]+lib[\\/]+bin\.js)"));
  return *kRe;
}
const regex::Regex& AbsolutePattern() {
  static const regex::Regex* const kRe = new regex::Regex(
      *regex::Regex::Compile(R"((/[^\s"'$]*/node_modules/@deepseek-ai/dsh)/lib/bin\.js)"));
  return *kRe;
}
const regex::Regex& LauncherPattern() {
  static const regex::Regex* const kRe =
      new regex::Regex(*regex::Regex::Compile(R"((/[^\s"'$]*/bin/dsh)\b)"));
  return *kRe;
}

std::string Group(std::string_view text, const regex::Match& m, int g) {
  if (m.size() < static_cast<size_t>(2 * g + 2) || m[2 * g] < 0) return "";
  return std::string(
      text.substr(static_cast<size_t>(m[2 * g]), static_cast<size_t>(m[2 * g + 1] - m[2 * g])));
}

}  // namespace

namespace detail {

std::string dshPackageFromLauncher(const fs::path& launcher, int depth) {
  if (depth > kMaxLauncherDepth) return "";
  std::error_code ec;
  fs::path resolved = fs::canonical(launcher, ec);
  if (ec) resolved = launcher;
  if (resolved.filename() == "bin.js" && resolved.parent_path().filename() == "lib") {
    return resolved.parent_path().parent_path().string();
  }
  if (!fs::is_regular_file(resolved, ec)) return "";
  const auto size = fs::file_size(resolved, ec);
  if (ec || size > kMaxLauncherBytes) return "";
  auto bytes = sys::ReadFile(resolved);
  if (!bytes) return "";
  const std::string& text = *bytes;
  if (regex::Match m = ShimPattern().FindSubmatchIndex(text); !m.empty()) {
    std::string rel = Group(text, m, 1);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return (resolved.parent_path() / rel).string();
  }
  if (regex::Match m = AbsolutePattern().FindSubmatchIndex(text); !m.empty()) {
    return Group(text, m, 1);
  }
  for (const regex::Match& m : LauncherPattern().FindAllSubmatchIndex(text)) {
    const std::string next = Group(text, m, 1);
    if (next.empty() || next == resolved.string() || next == launcher.string()) continue;
    std::string found = dshPackageFromLauncher(next, depth + 1);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace detail

namespace {

// `name` on PATH. Empty and relative entries are skipped, so a checkout
// cannot plant a ./dsh that every status call would run.
std::string lookDshPath(std::string_view name) {
  const std::string path = sys::GetenvOr("PATH");
  size_t from = 0;
  while (from <= path.size()) {
    size_t colon = path.find(':', from);
    std::string dir =
        path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    from = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return "";
}

std::string RunFailure(const sys::RunResult& r) {
  if (!r.started()) return std::strerror(r.start_error);
  if (r.timed_out) return "timed out after 10s";
  if (r.TermSignal() != 0) return fmt::format("signal: {}", strsignal(r.TermSignal()));
  return fmt::format("exit status {}", r.ExitCode());
}

DshBridgeRoute evaluateBridge(DshBridgeRoute route, const fs::path& bridge_dir,
                              const std::string& dsh_version, const std::string& node_modules,
                              bool installation) {
  const packageManifest bridge = readPackageManifest(bridge_dir);
  route.BridgePath = bridge_dir.string();
  route.BridgeVersion = bridge.version;
  std::error_code ec;
  fs::path base = fs::canonical(bridge_dir, ec);
  if (ec) base = bridge_dir;
  auto resolve = [&](std::string_view package, bool fallback) -> std::optional<fs::path> {
    if (auto p = resolveNodePackage(base, package)) return p;
    if (fallback && !node_modules.empty()) {
      fs::path candidate = fs::path(node_modules) / fs::path(package);
      if (packagePresent(candidate)) return candidate;
    }
    return std::nullopt;
  };
  auto protocol = resolve(kProtocol, installation);
  if (protocol) route.ProtocolVersion = readPackageManifest(*protocol).version;
  std::vector<std::string> missing;
  if (!(installation && node_modules.empty())) {
    for (const std::string& peer : bridge.peers) {
      if (peer == kProtocol) continue;
      if (!resolve(peer, installation)) missing.push_back(peer);
    }
  }
  if (!protocol) {
    route.Status = "protocol_missing";
    route.Detail = fmt::format("{} {} is installed at {} but {} is not resolvable from it", kBridge,
                               bridge.version, bridge_dir.string(), kProtocol);
  } else if (!missing.empty()) {
    std::string names;
    for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
    route.Status = "peers_missing";
    route.Detail = fmt::format(
        "{} {} at {} cannot resolve {} from where it is; a bridge mounted by path needs its dsh "
        "peers next to it, for example node_modules links into the dsh installation",
        kBridge, bridge.version, bridge_dir.string(), names);
  } else if (!dsh_version.empty()) {
    if (bridge.version == dsh_version && route.ProtocolVersion == dsh_version) {
      route.Status = "ok";
      route.Detail.clear();
    } else {
      route.Status = "version_mismatch";
      route.Detail =
          fmt::format("dsh is {} but {} is {} and {} is {}; both must match dsh exactly",
                      dsh_version, kBridge, bridge.version, kProtocol, route.ProtocolVersion);
    }
  } else {
    route.Status = "unverified";
    route.Detail =
        fmt::format("{} {} resolves, but the running dsh version could not be determined", kBridge,
                    bridge.version);
  }
  return route;
}

bool IsBadStatus(const DshBridgeRoute& r) {
  return r.Status == "version_mismatch" || r.Status == "protocol_missing" ||
         r.Status == "peers_missing";
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void WriteRoute(json::Writer& w, const DshBridgeRoute& r) {
  w.BeginObject();
  w.Key("kind");
  w.String(r.Kind);
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("name", r.Name);
  text("path", r.Path);
  text("bridge_path", r.BridgePath);
  text("bridge_version", r.BridgeVersion);
  text("protocol_version", r.ProtocolVersion);
  w.Key("status");
  w.String(r.Status);
  text("detail", r.Detail);
  w.EndObject();
}

}  // namespace

namespace detail {

void WriteDshBridgeReport(json::Writer& w, const DshBridgeReport& report) {
  w.BeginObject();
  if (!report.DshVersion.empty()) {
    w.Key("dsh_version");
    w.String(report.DshVersion);
  }
  if (!report.DshVersionError.empty()) {
    w.Key("dsh_version_error");
    w.String(report.DshVersionError);
  }
  if (report.Install) {
    w.Key("install");
    WriteRoute(w, *report.Install);
  }
  for (const auto& [key, routes] :
       {std::pair{"profiles", &report.Profiles}, std::pair{"path_mounts", &report.PathMounts}}) {
    if (routes->empty()) continue;
    w.Key(key);
    w.BeginArray();
    for (const DshBridgeRoute& r : *routes) WriteRoute(w, r);
    w.EndArray();
  }
  w.Key("ready");
  w.Bool(report.Ready);
  w.EndObject();
}

std::vector<fs::path> dshPatchLayers(const fs::path& home) {
  std::vector<fs::path> out{home / "cordis.patch.yml"};
  std::vector<fs::path> profiles;
  std::error_code ec;
  for (fs::directory_iterator it(home / "profiles", ec), end; !ec && it != end; it.increment(ec)) {
    profiles.push_back(it->path() / "cordis.patch.yml");
  }
  std::sort(profiles.begin(), profiles.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  out.insert(out.end(), profiles.begin(), profiles.end());
  return out;
}

std::vector<std::string> dshPathMountNames(const fs::path& layer, const fs::path& hooks_file) {
  std::vector<std::string> out;
  auto bytes = sys::ReadFile(layer);
  if (!bytes) return out;
  yn::Decoder decoder(*bytes);
  auto doc = decoder.Next();
  if (!doc) return out;
  const yn::Node& root = *(*doc)->content[0];
  if (root.kind != yn::Kind::kSequence) return out;
  const std::string want = detail::cleanPath(hooks_file.string());
  auto visit = [&](const yn::Node& n) {
    if (n.kind != yn::Kind::kMapping) return;
    const yn::Node* name = yn::MappingValue(n, "name");
    if (name == nullptr || name->kind != yn::Kind::kScalar ||
        !fs::path(name->value).is_absolute()) {
      return;
    }
    const yn::Node* config = yn::MappingValue(n, "config");
    if (config == nullptr || config->kind != yn::Kind::kMapping) return;
    const yn::Node* cp = yn::MappingValue(*config, "configPath");
    if (cp == nullptr || cp->kind != yn::Kind::kScalar || cp->tag != "!!str") return;
    if (detail::cleanPath(cp->value) != want) return;
    out.push_back(name->value);
  };
  for (const yn::NodePtr& item : root.content) {
    visit(*item);
    if (item->kind == yn::Kind::kMapping && !item->content.empty() &&
        item->content[0]->kind == yn::Kind::kScalar && item->content[0]->value == "insert" &&
        item->content[1]->kind == yn::Kind::kSequence) {
      for (const yn::NodePtr& inner : item->content[1]->content) visit(*inner);
    }
  }
  return out;
}

bool dshHasPathMount(const fs::path& hooks_file) {
  for (const fs::path& layer : dshPatchLayers(hooks_file.parent_path())) {
    if (!dshPathMountNames(layer, hooks_file).empty()) return true;
  }
  return false;
}

}  // namespace detail

bool DshBridgeRoute::Loads() const { return Status == "ok" || Status == "unverified"; }

namespace {

// The installation found from the launcher's package, without running
// anything; `found` is false when the package names no version.
DshInstallation probeDshPackage(bool& found) {
  DshInstallation out;
  found = true;
  const std::string launcher = lookDshPath("dsh");
  if (launcher.empty()) {
    out.error = "dsh is not on PATH";
    return out;
  }
  const std::string package = detail::dshPackageFromLauncher(launcher, 0);
  if (!package.empty()) {
    const packageManifest m = readPackageManifest(package);
    if (!m.version.empty()) {
      out.version = m.version;
      out.node_modules = (fs::path(package) / "node_modules").string();
      return out;
    }
  }
  found = false;
  return out;
}

// The first line of a version text, trimmed.
std::string FirstLine(std::string_view text) {
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(sys::TrimSpace(text));
}

}  // namespace

DshInstallation probeDshInstallationWithVersion(std::string_view version_output) {
  bool found = false;
  DshInstallation out = probeDshPackage(found);
  if (found) return out;
  const std::string first = FirstLine(version_output);
  if (first.empty() || first == "unknown") {
    out.error = "`dsh --version` gave no version";
    return out;
  }
  out.version = first;
  return out;
}

DshInstallation defaultProbeDshInstallation() {
  bool found = false;
  DshInstallation out = probeDshPackage(found);
  if (found) return out;
  const std::string launcher = lookDshPath("dsh");
  sys::RunOptions run;
  run.argv = {launcher, "--version"};
  run.deadline = std::chrono::seconds(10);
  run.own_group = true;
  run.max_output = 64 * 1024;
  sys::RunResult r = sys::RunProgram(run);
  if (!r.Succeeded()) {
    out.error = "`dsh --version` failed: " + RunFailure(r);
    return out;
  }
  const std::string first = FirstLine(r.output);
  if (first.empty()) {
    out.error = "`dsh --version` printed nothing";
    return out;
  }
  out.version = first;
  return out;
}

DshBridgeReport InspectDshBridge(const fs::path& harness_home, const fs::path& hooks_file) {
  DshBridgeReport report;
  const DshInstallation probe = probeDshInstallation();
  report.DshVersion = probe.version;
  if (!probe.error.empty()) report.DshVersionError = probe.error;
  if (!probe.node_modules.empty()) {
    DshBridgeRoute route;
    route.Kind = "install";
    route.Path = fs::path(probe.node_modules).parent_path().string();
    const fs::path bridge = fs::path(probe.node_modules) / fs::path(kBridge);
    if (packagePresent(bridge)) {
      route = evaluateBridge(route, bridge, probe.version, probe.node_modules, true);
    } else {
      route.Status = "missing";
      route.Detail = fmt::format("dsh {} does not ship {}", probe.version, kBridge);
    }
    report.Install = route;
  }
  std::vector<fs::path> profiles;
  std::error_code ec;
  for (fs::directory_iterator it(harness_home / "profiles", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec))) profiles.push_back(it->path());
  }
  std::sort(profiles.begin(), profiles.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  const bool install_loads = report.Install && report.Install->Loads();
  for (const fs::path& dir : profiles) {
    DshBridgeRoute route;
    route.Kind = "profile";
    route.Name = dir.filename().string();
    route.Path = dir.string();
    if (auto bridge = resolveNodePackage(dir, kBridge)) {
      route = evaluateBridge(route, *bridge, probe.version, probe.node_modules, true);
    } else if (install_loads) {
      route = *report.Install;
      route.Kind = "profile";
      route.Name = dir.filename().string();
      route.Path = dir.string();
    } else {
      route.Status = "missing";
      route.Detail = fmt::format("{} is not installed in profile {}", kBridge, route.Name);
    }
    report.Profiles.push_back(std::move(route));
  }
  for (const fs::path& layer : detail::dshPatchLayers(harness_home)) {
    for (const std::string& mounted : detail::dshPathMountNames(layer, hooks_file)) {
      DshBridgeRoute route;
      route.Kind = "path_mount";
      route.Path = layer.string();
      if (auto root = packageRootFor(mounted, kBridge)) {
        route = evaluateBridge(route, *root, probe.version, probe.node_modules, false);
      } else {
        route.BridgePath = mounted;
        route.Status = "missing";
        route.Detail =
            fmt::format("{} in {} is not a {} package", mounted, layer.string(), kBridge);
      }
      report.PathMounts.push_back(std::move(route));
    }
  }
  report.Ready = install_loads ||
                 std::any_of(report.PathMounts.begin(), report.PathMounts.end(),
                             [](const DshBridgeRoute& r) { return r.Loads(); }) ||
                 std::any_of(report.Profiles.begin(), report.Profiles.end(),
                             [](const DshBridgeRoute& r) { return r.Loads(); });
  return report;
}

std::string DshBridgeReport::problem() const {
  for (const DshBridgeRoute& r : PathMounts) {
    if (IsBadStatus(r)) return r.Detail;
  }
  if (Install && IsBadStatus(*Install)) return Install->Detail;
  for (const DshBridgeRoute& r : Profiles) {
    if (IsBadStatus(r)) return r.Detail;
  }
  if (!Profiles.empty()) {
    return fmt::format("{} is not part of the dsh installation and is not installed in any profile",
                       kBridge);
  }
  return fmt::format(
      "{} is not part of the dsh installation and there are no profiles under the Harness home",
      kBridge);
}

std::string DshBridgeReport::Summary() const {
  const std::string v = DshVersion.empty() ? "unknown" : DshVersion;
  for (const DshBridgeRoute& r : PathMounts) {
    if (r.Loads()) {
      return fmt::format("hook bridge {} mounted by path in {} (dsh {})", r.BridgeVersion, r.Path,
                         v);
    }
  }
  if (Install && Install->Loads()) {
    return fmt::format("hook bridge {} ships with dsh {}", Install->BridgeVersion, v);
  }
  if (Ready) {
    std::vector<std::string> loading, failing;
    for (const DshBridgeRoute& r : Profiles) (r.Loads() ? loading : failing).push_back(r.Name);
    std::string out =
        fmt::format("hook bridge loads in profile(s) {} (dsh {})", JoinNames(loading), v);
    if (!failing.empty()) {
      out +=
          fmt::format("; profile(s) {} cannot load it and boot without hooks", JoinNames(failing));
    }
    return out;
  }
  return fmt::format("hook bridge cannot be loaded by dsh {}: {}", v, problem());
}

std::string DshBridgeReport::InstallCommand(const std::string& profile) const {
  if (DshVersion.empty()) return "";
  std::string name = profile;
  if (name.empty()) {
    for (const DshBridgeRoute& r : Profiles) {
      if (r.Status == "version_mismatch" || r.Status == "protocol_missing") {
        name = r.Name;
        break;
      }
    }
  }
  if (name.empty() && Profiles.size() == 1) name = Profiles[0].Name;
  if (name.empty()) name = "<profile>";
  return fmt::format("dsh plugin --profile {} add {}@{} {}@{}", name, kBridge, DshVersion,
                     kProtocol, DshVersion);
}

std::vector<std::string> DshBridgeReport::ProfilesWithoutBridge() const {
  std::vector<std::string> out;
  if (Install && Install->Loads()) return out;
  for (const DshBridgeRoute& r : Profiles) {
    if (!r.Loads()) out.push_back(r.Name);
  }
  return out;
}

bool DshBridgeReport::PathMounted() const {
  return std::any_of(PathMounts.begin(), PathMounts.end(),
                     [](const DshBridgeRoute& r) { return r.Loads(); });
}

std::string EncodeDshBridgeReport(const DshBridgeReport& report) {
  json::Writer w;
  detail::WriteDshBridgeReport(w, report);
  return w.Take();
}

std::string DshBridgeUnavailableError::Text() const {
  std::string command = Report.InstallCommand("");
  if (command.empty()) {
    command = fmt::format("dsh plugin --profile <profile> add {}@<dsh version> {}@<dsh version>",
                          kBridge, kProtocol);
  }
  return "DeepSeek Harness hook telemetry was not installed: " + Report.problem() +
         ". A mount dsh cannot load is skipped at boot with a warning, so the hooks would record "
         "nothing. Wispen does not install packages. To add the bridge to a profile yourself, run "
         "`" +
         command +
         "` (both at exactly the dsh version), then install the hooks again. Until then, `wispen "
         "endpoint dsh sync` collects DeepSeek Harness sessions from its session store";
}

Error DshBridgeUnavailableError::ToError() const {
  return Error::FromErrno(0, Text(), &ErrDshBridgeUnavailable);
}

}  // namespace wispen::endpoint::hooks
