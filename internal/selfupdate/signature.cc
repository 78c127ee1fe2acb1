// Release signature verification: the release's checksums.txt must carry a
// detached OpenPGP signature by a key whose fingerprint this build pins, and
// the package's line in it must match the downloaded package. The built-in
// verifier uses librnp; the outside route runs gpgv or sqv.
#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "internal/selfupdate/selfupdate_detail.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::selfupdate::detail {

namespace {

constexpr std::string_view kChecksums = "checksums.txt";
constexpr std::string_view kSignature = "checksums.txt.sig";
constexpr std::string_view kReleaseKey = "wispen-release-key.gpg";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

Error RnpError(rnp_result_t rc) { return errors::New(rnp_result_to_string(rc)); }

// The OpenPGP library writes some diagnostics of malformed input ("wrong
// lbits" for a damaged signature) straight to standard error, whatever log
// descriptor it was given. While it reads the release's files standard error
// points at /dev/null, so the user sees only the command's own message.
class QuietStandardError {
 public:
  QuietStandardError() {
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, 2);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

struct FfiFree {
  void operator()(rnp_ffi_st* f) const { rnp_ffi_destroy(f); }
};
struct InputFree {
  void operator()(rnp_input_st* i) const { rnp_input_destroy(i); }
};
struct KeyFree {
  void operator()(rnp_key_handle_st* k) const { rnp_key_handle_destroy(k); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiFree>;
using Input = std::unique_ptr<rnp_input_st, InputFree>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyFree>;

Result<Input> MemoryInput(std::string_view bytes) {
  rnp_input_t in = nullptr;
  rnp_result_t rc = rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), true);
  if (rc != RNP_SUCCESS) return RnpError(rc);
  return Input(in);
}

// The binary form of OpenPGP data: armour removed when `armored` says so.
Result<std::string> Binary(std::string_view data) {
  if (!armored(data)) return std::string(data);
  auto in = MemoryInput(sys::TrimSpace(data));
  if (!in) return in.error();
  rnp_output_t out = nullptr;
  rnp_result_t rc = rnp_output_to_memory(&out, 0);
  if (rc != RNP_SUCCESS) return RnpError(rc);
  std::unique_ptr<rnp_output_st, rnp_result_t (*)(rnp_output_t)> guard(out, rnp_output_destroy);
  rc = rnp_dearmor(in->get(), out);
  if (rc != RNP_SUCCESS) return RnpError(rc);
  uint8_t* buf = nullptr;
  size_t len = 0;
  rc = rnp_output_memory_get_buf(out, &buf, &len, false);
  if (rc != RNP_SUCCESS) return RnpError(rc);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

std::string TakeString(char* s) {
  std::string out = s ? s : "";
  rnp_buffer_destroy(s);
  return out;
}

// The primary key's fingerprint of a key handle (its own for a primary key).
std::string PrimaryFingerprint(rnp_key_handle_t key) {
  bool primary = false;
  if (rnp_key_is_primary(key, &primary) != RNP_SUCCESS) return "";
  char* fpr = nullptr;
  rnp_result_t rc = primary ? rnp_key_get_fprint(key, &fpr) : rnp_key_get_primary_fprint(key, &fpr);
  if (rc != RNP_SUCCESS) return "";
  return Upper(TakeString(fpr));
}

bool Pinned(std::string_view fpr, const std::vector<std::string>& pinned) {
  for (const auto& p : pinned) {
    if (!fpr.empty() && sys::EqualFold(fpr, p)) return true;
  }
  return false;
}

}  // namespace

Error signatureMismatchError(std::string msg) {
  return Error::FromErrno(0, std::move(msg), &ErrSignatureMismatch);
}

std::optional<std::string> DefaultLookPath(std::string_view name) {
  const std::string path = sys::GetenvOr("PATH");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return std::nullopt;
}

bool armored(std::string_view data) {
  std::string_view t = sys::TrimSpace(data);
  return t.size() > 13 && t.starts_with("-----BEGIN PGP");
}

bool signedByPinnedKey(const std::vector<std::string>& signers,
                       const std::vector<std::string>& pinned) {
  for (const auto& s : signers) {
    if (Pinned(s, pinned)) return true;
  }
  return false;
}

std::vector<std::string> validSigFingerprints(std::string_view status_output) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < status_output.size()) {
    size_t j = status_output.find('\n', i);
    if (j == std::string_view::npos) j = status_output.size();
    auto f = Fields(status_output.substr(i, j - i));
    if (f.size() > 2 && f[0] == "[GNUPG:]" && f[1] == "VALIDSIG") out.emplace_back(f.back());
    i = j + 1;
  }
  return out;
}

Result<std::string> checksumFor(const fs::path& checksums, std::string_view name) {
  auto bytes = sys::ReadFile(checksums);
  if (!bytes) return bytes.error();
  std::vector<std::string> found;
  std::string_view text = *bytes;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto f = Fields(text.substr(i, j - i));
    if (f.size() == 2) {
      std::string_view file = f[1];
      if (file.starts_with('*')) file.remove_prefix(1);
      if (file == name) found.emplace_back(f[0]);
    }
    i = j + 1;
  }
  if (found.size() != 1)
    return errors::Errorf("signed checksums.txt has {} entries for {}, want 1", found.size(), name);
  return found.front();
}

Result<std::vector<std::string>> checksumLinks(const Package& pkg) {
  const SignedChecksums& c = pkg.Checksums;
  const int given = !c.URL.empty() + !c.SignatureURL.empty() + !c.KeyURL.empty();
  if (given == 3) return std::vector<std::string>{c.URL, c.SignatureURL, c.KeyURL};
  if (given != 0) return errors::New("the package names only some of its signed checksums' links");
  size_t slash = pkg.URL.rfind('/');
  if (slash == std::string::npos)
    return errors::Errorf("package URL {} has no file name", textquote::Quote(pkg.URL));
  const std::string base = pkg.URL.substr(0, slash);
  return std::vector<std::string>{base + "/" + std::string(kChecksums),
                                  base + "/" + std::string(kSignature),
                                  base + "/" + std::string(kReleaseKey)};
}

Result<std::vector<std::string>> openPGPSignatures(const fs::path& dir,
                                                   const std::vector<std::string>& pinned) {
  std::string files[3];
  const std::string_view names[3] = {kChecksums, kSignature, kReleaseKey};
  for (int i = 0; i < 3; ++i) {
    auto bytes = sys::ReadRegularFile(dir / names[i], kMaxSignatureFileBytes + 1);
    if (!bytes) return bytes.error();
    if (bytes->size() > kMaxSignatureFileBytes)
      return errors::Errorf("{} is larger than {} bytes", names[i], kMaxSignatureFileBytes);
    files[i] = std::move(*bytes);
  }
  const QuietStandardError quiet;
  rnp_ffi_t raw = nullptr;
  if (rnp_result_t rc = rnp_ffi_create(&raw, "GPG", "GPG"); rc != RNP_SUCCESS) return RnpError(rc);
  Ffi ffi(raw);
  // The library's own diagnostics would go to standard error.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) rnp_ffi_set_log_fd(ffi.get(), null_fd);
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_null{null_fd};

  auto key_bytes = Binary(files[2]);
  if (!key_bytes) return errors::Wrap(key_bytes.error(), "reading the release key");
  {
    auto in = MemoryInput(*key_bytes);
    if (!in) return errors::Wrap(in.error(), "reading the release key");
    if (rnp_result_t rc = rnp_import_keys(ffi.get(), in->get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
        rc != RNP_SUCCESS)
      return errors::Wrap(RnpError(rc), "reading the release key");
  }
  // Only keys whose primary key is pinned stay; any other key in the file is
  // dropped before the signature is checked.
  std::vector<std::string> drop;
  size_t kept = 0;
  {
    rnp_identifier_iterator_t it = nullptr;
    if (rnp_result_t rc = rnp_identifier_iterator_create(ffi.get(), &it, "fingerprint");
        rc != RNP_SUCCESS)
      return errors::Wrap(RnpError(rc), "reading the release key");
    const char* id = nullptr;
    while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
      rnp_key_handle_t k = nullptr;
      if (rnp_locate_key(ffi.get(), "fingerprint", id, &k) != RNP_SUCCESS || k == nullptr) continue;
      Key key(k);
      bool primary = false;
      rnp_key_is_primary(k, &primary);
      if (Pinned(PrimaryFingerprint(k), pinned)) {
        if (primary) ++kept;
      } else {
        drop.emplace_back(id);
      }
    }
    rnp_identifier_iterator_destroy(it);
  }
  for (const auto& id : drop) {
    rnp_key_handle_t k = nullptr;
    if (rnp_locate_key(ffi.get(), "fingerprint", id.c_str(), &k) != RNP_SUCCESS || k == nullptr)
      continue;
    Key key(k);
    rnp_key_remove(k, RNP_KEY_REMOVE_PUBLIC);
  }
  if (kept == 0)
    return errors::Errorf("the release's key is not a Wispen release key ({})", JoinComma(pinned));

  auto sig_bytes = Binary(files[1]);
  if (!sig_bytes)
    return signatureMismatchError(
        fmt::format("checksums.txt signature does not verify: {}", sig_bytes.error().Message()));
  auto data = MemoryInput(files[0]);
  if (!data) return data.error();
  auto sig = MemoryInput(*sig_bytes);
  if (!sig) return sig.error();
  rnp_op_verify_t op = nullptr;
  if (rnp_result_t rc = rnp_op_verify_detached_create(&op, ffi.get(), data->get(), sig->get());
      rc != RNP_SUCCESS)
    return signatureMismatchError(
        fmt::format("checksums.txt signature does not verify: {}", rnp_result_to_string(rc)));
  std::unique_ptr<rnp_op_verify_st, rnp_result_t (*)(rnp_op_verify_t)> op_guard(op,
                                                                               rnp_op_verify_destroy);
  if (rnp_result_t rc = rnp_op_verify_execute(op); rc != RNP_SUCCESS)
    return signatureMismatchError(
        fmt::format("checksums.txt signature does not verify: {}", rnp_result_to_string(rc)));
  size_t count = 0;
  rnp_op_verify_get_signature_count(op, &count);
  std::vector<std::string> signers;
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &s) != RNP_SUCCESS) continue;
    if (rnp_op_verify_signature_get_status(s) != RNP_SUCCESS) continue;
    rnp_key_handle_t k = nullptr;
    if (rnp_op_verify_signature_get_key(s, &k) != RNP_SUCCESS || k == nullptr) continue;
    Key key(k);
    std::string fpr = PrimaryFingerprint(k);
    if (!fpr.empty()) signers.push_back(std::move(fpr));
  }
  if (signers.empty()) return errors::New("checksums.txt signature names no key");
  return signers;
}

Result<std::vector<std::string>> goodSignatures(const context::Context& ctx, const fs::path& dir) {
  const fs::path key = dir / kReleaseKey;
  const fs::path sig = dir / kSignature;
  const fs::path sums = dir / kChecksums;
  for (std::string_view name : {"gpgv", "sqv"}) {
    auto found = lookPath(name);
    if (!found) continue;
    sys::RunOptions opts;
    if (name == "gpgv") {
      opts.argv = {*found,       "--homedir", dir.string(), "--keyring", key.string(),
                   "--status-fd", "1",        sig.string(), sums.string()};
    } else {
      opts.argv = {*found, "--keyring", key.string(), sig.string(), sums.string()};
    }
    opts.stderr_to = sys::RunOptions::Stderr::kCapture;
    opts.stop = [ctx] { return ctx.Done(); };
    sys::RunResult r = sys::RunProgram(opts);
    const std::string stderr_text(sys::TrimSpace(r.error_output));
    if (!r.started())
      return errors::Errorf("checksums.txt signature does not verify ({}): {}: {}", name,
                            sys::ErrnoError(r.start_error, "exec").Message(), stderr_text);
    if (!r.Succeeded()) {
      std::string cause = r.ExitCode() >= 0 ? fmt::format("exit status {}", r.ExitCode())
                                            : std::string("signal: killed");
      return signatureMismatchError(fmt::format(
          "checksums.txt signature does not verify ({}): {}: {}", name, cause, stderr_text));
    }
    if (name == "gpgv") return validSigFingerprints(r.output);
    std::vector<std::string> out;
    for (auto f : Fields(r.output)) out.emplace_back(f);
    return out;
  }
  return errors::New(
      "verifying the release signature needs gpgv or sqv; install gpgv (apt-get install gpgv, "
      "dnf install gnupg2) and retry");
}

Status fetchSignedChecksums(Applier& a, const context::Context& ctx,
                            const std::vector<std::string>& links, const fs::path& dir,
                            bool builtin) {
  const std::string_view names[3] = {kChecksums, kSignature, kReleaseKey};
  for (int i = 0; i < 3; ++i) {
    auto got = download(a, ctx, links[static_cast<size_t>(i)], dir / names[i]);
    if (!got) return errors::Wrap(got.error(), "download {}", names[i]);
  }
  const std::vector<std::string> pinned = usablePinnedKeys();
  auto signers = builtin ? openPGPSignatures(dir, pinned) : goodSignatures(ctx, dir);
  if (!signers) return signers.error();
  if (!signedByPinnedKey(*signers, pinned))
    return errors::Errorf("checksums.txt is not signed by a Wispen release key ({})",
                          JoinComma(pinned));
  return {};
}

Status verifyReleaseSignature(Applier& a, const context::Context& ctx, std::string_view digest,
                              const fs::path& stage, const Package& pkg) {
  auto links = checksumLinks(pkg);
  if (!links) return links.error();
  std::string tmpl = (stage / "verify-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return sys::ErrnoError(errno, "mkdtemp", tmpl);
  const fs::path dir = tmpl;
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_dir{dir};
  auto fetched = fetchSignedChecksums(a, ctx, *links, dir, true);
  if (!fetched && errors::Is(fetched.error(), ErrSignatureMismatch)) {
    // A release being published can briefly pair a new checksums.txt with
    // an old signature: one more try after a pause.
    if (sleepFor(ctx, std::chrono::seconds(5))) return fetched;
    fetched = fetchSignedChecksums(a, ctx, *links, dir, true);
  }
  if (!fetched) return fetched;
  auto want = checksumFor(dir / kChecksums, fileName(pkg));
  if (!want) return want.error();
  // The package was hashed while it downloaded; that digest is held to the
  // signed line.
  return verifyDigest(digest, *want);
}

std::function<std::optional<std::string>(std::string_view)> lookPath = DefaultLookPath;

}  // namespace wispen::selfupdate::detail
