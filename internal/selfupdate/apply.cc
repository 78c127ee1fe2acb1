// One update run: manifest, artifact, lock, download with its digest, the
// signed checksums, a snapshot of the current install, the installer, the
// collector restart and the health check, and the rollback when any of
// them fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/service/service.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/http/http.h"
#include "lib/json/writer.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

#ifndef WISPEN_RELEASE_KEY_FINGERPRINTS
#define WISPEN_RELEASE_KEY_FINGERPRINTS ""
#endif

namespace wispen::selfupdate {

namespace fs = std::filesystem;

fs::path SystemSupportDir() { return runtimelog::config::SystemBaseDir(); }
fs::path StateDir() { return SystemSupportDir() / "updates"; }
fs::path WindowsInstallDir() {
  std::string pf = sys::GetenvOr("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files";
  return fs::path(pf) / "Wispen";
}
fs::path SystemWispenPath() { return "/opt/wispen/bin/wispen"; }

std::pair<std::string, std::optional<Error>> execRun(const context::Context& ctx,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args) {
  sys::RunOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.search_path = program.find('/') == std::string::npos;
  opts.stderr_to = sys::RunOptions::Stderr::kMerge;
  opts.stop = [ctx] { return ctx.Done(); };
  sys::RunResult r = sys::RunProgram(opts);
  if (!r.started())
    return {r.output, errors::Errorf("exec {}: {}", textquote::Quote(program),
                                     std::strerror(r.start_error))};
  if (r.timed_out) {
    auto st = ctx.Err();
    return {r.output, st ? errors::New("killed") : st.error()};
  }
  if (r.Succeeded()) return {r.output, std::nullopt};
  if (int sig = r.TermSignal(); sig != 0)
    return {r.output, errors::Errorf("signal: {}", ::strsignal(sig))};
  return {r.output, errors::ExitStatus(r.ExitCode())};
}

std::vector<std::string> DefaultPinnedReleaseKeys() {
  std::vector<std::string> out;
  std::string_view text = WISPEN_RELEASE_KEY_FINGERPRINTS;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool DefaultSleepFor(const context::Context& ctx, std::chrono::milliseconds d) {
  return ctx.WaitFor(d);
}

bool VersionLineMatches(std::string_view output, std::string_view want) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    size_t j = i;
    while (j < output.size() && !std::isspace(static_cast<unsigned char>(output[j]))) ++j;
    if (j > i) tokens.push_back(output.substr(i, j - i));
    i = j;
  }
  auto strip = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    return v;
  };
  const std::string_view w = strip(sys::TrimSpace(want));
  for (size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (tokens[k] == "version") return strip(tokens[k + 1]) == w;
  }
  return false;
}

fs::path Applier::stageDir() const { return StageDir.empty() ? StateDir() : fs::path(StageDir); }
fs::path Applier::prefix() const { return Prefix.empty() ? fs::path("/") : fs::path(Prefix); }
fs::path Applier::installDir() const { return prefix() / "opt" / "wispen"; }
fs::path Applier::binDir() const { return installDir() / "bin"; }
fs::path Applier::windowsInstallDir() const {
  return WindowsDir.empty() ? WindowsInstallDir() : fs::path(WindowsDir);
}
std::chrono::system_clock::time_point Applier::clock() const {
  return Now ? Now() : std::chrono::system_clock::now();
}
std::pair<std::string, std::optional<Error>> Applier::run(
    const context::Context& ctx, const std::string& program,
    const std::vector<std::string>& args) const {
  return Run ? Run(ctx, program, args) : execRun(ctx, program, args);
}

Applier NewApplier(std::string_view current_version) {
  Applier a;
  a.CurrentVersion = std::string(current_version);
  a.StageDir = StateDir().string();
  a.Prefix = "/";
  a.Run = execRun;
  a.Now = [] { return std::chrono::system_clock::now(); };
  return a;
}

namespace detail {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Status RestartCollectorOf(const Applier& a) {
  if (a.RestartCollector) return a.RestartCollector();
  endpoint::service::Manager m;
  m.UserMode = false;
  return m.Restart();
}

bool CollectorRunningOf(const Applier& a) {
  if (a.CollectorRunning) return a.CollectorRunning();
  endpoint::service::Manager m;
  m.UserMode = false;
  return m.Status().Running;
}

namespace {

// Removes a path when it goes out of scope.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

uint64_t maxArtifactBytes = kMaxArtifactBytes;

namespace {
std::string HexOf(const std::string& digest) {
  return crypto::Hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
}
}  // namespace

std::string packageExt(std::string_view name) {
  for (std::string_view ext : {".msi", ".zip", ".tar.gz", ".tgz", ".deb", ".rpm"}) {
    if (name.ends_with(ext)) return std::string(ext);
  }
  return ".pkg";
}

std::string fileName(const Package& pkg) {
  if (!pkg.Name.empty()) return pkg.Name;
  size_t slash = pkg.URL.rfind('/');
  return slash == std::string::npos ? pkg.URL : pkg.URL.substr(slash + 1);
}

bool isWindowsArtifact(std::string_view name) {
  return name.ends_with(".msi") || name.ends_with(".zip");
}

bool isMSI(std::string_view name) { return Lower(name).ends_with(".msi"); }

Result<std::string> download(const Applier& a, const context::Context& ctx, std::string_view url,
                             const fs::path& dest) {
  if (auto st = updatecheck::RequireSecureURL(url); !st) return st.error();
  auto u = http::ParseUrl(sys::TrimSpace(url));
  if (!u) return u.error();
  http::Request req;
  req.url = *u;
  req.user_agent = "wispen-self-update";
  req.timeout = std::chrono::seconds(600);
  // SecureRedirects counts the redirects itself.
  req.max_requests = 1000;
  req.check_redirect = updatecheck::SecureRedirects({});
  req.body_limit = maxArtifactBytes;
  req.canceled = [ctx] { return ctx.Done(); };
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return sys::ErrnoError(errno, "open", dest);
  crypto::Hasher hasher(crypto::Hasher::Algorithm::kSha256);
  req.body_sink = [&](std::string_view piece) -> Status {
    hasher.Update(piece);
    const char* p = piece.data();
    size_t n = piece.size();
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sys::ErrnoError(errno, "write", dest);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  };
  auto resp = a.HTTPClient ? a.HTTPClient(req) : http::Get(req);
  const int closed = ::close(fd);
  if (!resp) return resp.error();
  if (resp->status != 200) return errors::Errorf("HTTP {}", resp->status);
  if (resp->body_over_limit) return errors::Errorf("artifact exceeds {} bytes", maxArtifactBytes);
  if (closed != 0) return sys::ErrnoError(errno, "close", dest);
  return HexOf(hasher.Final());
}

Status verifyDigest(std::string_view got, std::string_view want) {
  if (Lower(got) == Lower(sys::TrimSpace(want))) return {};
  return errors::Errorf("sha256 mismatch: got {} want {}", got, want);
}

Status verifySHA256(const fs::path& file, std::string_view want) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "open", file);
  crypto::Hasher hasher(crypto::Hasher::Algorithm::kSha256);
  std::string buffer(256 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sys::ErrnoError(e, "read", file);
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return verifyDigest(HexOf(hasher.Final()), want);
}

Status healthCheckAt(const Applier& a, const context::Context& ctx, const fs::path& exe,
                     std::string_view want, bool wait_for_collector) {
  auto [out, err] = a.run(ctx, exe.string(), {"version"});
  const std::string trimmed(sys::TrimSpace(out));
  if (err) return errors::Wrap(*err, "run {} version: {}", exe.string(), trimmed);
  if (!VersionLineMatches(out, want))
    return errors::Errorf("installed binary reports {}, expected version {}",
                          textquote::Quote(trimmed), want);
  if (a.AllowInsecureTest || !wait_for_collector) return {};
  const auto deadline = a.clock() + std::chrono::seconds(60);
  while (true) {
    if (CollectorRunningOf(a)) return {};
    if (!(a.clock() < deadline)) return errors::New("collector service is not running after update");
    if (sleepFor(ctx, std::chrono::milliseconds(500))) {
      auto st = ctx.Err();
      return st ? errors::New("context canceled") : st.error();
    }
  }
}

void cleanupLargeUpdateArtifacts(const fs::path& stage) {
  std::error_code ec;
  for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("download") || name == "rollback" || name.starts_with("replaced-wispen-")) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

void cleanupSuccessfulUpdate(const fs::path& stage) {
  cleanupLargeUpdateArtifacts(stage);
  std::error_code ec;
  fs::remove(stage / "last_failure.json", ec);
}

void cleanupFailedUpdate(const Applier& a, std::string_view reason,
                         const std::optional<Error>& rollback_error, const ApplyResult& result) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(a.clock());
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("timestamp");
  {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    w.String(buf);
  }
  if (!result.FromVersion.empty()) {
    w.Key("from_version");
    w.String(result.FromVersion);
  }
  if (!result.ToVersion.empty()) {
    w.Key("to_version");
    w.String(result.ToVersion);
  }
  w.Key("reason");
  w.String(reason);
  w.Key("rolled_back");
  w.Bool(result.RolledBack);
  if (rollback_error) {
    w.Key("rollback_error");
    w.String(rollback_error->Message());
  }
  w.EndObject();
  (void)sys::WriteFile(a.stageDir() / "last_failure.json", w.str() + "\n", 0644);
  if (!rollback_error && result.RolledBack) cleanupLargeUpdateArtifacts(a.stageDir());
}

namespace {

Result<std::optional<fs::path>> snapshotInstall(const Applier& a) {
  struct stat st {};
  const fs::path dir = a.installDir();
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return sys::ErrnoError(errno, "stat", dir);
  }
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("{} is not a directory", dir.string());
  const fs::path snap = a.stageDir() / "rollback" / "wispen";
  std::error_code ec;
  fs::remove_all(snap, ec);
  if (ec) return sys::ErrnoError(ec.value(), "remove", snap);
  if (auto made = sys::MkdirAll(snap.parent_path(), 0755); !made) return made.error();
  if (auto copied = copyTree(dir, snap); !copied) return copied.error();
  return std::optional<fs::path>(snap);
}

Status install(const Applier& a, const context::Context& ctx, const fs::path& pkg) {
  if (a.AllowInsecureTest) return extractTarballInto(pkg, a.prefix());
  const std::string p = pkg.string();
  std::string program;
  std::vector<std::string> args;
  if (p.ends_with(".deb")) {
    program = "dpkg";
    args = {"--install", p};
  } else if (p.ends_with(".rpm")) {
    program = "rpm";
    args = {"--upgrade", "--replacepkgs", p};
  } else {
    program = "installer";
    args = {"-pkg", p, "-target", a.prefix().string()};
  }
  auto [out, err] = a.run(ctx, program, args);
  if (err) return errors::Wrap(*err, "{}", sys::TrimSpace(out));
  return {};
}

// Puts the snapshot back in place of the install directory. `restart` says
// whether the collector ran before the update and so is started again.
Status rollback(const Applier& a, const std::optional<fs::path>& snapshot, ApplyResult& result,
                bool restart) {
  if (!snapshot) return {};
  const fs::path work = a.stageDir() / "rollback";
  const fs::path restore = work / "restore";
  const fs::path failed = work / "failed-install";
  const fs::path dir = a.installDir();
  std::error_code ec;
  fs::remove_all(restore, ec);
  if (ec) return sys::ErrnoError(ec.value(), "remove", restore);
  if (auto copied = copyTree(*snapshot, restore); !copied) return copied;
  fs::remove_all(failed, ec);
  if (auto moved = movePath(dir, failed); !moved && moved.error().Errno() != ENOENT &&
                                          errors::ErrnoOf(moved.error()) != ENOENT)
    return moved;
  if (auto moved = movePath(restore, dir); !moved) {
    if (fs::exists(failed, ec)) (void)movePath(failed, dir);
    return moved;
  }
  fs::remove_all(failed, ec);
  result.RolledBack = true;
  if (a.AllowInsecureTest) return {};
  if (restart) {
    if (auto st = RestartCollectorOf(a); !st) return st;
  }
  if (auto st = endpoint::service::RestoreScriptForwarders(); !st)
    return errors::Wrap(st.error(), "restore forwarders");
  return {};
}

std::pair<ApplyResult, std::optional<Error>> installPackage(Applier& a,
                                                            const context::Context& ctx,
                                                            const Package& pkg,
                                                            std::string_view success,
                                                            ApplyResult result) {
  const fs::path stage = a.stageDir();
  if (auto st = sys::MkdirAll(stage, 0755); !st)
    return {result, errors::Wrap(st.error(), "create staging dir")};
  auto lock = acquireLock(stage / ".update.lock");
  if (!lock) {
    a.emit(false, "another update is already running: " + lock.error().Message(), result);
    return {result, errors::Wrap(lock.error(), "another update is already running")};
  }
  const fs::path pkg_path = stage / ("download" + packageExt(fileName(pkg)));
  RemoveOnExit remove_download{pkg_path};
  auto digest = download(a, ctx, pkg.URL, pkg_path);
  if (!digest) {
    a.emit(false, "download update: " + digest.error().Message(), result);
    return {result, errors::Wrap(digest.error(), "download update")};
  }
  if (auto st = verifyDigest(*digest, pkg.SHA256); !st) {
    a.emit(false, st.error().Message(), result);
    return {result, errors::Wrap(st.error(), "verify checksum")};
  }
  // Every package is held to the release's signed checksums, whatever its
  // platform: the manifest alone is not signed.
  result.Verification = "sha256+gpg";
  Status verified = [&]() -> Status {
    if (detail::usablePinnedKeys().empty()) {
      return errors::New(
          isWindowsArtifact(fileName(pkg))
              ? "verify release signature: this build pins no Wispen release key, so a Windows "
                "package cannot be verified"
              : "verify release signature: this build pins no Wispen release key, so this "
                "package cannot be verified");
    }
    if (auto st = verifyReleaseSignature(a, ctx, *digest, stage, pkg); !st)
      return errors::Wrap(st.error(), "verify release signature");
    return {};
  }();
  if (!verified) {
    a.emit(false, verified.error().Message(), result);
    return {result, verified.error()};
  }
  if (isMSI(pkg_path.filename().string()))
    return installMSI(a, ctx, pkg_path, success, pkg, std::move(result));

  // The collector is restarted, and waited for, only when the system-mode
  // collector ran before: a host whose collector runs in user mode or not
  // at all would otherwise fail every health check.
  const bool collector_was_running = !a.AllowInsecureTest && CollectorRunningOf(a);
  auto snapshot = snapshotInstall(a);
  if (!snapshot) {
    a.emit(false, "rollback snapshot failed: " + snapshot.error().Message(), result);
    return {result, errors::Wrap(snapshot.error(), "snapshot current install for rollback")};
  }
  auto fail = [&](const Error& cause, std::string reason,
                  Error returned) -> std::pair<ApplyResult, std::optional<Error>> {
    (void)cause;
    std::optional<Error> rollback_error;
    if (auto st = rollback(a, *snapshot, result, collector_was_running); !st)
      rollback_error = st.error();
    if (rollback_error) reason += "; rollback failed: " + rollback_error->Message();
    a.emit(false, reason, result);
    cleanupFailedUpdate(a, reason, rollback_error, result);
    return {result, std::move(returned)};
  };
  if (auto st = install(a, ctx, pkg_path); !st)
    return fail(st.error(), st.error().Message(), errors::Wrap(st.error(), "install update"));
  if (collector_was_running) {
    if (auto st = RestartCollectorOf(a); !st)
      return fail(st.error(), "post-install collector restart failed: " + st.error().Message(),
                  errors::Wrap(st.error(), "post-install collector restart failed"));
  }
  if (auto st = healthCheckAt(a, ctx, a.binDir() / "wispen", pkg.Version, collector_was_running);
      !st)
    return fail(st.error(), "post-install health check failed: " + st.error().Message(),
                errors::Wrap(st.error(), "post-install health check failed"));
  result.Updated = true;
  result.Message = std::string(success);
  cleanupSuccessfulUpdate(stage);
  a.emit(true, result.Message, result);
  return {result, std::nullopt};
}

}  // namespace

}  // namespace detail

std::pair<ApplyResult, std::optional<Error>> Applier::Apply(const context::Context& ctx) {
  ApplyResult result;
  if (SkipGatekeeper && !AllowInsecureTest)
    return {result, errors::New("SkipGatekeeper requires AllowInsecureTest")};
  if (AllowInsecureTest && prefix().lexically_normal() == fs::path("/"))
    return {result, errors::New("AllowInsecureTest requires a non-root install prefix")};
  result.FromVersion = CurrentVersion;
  if (sys::TrimSpace(CurrentVersion) == "dev") {
    result.Message = "dev build; skipping";
    return {result, std::nullopt};
  }
  if (!updatecheck::CanCheckVersion(CurrentVersion)) {
    result.Message = "current version cannot be compared to releases";
    return {result, std::nullopt};
  }
  updatecheck::ManifestSource src;
  src.url = sys::TrimSpace(ManifestURL).empty() ? resolveManifestURL() : ManifestURL;
  src.timeout = std::chrono::seconds(30);
  if (HTTPClient) src.client = HTTPClient;
  auto manifest = src.Fetch();
  if (!manifest) {
    emit(false, "fetch update manifest: " + manifest.error().Message(), result);
    return {result, errors::Wrap(manifest.error(), "fetch update manifest")};
  }
  auto eval = updatecheck::EvaluateManifest(CurrentVersion, *manifest);
  if (!eval) {
    emit(false, eval.error().Message(), result);
    return {result, eval.error()};
  }
  if (eval->CurrentIsDev) {
    result.Message = "dev build; skipping";
    return {result, std::nullopt};
  }
  if (!eval->UpdateAvailable) {
    result.Message = "already up to date";
    return {result, std::nullopt};
  }
  result.ToVersion = manifest->version;
  const std::string key = updatecheck::HostArtifactKey();
  auto artifact = manifest->ArtifactFor(key);
  if (!artifact) {
    Error e = errors::Errorf("no update artifact this host can install (looked for {})", key);
    emit(false, e.Message(), result);
    return {result, e};
  }
  Package pkg;
  pkg.URL = artifact->url;
  pkg.SHA256 = artifact->sha256;
  pkg.Version = manifest->version;
  const std::string success = fmt::format("updated {} -> {}", CurrentVersion, manifest->version);
  return detail::installPackage(*this, ctx, pkg, success, std::move(result));
}

std::function<std::vector<std::string>()> pinnedReleaseKeys = DefaultPinnedReleaseKeys;

std::vector<std::string> detail::usablePinnedKeys() {
  std::vector<std::string> keys = pinnedReleaseKeys();
  std::erase_if(keys, [](const std::string& k) { return sys::TrimSpace(k).empty(); });
  return keys;
}
std::function<bool(const context::Context&, std::chrono::milliseconds)> sleepFor =
    DefaultSleepFor;

}  // namespace wispen::selfupdate
