// Managed extensions: the generic record, its rendering, refusal, removal
// and reachability rules, and the five runtimes that use it.
#include "internal/endpoint/hooks/extensions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "runtimes/pi/store/pisession.h"
#include "lib/homepath/homepath.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

// The templates, assembled into this library from the runtimes' install
// folders and extension_templates/ (see CMakeLists.txt).
#define WISPEN_EXTENSION_BLOB(name)                      \
  extern "C" const char wispen_ext_##name##_start[]; \
  extern "C" const char wispen_ext_##name##_end[];
WISPEN_EXTENSION_BLOB(amp)
WISPEN_EXTENSION_BLOB(cline)
WISPEN_EXTENSION_BLOB(pi)
WISPEN_EXTENSION_BLOB(prime)
WISPEN_EXTENSION_BLOB(omo)
WISPEN_EXTENSION_BLOB(omp)
WISPEN_EXTENSION_BLOB(shared)
WISPEN_EXTENSION_BLOB(pi_family)
WISPEN_EXTENSION_BLOB(opencode)
WISPEN_EXTENSION_BLOB(openclaw)
#undef WISPEN_EXTENSION_BLOB

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

constexpr std::string_view kExtensionFileName = "wispen.ts";
constexpr std::string_view kPlaceholderPrefix = "__WISPEN_";

struct blob {
  std::string_view name;
  const char* start;
  const char* end;
};

std::string_view BlobText(std::string_view name) {
#define WISPEN_BLOB_ROW(n) blob{#n, wispen_ext_##n##_start, wispen_ext_##n##_end}
  static const blob kBlobs[] = {WISPEN_BLOB_ROW(amp),    WISPEN_BLOB_ROW(cline),
                                WISPEN_BLOB_ROW(pi),     WISPEN_BLOB_ROW(prime),
                                WISPEN_BLOB_ROW(omo),    WISPEN_BLOB_ROW(omp),
                                WISPEN_BLOB_ROW(shared), WISPEN_BLOB_ROW(pi_family),
                                WISPEN_BLOB_ROW(opencode), WISPEN_BLOB_ROW(openclaw)};
#undef WISPEN_BLOB_ROW
  for (const blob& b : kBlobs) {
    if (b.name == name) return std::string_view(b.start, static_cast<size_t>(b.end - b.start));
  }
  return {};
}

void ReplaceAllInPlace(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// A path below the working directory given relatively, as the runtimes read
// project folders.
fs::path ProjectPath(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (std::string_view part : parts) p /= fs::path(part);
  return p.make_preferred();
}

std::optional<std::string> EnvIfSet(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool IsProject(const Level& level) { return level == kLevelProject; }
using detail::IsUser;

// The home lookup the path functions start with: a failed lookup only
// matters outside the project level.
Result<std::string> HomeForLevel(const Level& level) {
  auto home = UserHomeDir();
  if (home) return *home;
  if (IsProject(level)) return std::string();
  return home.error();
}

// Cleaned, absolute, without a trailing separator.
std::string AbsoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string CleanPath(const fs::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---- folders per member ----

// Amp's plug-in folders are those of its descriptor's plug-in files: the
// project's as given, the user's below the home, or below XDG_CONFIG_HOME
// when that names an absolute folder (the user's path below ".config").
Result<fs::path> ampPluginDir(const std::string& home, const Level& level) {
  const catalog::Descriptor& amp = catalog::Describe(catalog::Runtime::kAmp);
  if (IsProject(level)) return fs::path(amp.project_hook_file).parent_path().make_preferred();
  if (!IsUser(level)) return UnknownLevelError(level);
  const fs::path user = fs::path(amp.user_hook_file).parent_path();
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    auto expanded = homepath::ExpandTilde(xdg, home);
    if (expanded && fs::path(*expanded).is_absolute()) {
      return fs::path(*expanded) / user.lexically_relative(".config");
    }
  }
  if (!home.empty()) return fs::path(home) / user;
  return errors::New("home directory is required to resolve the Amp plugin path");
}

Result<fs::path> omoExtensionDir(const std::string& home, const Level& level) {
  if (IsProject(level)) return ProjectPath({".omo", "agent", "extensions"});
  if (!IsUser(level)) return UnknownLevelError(level);
  for (const char* name :
       {"OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR"}) {
    auto value = EnvIfSet(name);
    if (!value) continue;
    // The first variable that is set decides, even when it is empty.
    if (value->empty()) break;
    auto expanded = homepath::ExpandTilde(*value, home);
    if (!expanded) return expanded.error();
    return fs::path(*expanded) / "extensions";
  }
  if (!home.empty()) return fs::path(home) / ".omo" / "agent" / "extensions";
  return errors::New("home directory is required to resolve the Senpi extension path");
}

Result<fs::path> ompExtensionDir(const std::string& home, const Level& level) {
  if (IsProject(level)) return ProjectPath({".omp", "extensions"});
  if (!IsUser(level)) return UnknownLevelError(level);
  auto agent = OmpAgentDirForHome(home);
  if (!agent) return agent.error();
  return *agent / "extensions";
}

Result<fs::path> piUserExtensionDir(const std::string& home) {
  auto agent = pisession::AgentDir(home);
  if (!agent) return errors::Wrap(agent.error(), "resolve the Pi extension path");
  return fs::path(*agent) / "extensions";
}

Result<fs::path> primeExtensionDir(const std::string& home, const Level& level) {
  if (IsProject(level)) return ProjectPath({".prime", "agent", "extensions"});
  if (!IsUser(level)) return UnknownLevelError(level);
  const std::string dir = sys::GetenvOr("PRIME_AGENT_CODING_AGENT_DIR");
  if (!dir.empty()) {
    auto expanded = homepath::ExpandTilde(dir, home);
    if (!expanded) return expanded.error();
    return fs::path(*expanded) / "extensions";
  }
  if (!home.empty()) return fs::path(home) / ".prime" / "agent" / "extensions";
  return errors::New("home directory is required to resolve the Prime Agent extension path");
}

Result<fs::path> InFile(Result<fs::path> dir) {
  if (!dir) return dir.error();
  return *dir / kExtensionFileName;
}

Result<fs::path> WithHome(const Level& level,
                          Result<fs::path> (*for_home)(const std::string&, const Level&)) {
  auto home = HomeForLevel(level);
  if (!home) return home.error();
  return for_home(*home, level);
}

managedExtension Member(std::string platform, std::string display, std::string marker,
                        std::function<Result<fs::path>(const Level&)> path) {
  managedExtension e;
  e.platform = std::move(platform);
  e.displayName = std::move(display);
  e.marker = std::move(marker);
  e.templateText = ExtensionTemplate(e.platform);
  e.configPath = std::move(path);
  return e;
}

// The member of a runtime: its platform word, display name and marker as
// its descriptor gives them.
managedExtension MemberOf(catalog::Runtime r,
                          std::function<Result<fs::path>(const Level&)> path) {
  const catalog::Descriptor& d = catalog::Describe(r);
  return Member(std::string(catalog::Platform(r)), std::string(d.display_name),
                std::string(d.install_marker), std::move(path));
}

template <const managedExtension& (*Ext)()>
Result<HookFileStatus> InstallOf(const Level& level, const std::string& log_path,
                                 bool user_mode) {
  auto r = installRuntimeHooks(Ext().runtime(), level, log_path, user_mode);
  if (!r) return r.error();
  return Ext().reachableStatus(detail::statusFromResult(*r));
}

template <const managedExtension& (*Ext)()>
Result<HookFileStatus> UninstallOf(const Level& level, const std::string& log_path,
                                   bool user_mode) {
  auto r = uninstallRuntimeHooks(Ext().runtime(), level, log_path, user_mode);
  if (!r) return r.error();
  return Ext().reachableStatus(detail::statusFromResult(*r));
}

template <const managedExtension& (*Ext)()>
HookFileStatus StatusOf(const Level& level, const std::string& log_path, bool user_mode) {
  return Ext().reachableStatus(
      detail::statusFromResult(runtimeHookStatus(Ext().runtime(), level, log_path, user_mode)));
}

}  // namespace

namespace detail {

Result<std::string> ompProfileName(std::string_view raw) {
  const std::string name(sys::TrimSpace(raw));
  if (name.empty() || name == "default") return std::string();
  auto refuse = [&] {
    return errors::Errorf("Oh My Pi profile {} is not a valid profile name",
                          textquote::Quote(raw));
  };
  if (name == "." || name == ".." || name.back() == '.' || name.size() > 64) return refuse();
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return refuse();
  for (char c : name) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return refuse();
  }
  // Windows reserves these device names with any extension.
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return refuse();
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return refuse();
  }
  return name;
}

}  // namespace detail

std::string ExtensionTemplate(std::string_view name) {
  std::string text(BlobText(name));
  if (text.empty() || name == "shared" || name == "pi_family") return {};
  // Pieces shared by several templates stand in them as one include line
  // each, so every rendered file is complete on its own.
  ReplaceAllInPlace(text, "// __WISPEN_INCLUDE_PI_FAMILY__\n", BlobText("pi_family"));
  ReplaceAllInPlace(text, "// __WISPEN_INCLUDE_SHARED__\n", BlobText("shared"));
  return text;
}

std::vector<std::string> extensionArgv(std::string_view platform, std::string_view handler,
                                       std::string_view log_path, std::string_view config_path) {
  std::vector<std::string> argv = {std::string(handler), "--platform", std::string(platform)};
  if (!log_path.empty()) {
    argv.emplace_back("--log");
    argv.emplace_back(log_path);
  }
  if (!config_path.empty()) {
    argv.emplace_back("--config");
    argv.emplace_back(config_path);
  }
  argv.push_back(std::string(platform) + "-event");
  return argv;
}

Result<std::string> managedExtension::render(const fs::path& handler, const std::string& log_path,
                                             const fs::path& config_path) const {
  json::Writer w;
  w.BeginArray();
  for (const std::string& arg :
       extensionArgv(platform, handler.string(), log_path, config_path.string())) {
    w.String(arg);
  }
  w.EndArray();
  std::string text = templateText;
  ReplaceAllInPlace(text, kManagedMarkerPlaceholder, marker);
  if (!Contains(text, kArgvPlaceholder)) {
    return errors::Errorf("{} extension template is missing the {} placeholder", platform,
                          kArgvPlaceholder);
  }
  ReplaceAllInPlace(text, kArgvPlaceholder, w.str());
  if (Contains(text, kPlaceholderPrefix)) {
    return errors::Errorf("{} extension template contains unresolved Wispen placeholders",
                          platform);
  }
  return text;
}

Status managedExtension::install(const fs::path& path, const fs::path& handler,
                                 const std::string& log_path, const fs::path& config_path) const {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (*existing && !Contains(**existing, marker)) {
    return errors::Errorf("refusing to overwrite unmanaged {} extension at {}", displayName,
                          path.string());
  }
  auto text = render(handler, log_path, config_path);
  if (!text) return text.error();
  if (auto st = foreignfile::Write(path, *text, 0644); !st) return st.error();
  // A reinstall over an own file written with other bits still ends 0644.
  auto target = foreignfile::WriteTarget(path);
  if (target && ::chmod(target->c_str(), 0644) != 0) {
    return sys::ErrnoError(errno, "chmod", *target);
  }
  return {};
}

Result<bool> managedExtension::remove(const fs::path& path) const {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (!*existing || !Contains(**existing, marker)) return false;
  if (auto st = detail::deleteHookFile(path); !st) return st.error();
  return true;
}

bool managedExtension::installedAt(const fs::path& path) const {
  auto existing = detail::readHookFile(path);
  return existing && *existing && Contains(**existing, marker);
}

bool extensionReferencesBinary(std::string_view text, std::string_view handler) {
  if (handler.empty()) return false;
  json::Writer w;
  w.String(handler);
  const std::string& encoded = w.str();
  if (encoded.size() < 2) return false;
  return Contains(text, std::string_view(encoded).substr(1, encoded.size() - 2));
}

HookFileStatus managedExtension::reachableStatus(HookFileStatus status) const {
  if (!status.installed || status.binary_path.empty()) return status;
  struct stat st;
  if (::stat(status.binary_path.c_str(), &st) != 0) {
    status.installed = false;
    status.message = fmt::format("{} extension is installed, but Wispen hook binary is missing at {}",
                                 displayName, status.binary_path);
    return status;
  }
  auto text = detail::readHookFile(status.path);
  if (!text || !*text || !extensionReferencesBinary(**text, status.binary_path) ||
      Contains(**text, kPlaceholderPrefix)) {
    status.installed = false;
    status.message = fmt::format("{} extension at {} does not reference the active Wispen hook "
                                 "binary",
                                 displayName, status.path);
  }
  return status;
}

runtimeHooks managedExtension::runtime() const {
  runtimeHooks r;
  r.displayName = displayName;
  r.settingsPath = configPath;
  r.write = [this](const fs::path& path, const fs::path& handler, const std::string& log,
                   const fs::path& config) { return install(path, handler, log, config); };
  r.remove = [this](const fs::path& path) { return remove(path); };
  r.installed = [this](const fs::path& path) { return installedAt(path); };
  return r;
}

Result<fs::path> OmpAgentDirForHome(const std::string& home) {
  const std::string config_dir_env = sys::GetenvOr("PI_CONFIG_DIR");
  const std::string config_name = config_dir_env.empty() ? ".omp" : config_dir_env;
  const fs::path root = fs::path(home) / config_name;
  const std::string pi_profile = sys::GetenvOr("PI_PROFILE");
  auto omp_profile = EnvIfSet("OMP_PROFILE");
  auto profile = detail::ompProfileName(omp_profile ? *omp_profile : pi_profile);
  if (!profile) return profile.error();
  const std::string agent_env = sys::GetenvOr("PI_CODING_AGENT_DIR");
  if (profile->empty() && !agent_env.empty()) {
    auto pi = detail::ompProfileName(pi_profile);
    if (!pi || pi->empty() || home.empty()) return fs::path(AbsoluteClean(agent_env));
    // A PI_CODING_AGENT_DIR that only reflects the PI_PROFILE which
    // OMP_PROFILE overrode is not a choice of its own.
    const std::string reflected = CleanPath(root / "profiles" / *pi / "agent");
    if (AbsoluteClean(agent_env) != AbsoluteClean(reflected)) {
      return fs::path(AbsoluteClean(agent_env));
    }
  }
  if (home.empty()) {
    return errors::New("home directory is required to resolve the Oh My Pi agent directory");
  }
  if (!profile->empty()) return root / "profiles" / *profile / "agent";
  return root / "agent";
}

Result<fs::path> AmpPluginPathForHome(const std::string& home, const Level& level) {
  return InFile(ampPluginDir(home, level));
}
Result<fs::path> OmoExtensionPathForHome(const std::string& home, const Level& level) {
  return InFile(omoExtensionDir(home, level));
}
Result<fs::path> OmpExtensionPathForHome(const std::string& home, const Level& level) {
  return InFile(ompExtensionDir(home, level));
}
Result<fs::path> PrimeExtensionPathForHome(const std::string& home, const Level& level) {
  return InFile(primeExtensionDir(home, level));
}
Result<fs::path> PiExtensionPathForHome(const std::string& home) {
  return InFile(piUserExtensionDir(home));
}

Result<fs::path> AmpPluginPath(const Level& level) {
  return WithHome(level, AmpPluginPathForHome);
}
Result<fs::path> OmoExtensionPath(const Level& level) {
  return WithHome(level, OmoExtensionPathForHome);
}
Result<fs::path> OmpExtensionPath(const Level& level) {
  return WithHome(level, OmpExtensionPathForHome);
}
Result<fs::path> PrimeExtensionPath(const Level& level) {
  return WithHome(level, PrimeExtensionPathForHome);
}
Result<fs::path> PiExtensionPath(const Level& level) {
  if (IsProject(level)) return ProjectPath({".pi", "extensions", kExtensionFileName});
  if (!IsUser(level)) return UnknownLevelError(level);
  auto home = UserHomeDir();
  if (!home) return home.error();
  return PiExtensionPathForHome(*home);
}

const managedExtension& AmpExtension() {
  static const managedExtension* e =
      new managedExtension(MemberOf(catalog::Runtime::kAmp, AmpPluginPath));
  return *e;
}
const managedExtension& OmoExtension() {
  static const managedExtension* e = new managedExtension(
      MemberOf(catalog::Runtime::kSenpi, OmoExtensionPath));
  return *e;
}
const managedExtension& OmpExtension() {
  static const managedExtension* e = new managedExtension(
      MemberOf(catalog::Runtime::kOhMyPi, OmpExtensionPath));
  return *e;
}
const managedExtension& PiExtension() {
  static const managedExtension* e = new managedExtension(
      MemberOf(catalog::Runtime::kPi, PiExtensionPath));
  return *e;
}
const managedExtension& PrimeExtension() {
  static const managedExtension* e = new managedExtension(
      MemberOf(catalog::Runtime::kPrimeAgent, PrimeExtensionPath));
  return *e;
}

Result<AmpStatus> InstallAmp(const Level& l, const std::string& p, bool u) {
  return InstallOf<AmpExtension>(l, p, u);
}
Result<AmpStatus> UninstallAmp(const Level& l, const std::string& p, bool u) {
  return UninstallOf<AmpExtension>(l, p, u);
}
AmpStatus AmpHookStatus(const Level& l, const std::string& p, bool u) {
  return StatusOf<AmpExtension>(l, p, u);
}
Result<OmoStatus> InstallOmo(const Level& l, const std::string& p, bool u) {
  return InstallOf<OmoExtension>(l, p, u);
}
Result<OmoStatus> UninstallOmo(const Level& l, const std::string& p, bool u) {
  return UninstallOf<OmoExtension>(l, p, u);
}
OmoStatus OmoHookStatus(const Level& l, const std::string& p, bool u) {
  return StatusOf<OmoExtension>(l, p, u);
}
Result<OmpStatus> InstallOmp(const Level& l, const std::string& p, bool u) {
  return InstallOf<OmpExtension>(l, p, u);
}
Result<OmpStatus> UninstallOmp(const Level& l, const std::string& p, bool u) {
  return UninstallOf<OmpExtension>(l, p, u);
}
OmpStatus OmpHookStatus(const Level& l, const std::string& p, bool u) {
  return StatusOf<OmpExtension>(l, p, u);
}
Result<PiStatus> InstallPi(const Level& l, const std::string& p, bool u) {
  return InstallOf<PiExtension>(l, p, u);
}
Result<PiStatus> UninstallPi(const Level& l, const std::string& p, bool u) {
  return UninstallOf<PiExtension>(l, p, u);
}
PiStatus PiHookStatus(const Level& l, const std::string& p, bool u) {
  return StatusOf<PiExtension>(l, p, u);
}
Result<PrimeStatus> InstallPrime(const Level& l, const std::string& p, bool u) {
  return InstallOf<PrimeExtension>(l, p, u);
}
Result<PrimeStatus> UninstallPrime(const Level& l, const std::string& p, bool u) {
  return UninstallOf<PrimeExtension>(l, p, u);
}
PrimeStatus PrimeHookStatus(const Level& l, const std::string& p, bool u) {
  return StatusOf<PrimeExtension>(l, p, u);
}

}  // namespace wispen::endpoint::hooks
