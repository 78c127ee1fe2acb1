// The secret pre-scan: the upload as text parts, one run of the outside
// scanner over them in a private scan folder, and the refusal on a finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "internal/share/share.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/accounthome/accounthome.h"
#include "pkg/morvellanobserve/share/share.h"

namespace wispen::share {

namespace mo = morvellanobserve;

namespace {

constexpr std::string_view kScanDirPrefix = "wispen-share-scan-";
constexpr size_t kMaxOutputLine = 16 << 20;

struct FilesystemMeta {
  std::string file;
};
template <std::same_as<FilesystemMeta> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"file", &T::file}};
}
struct DataMeta {
  FilesystemMeta Filesystem;
};
template <std::same_as<DataMeta> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"Filesystem", &T::Filesystem}};
}
struct SourceMeta {
  DataMeta Data;
};
template <std::same_as<SourceMeta> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"Data", &T::Data}};
}
struct truffleHogResult {
  SourceMeta SourceMetadata;
  std::string DetectorName;
};
template <std::same_as<truffleHogResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"SourceMetadata", &T::SourceMetadata},
                    json::Field{"DetectorName", &T::DetectorName}};
}

void WalkLeaves(const json::Value& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_object()) {
    std::vector<const json::Member*> members;
    for (const auto& m : v.members()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* m : members) {
      WalkLeaves(m->value, path.empty() ? m->key : path + "." + m->key, out);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.items().size(); ++i) {
      WalkLeaves(v.items()[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if (v.is_string() && !v.text().empty()) {
    out.push_back(path + ": " + v.text() + "\n");
  }
}

template <class T>
std::vector<std::string> LeavesOf(const T& record) {
  auto tree = json::Parse(json::Marshal(record));
  if (!tree) return {};
  return shareScanLeaves(*tree);
}

std::string Digest(std::string_view text) {
  auto d = crypto::Sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The search execvp(3) does; a name with a slash is taken as it is.
Result<std::string> LookPath(const std::string& name) {
  sys::LookPathOptions look;
  look.path_default = "/bin:/usr/bin";
  if (auto found = sys::LookPath(name, look)) return *found;
  if (name.find('/') != std::string::npos) {
    return errors::Errorf("{}: no such executable file", name);
  }
  return errors::Errorf("{}: executable file not found in $PATH", name);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> shareScanLeaves(const json::Value& tree) {
  std::vector<std::string> out;
  WalkLeaves(tree, "", out);
  return out;
}

std::string shareScanPart::text() const {
  std::string out;
  for (const auto& l : leaves) out += l;
  return out;
}

std::string shareSecretsMessage(std::string_view external_id,
                                const std::vector<shareSecretFinding>& findings) {
  std::string out = fmt::format(
      "not sharing {}: TruffleHog found {} likely secret{} that Wispen's redaction left in:",
      external_id, findings.size(), findings.size() == 1 ? "" : "s");
  for (const auto& f : findings) out += fmt::format("\n  {} in {}", f.Detector, f.Where);
  out += fmt::format(
      "\nNothing was uploaded. `wispen share --print` shows the payload. Rotate any credential "
      "that is real; to share anyway, set {}=0.",
      kSecretScanEnv);
  return out;
}

std::pair<std::vector<std::string>, bool> shareScanCache::known(const shareScanPart& part) const {
  std::lock_guard lock(mu_);
  if (auto it = flagged_.find(Digest(part.text())); it != flagged_.end()) {
    return {it->second, false};
  }
  for (const auto& leaf : part.leaves) {
    if (!clean_.contains(Digest(leaf))) return {{}, false};
  }
  return {{}, true};
}

void shareScanCache::record(const shareScanPart& part, const std::vector<std::string>& detectors) {
  std::lock_guard lock(mu_);
  if (!detectors.empty()) {
    flagged_[Digest(part.text())] = detectors;
    return;
  }
  for (const auto& leaf : part.leaves) clean_.insert(Digest(leaf));
}

Result<std::string> shareSecretScannerPath() {
  const std::string value(sys::TrimSpace(sys::GetenvOr(std::string(kSecretScanEnv).c_str())));
  const std::string lower = Lower(value);
  if (lower.empty() || lower == "1" || lower == "yes" || lower == "true" || lower == "on") {
    auto found = LookPath("trufflehog");
    return found ? *found : std::string();
  }
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return std::string();
  auto found = LookPath(value);
  if (!found) {
    return errors::Wrap(found.error(), "{} names {}, which is not an executable", kSecretScanEnv,
                        textquote::Quote(value));
  }
  return *found;
}

std::vector<shareScanPart> shareScanParts(const std::vector<mo::TraceEventV1>& events,
                                          const mo::ShareTraceV1& trace) {
  std::vector<shareScanPart> parts;
  shareScanPart summary{"the trace summary", {}};
  for (auto& leaf : LeavesOf(trace)) {
    if (leaf.starts_with("provenance.generated_at: ") || leaf.starts_with("visibility: ")) {
      continue;
    }
    summary.leaves.push_back(std::move(leaf));
  }
  parts.push_back(std::move(summary));
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    std::string label = "event " + std::to_string(i + 1);
    if (!e.action.empty()) {
      label += " (" + e.action;
      if (!e.id.empty()) label += " " + e.id;
      label += ")";
    }
    parts.push_back({std::move(label), LeavesOf(e)});
  }
  return parts;
}

Result<std::vector<shareScanHit>> parseTruffleHogHits(std::string_view output,
                                                      const std::map<std::string, int64_t>& files) {
  std::vector<shareScanHit> hits;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? output.size() : nl + 1;
    if (line.size() > kMaxOutputLine) {
      return errors::New("read trufflehog output: bufio.Scanner: token too long");
    }
    std::string_view t = sys::TrimSpace(line);
    if (!t.starts_with("{")) continue;
    truffleHogResult r;
    if (!json::Unmarshal(t, r) || r.DetectorName.empty()) continue;
    shareScanHit hit;
    const std::string base = fs::path(r.SourceMetadata.Data.Filesystem.file).filename().string();
    if (auto it = files.find(base); it != files.end()) hit.part = it->second;
    hit.detector = termLine(r.DetectorName, 64);
    hits.push_back(std::move(hit));
  }
  return hits;
}

void removeStaleShareScanDirs(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  const auto now = sys::Now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    if (!p.filename().string().starts_with(kScanDirPrefix)) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - mtime < std::chrono::minutes(15)) continue;
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

fs::path defaultShareScanRootPath() {
  auto home = mo::accounthome::Lookup();
  if (!home || home->empty()) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
  }
  return fs::path(*home) / ".wispen" / "endpoint" / "share-scan";
}

std::function<fs::path()> defaultShareScanRoot = defaultShareScanRootPath;

Result<std::vector<shareScanHit>> defaultScanShareParts(const std::string& scanner,
                                                        const std::vector<shareScanPart>& parts,
                                                        std::chrono::milliseconds limit) {
  const fs::path root = defaultShareScanRoot();
  if (wispen::Status st = sys::MkdirAll(root, 0700); !st) return st.error();
  removeStaleShareScanDirs(root);
  std::string tmpl = (root / (std::string(kScanDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return sys::ErrnoError(errno, "mkdtemp", tmpl);
  const fs::path dir = tmpl;
  // The folder is opened once and the part files are made relative to it:
  // created exclusively, never through a link, owner-only from the start.
  const int dir_fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return sys::ErrnoError(errno, "open", dir);
  }
  std::vector<std::string> names;
  struct Cleanup {
    int fd;
    const fs::path& dir;
    const std::vector<std::string>& names;
    ~Cleanup() {
      for (const auto& n : names) ::unlinkat(fd, n.c_str(), 0);
      ::close(fd);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir_fd, dir, names};
  std::map<std::string, int64_t> files;
  std::string text;
  names.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = fmt::format("part-{:06d}.txt", i);
    text.clear();
    for (const auto& l : parts[i].leaves) text += l;
    const int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return sys::ErrnoError(errno, "create", dir / name);
    names.push_back(name);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        return sys::ErrnoError(e, "write", dir / name);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return sys::ErrnoError(errno, "close", dir / name);
    files[std::move(name)] = static_cast<int64_t>(i);
  }
  sys::RunOptions opts;
  opts.argv = {scanner, "filesystem", dir.string(), "--json", "--no-verification", "--no-update"};
  opts.deadline = limit;
  opts.grace = std::chrono::seconds(2);
  opts.own_group = true;
  sys::RunResult r = sys::RunProgram(opts);
  if (!r.started()) return sys::ErrnoError(r.start_error, "run", scanner);
  if (r.timed_out) return errors::New("trufflehog did not finish: context deadline exceeded");
  if (!r.Succeeded()) return errors::Errorf("trufflehog exited with status {}", r.ExitCode());
  return parseTruffleHogHits(r.output, files);
}

std::function<Result<std::vector<shareScanHit>>(
    const std::string&, const std::vector<shareScanPart>&, std::chrono::milliseconds)>
    scanShareParts = defaultScanShareParts;

Result<std::vector<shareScanHit>> scanShareSecrets(const std::vector<shareScanPart>& parts,
                                                   shareScanCache* cache) {
  auto scanner = shareSecretScannerPath();
  if (!scanner) return scanner.error();
  std::vector<shareScanHit> hits;
  if (scanner->empty()) return hits;
  std::vector<shareScanPart> aside;
  std::vector<int64_t> index;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (cache) {
      auto [detectors, clean] = cache->known(parts[i]);
      if (!detectors.empty()) {
        for (auto& d : detectors) hits.push_back({static_cast<int64_t>(i), d});
        continue;
      }
      if (clean) continue;
    }
    aside.push_back(parts[i]);
    index.push_back(static_cast<int64_t>(i));
  }
  if (aside.empty()) return hits;
  auto run = scanShareParts(*scanner, aside, std::chrono::seconds(60));
  if (!run) return run.error();
  bool unattributed = false;
  std::vector<std::vector<std::string>> noted(aside.size());
  for (const auto& h : *run) {
    if (h.part < 0 || h.part >= static_cast<int64_t>(aside.size())) {
      hits.push_back({-1, h.detector});
      unattributed = true;
      continue;
    }
    noted[h.part].push_back(h.detector);
    hits.push_back({index[h.part], h.detector});
  }
  if (cache) {
    for (size_t i = 0; i < aside.size(); ++i) {
      if (!noted[i].empty()) {
        cache->record(aside[i], noted[i]);
      } else if (!unattributed) {
        cache->record(aside[i], {});
      }
    }
  }
  return hits;
}

Status checkShareSecrets(std::string_view external_id, const std::vector<mo::TraceEventV1>& events,
                         const mo::ShareTraceV1& trace, shareScanCache* cache) {
  // With the scan off (or no scanner) nothing is flattened.
  if (auto scanner = shareSecretScannerPath(); scanner && scanner->empty()) return {};
  const auto parts = shareScanParts(events, trace);
  auto hits = scanShareSecrets(parts, cache);
  if (!hits) {
    return errors::Wrap(hits.error(),
                        "scan {} for secrets before sharing (nothing was uploaded; set {}=0 to "
                        "share without the scan)",
                        external_id, kSecretScanEnv);
  }
  std::vector<shareSecretFinding> findings;
  for (const auto& h : *hits) {
    shareSecretFinding f{h.detector, "the upload"};
    if (h.part >= 0 && h.part < static_cast<int64_t>(parts.size())) f.Where = parts[h.part].label;
    if (std::find(findings.begin(), findings.end(), f) == findings.end()) findings.push_back(f);
  }
  if (findings.empty()) return {};
  return Error::FromErrno(0, shareSecretsMessage(external_id, findings), &ErrShareSecrets);
}

}  // namespace wispen::share
