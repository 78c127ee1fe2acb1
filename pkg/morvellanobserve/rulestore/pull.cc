// The fetch of a pull: checksum option, address rules, redirect policy, the
// bounded download and the temporary folder the pack is laid out in.
#include "pkg/morvellanobserve/rulestore/pull.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::rulestore {

namespace {

namespace tr = threatrules;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The offending byte as "U+0067 'g'" (the character only when printable).
std::string InvalidByte(unsigned char b) {
  if (b >= 0x20 && b < 0x7f) return fmt::format("U+{:04X} '{}'", b, static_cast<char>(b));
  return fmt::format("U+{:04X}", b);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The last element of a slash path (trailing slashes dropped).
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string PackSuffixList() {
  return fmt::format("{}, {} or {}", tr::Suffix(tr::FileKind::kRule),
                     tr::Suffix(tr::FileKind::kCatalog), tr::Suffix(tr::FileKind::kPredicates));
}

// A temporary folder removed with everything in it when the guard ends.
class TempFolder {
 public:
  static Result<TempFolder> Make() {
    std::string base = sys::GetenvOr("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string tmpl = (fs::path(base) / "wispen-rules-pull-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return sys::ErrnoError(errno, "mkdtemp", tmpl);
    return TempFolder(tmpl);
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

Result<std::string> ParseRulesPullSHA256(std::string_view value) {
  std::string v(sys::TrimSpace(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v.starts_with("sha256:")) v.erase(0, 7);
  if (v.empty()) return std::string();
  if (v.size() != 64) return errors::Errorf("--sha256 must be {} hex digits", 64);
  for (char c : v)
    if (HexDigit(c) < 0)
      return errors::Wrap(
          errors::Errorf("invalid byte: {}", InvalidByte(static_cast<unsigned char>(c))),
          "--sha256 must be hex");
  return v;
}

Status CheckRulesPullURL(const http::Url& url) {
  if (url.scheme == "https") {
    if (url.host.empty())
      return errors::Errorf("url {} has no host", textquote::Quote(url.Masked()));
    return {};
  }
  if (url.scheme == "http") {
    if (http::IsLoopbackHost(url.host)) return {};
    return errors::New(
        "url must use https:// (plain http:// is accepted only for a loopback host such as "
        "127.0.0.1)");
  }
  return errors::New("url must start with https://");
}

Status RulesPullCheckRedirect(const http::Url& next, const std::vector<http::Url>& via) {
  if (static_cast<int>(via.size()) >= kPullMaxRequests)
    return errors::Errorf("stopped after {} redirects", kPullMaxRequests);
  if (!via.empty() && via.front().scheme == "https" && next.scheme != "https")
    return errors::Errorf("refusing redirect from https to {}://{}", next.scheme, next.HostPort());
  if (auto st = CheckRulesPullURL(next); !st)
    return errors::Wrap(st.error(), "refusing redirect to {}", next.Masked());
  return {};
}

Status PullRulePack(const PullOptions& options, const std::function<void(std::string_view)>& print,
                    const PullInstall& install) {
  auto want = ParseRulesPullSHA256(options.sha256);
  if (!want) return want.error();

  auto url = http::ParseUrl(options.url);
  if (!url) return errors::Wrap(url.error(), "parse url");
  if (auto st = CheckRulesPullURL(*url); !st) return st.error();

  const std::string path = url->DecodedPath();
  const bool tarball = path.ends_with(".tar.gz") || path.ends_with(".tgz");
  const std::string file_name = LastElement(path);
  const tr::FileKind kind = tarball ? tr::FileKind::kNone : tr::PackFileKind(file_name);
  if (!tarball && (kind == tr::FileKind::kNone || file_name.find('\0') != std::string::npos))
    return errors::Errorf(
        "unsupported url: expected a .tar.gz/.tgz pack, or one file of a pack ({})",
        PackSuffixList());

  const std::string shown = url->Masked();
  print(fmt::format("Fetching {} (network)\u2026\n", shown));

  http::Request request;
  request.url = *url;
  request.user_agent = options.user_agent;
  request.timeout = kPullTimeout;
  request.max_requests = kPullMaxRequests;
  request.check_redirect = RulesPullCheckRedirect;
  request.body_limit = static_cast<uint64_t>(kPullMaxDownload);
  auto response = RulesPullGet(request);
  if (!response) return errors::Wrap(response.error(), "fetch");
  if (response->status != 200) return errors::Errorf("fetch {}: HTTP {}", shown, response->status);
  if (response->declared_length &&
      *response->declared_length > static_cast<uint64_t>(kPullMaxDownload))
    return errors::Errorf("download is {} bytes, over the {}-byte limit for a rule pack",
                          *response->declared_length, kPullMaxDownload);
  if (response->body_over_limit || response->body.size() > static_cast<uint64_t>(kPullMaxDownload))
    return errors::Errorf("download exceeds the {}-byte limit for a rule pack", kPullMaxDownload);

  const std::string& body = response->body;
  const std::string got = crypto::Sha256Hex(body);
  if (!want->empty()) {
    if (!ConstantTimeEqual(got, *want))
      return errors::Errorf("sha256 mismatch: downloaded {}, expected {}; nothing was installed",
                            got, *want);
    print(fmt::format("Verified sha256 {}\n", got));
  } else {
    print(fmt::format("Downloaded {} bytes, sha256 {} (pass --sha256 to verify)\n", body.size(),
                      got));
  }

  auto folder = TempFolder::Make();
  if (!folder) return folder.error();
  if (tarball) {
    if (auto st = ExtractRuleTarball(body, folder->path()); !st) return st.error();
    return install(folder->path());
  }
  if (static_cast<int64_t>(body.size()) > kPullMaxFile)
    return errors::Errorf("{} file is {} bytes, over the {}-byte limit for one {}", file_name,
                          body.size(), kPullMaxFile,
                          kind == tr::FileKind::kRule ? "rule" : "definitions file");
  fs::path target = folder->path() / file_name;
  sys::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return sys::ErrnoError(errno, "open", target);
  size_t done = 0;
  while (done < body.size()) {
    ssize_t w = ::write(fd.get(), body.data() + done, body.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "write", target);
    }
    done += static_cast<size_t>(w);
  }
  if (auto st = fd.Close(target); !st) return st.error();
  return install(target);
}

}  // namespace wispen::morvellanobserve::rulestore
