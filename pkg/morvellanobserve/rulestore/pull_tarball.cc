// The tarball unpacker of a pull. The gzip layer is our own (zlib) so that
// the decompressed stream passes through one bounded reader before the tar
// reader (libarchive, tar formats only) sees it: the uncompressed limit then
// counts every byte of the stream, headers and padding included.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <optional>

#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/rulestore/pull.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::rulestore {

namespace {

namespace tr = threatrules;

inline constexpr errors::Sentinel ErrTarLimit{"tarball exceeds the uncompressed limit"};

std::string Suffixes() {
  return fmt::format("{}, {}, {}", tr::Suffix(tr::FileKind::kRule),
                     tr::Suffix(tr::FileKind::kCatalog), tr::Suffix(tr::FileKind::kPredicates));
}

// A gzip stream over bytes in memory; concatenated members are read in turn.
class GzipReader {
 public:
  explicit GzipReader(std::string_view bytes) : bytes_(bytes) {}
  ~GzipReader() {
    if (open_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Checks the first member's header.
  Status Open() {
    if (bytes_.size() < 10) return errors::New("unexpected EOF");
    if (static_cast<unsigned char>(bytes_[0]) != 0x1f ||
        static_cast<unsigned char>(bytes_[1]) != 0x8b || bytes_[2] != 8)
      return errors::New("invalid header");
    return Start(0);
  }

  // Up to `n` bytes into `out`; 0 at the end of the stream.
  Result<size_t> Read(char* out, size_t n) {
    while (true) {
      if (done_) return size_t{0};
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(n);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        size_t used = bytes_.size() - z_.avail_in;
        if (used >= bytes_.size()) {
          done_ = true;
        } else {
          // Another member follows.
          if (bytes_.size() - used < 10 || static_cast<unsigned char>(bytes_[used]) != 0x1f ||
              static_cast<unsigned char>(bytes_[used + 1]) != 0x8b)
            return errors::New("gzip: invalid header");
          inflateEnd(&z_);
          open_ = false;
          if (auto st = Start(used); !st) return st.error();
        }
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_OK || (rc == Z_BUF_ERROR && got > 0)) {
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_BUF_ERROR) return errors::New("unexpected EOF");
      if (rc == Z_DATA_ERROR)
        return errors::New(z_.msg && std::strstr(z_.msg, "check") ? "gzip: invalid checksum"
                                                                  : "gzip: invalid data");
      return errors::Errorf("gzip: inflate error {}", rc);
    }
  }

 private:
  Status Start(size_t offset) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return errors::New("cannot start the gzip reader");
    open_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes_.data() + offset));
    z_.avail_in = static_cast<uInt>(bytes_.size() - offset);
    return {};
  }

  std::string_view bytes_;
  z_stream z_{};
  bool open_ = false;
  bool done_ = false;
};

// Cuts every read to the budget left; once it is spent, a one-byte probe
// tells the end of the stream (passed on) from an overrun.
class BoundedReader {
 public:
  BoundedReader(GzipReader& in, int64_t budget) : in_(in), budget_(budget), limit_(budget) {}

  Result<size_t> Read(char* out, size_t n) {
    if (budget_ <= 0) {
      char probe;
      auto got = in_.Read(&probe, 1);
      if (!got) return got.error();
      if (*got == 0) return size_t{0};
      return Error(ErrTarLimit);
    }
    if (static_cast<int64_t>(n) > budget_) n = static_cast<size_t>(budget_);
    auto got = in_.Read(out, n);
    if (!got) return got.error();
    budget_ -= static_cast<int64_t>(*got);
    return *got;
  }
  int64_t limit() const { return limit_; }

 private:
  GzipReader& in_;
  int64_t budget_;
  int64_t limit_;
};

// What libarchive's read callback works with; the first error met is kept
// so it can be told apart from libarchive's own.
struct ArchiveInput {
  BoundedReader* reader;
  std::string buffer = std::string(64 * 1024, '\0');
  std::optional<Error> failure = {};
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** block) {
  auto* src = static_cast<ArchiveInput*>(data);
  auto got = src->reader->Read(src->buffer.data(), src->buffer.size());
  if (!got) {
    src->failure = got.error();
    archive_set_error(a, EIO, "%s", got.error().Message().c_str());
    return -1;
  }
  *block = src->buffer.data();
  return static_cast<la_ssize_t>(*got);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The error of a failed libarchive call: an overrun as the limit error, a
// failure of the gzip layer or libarchive's own text after "tar: ".
Error ReadFailure(struct archive* a, const ArchiveInput& src, int64_t limit) {
  if (src.failure) {
    if (errors::Is(*src.failure, ErrTarLimit))
      return errors::Errorf("tarball exceeds the {}-byte uncompressed limit for a rule pack",
                            limit);
    return errors::Wrap(*src.failure, "tar");
  }
  const char* text = archive_error_string(a);
  return errors::Errorf("tar: {}", text ? text : "unreadable archive");
}

// Cleans a slash path the way a path cleaner does: repeated separators and
// "." elements dropped, ".." applied. Absolute stays absolute.
std::string CleanPath(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(i, next - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = next + 1;
  }
  std::string out;
  if (absolute) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Writes one file below the folder open at `root_fd`: each parent folder is
// created (0755) and entered without following links, and the file is
// created or truncated owner-only, never through a link.
Status WriteBelow(int root_fd, const fs::path& root, const std::string& relative, struct archive* a,
                  const ArchiveInput& src, int64_t limit_file, int64_t limit_unpacked) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= relative.size();) {
    size_t next = relative.find('/', i);
    if (next == std::string::npos) next = relative.size();
    parts.emplace_back(relative.substr(i, next - i));
    i = next + 1;
  }
  sys::Fd dir(::dup(root_fd));
  if (dir.get() < 0) return sys::ErrnoError(errno, "open", root);
  fs::path shown = root;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    shown /= parts[k];
    if (::mkdirat(dir.get(), parts[k].c_str(), 0755) != 0 && errno != EEXIST)
      return sys::ErrnoError(errno, "mkdir", shown);
    sys::Fd sub(
        ::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return sys::ErrnoError(errno, "open", shown);
    dir = std::move(sub);
  }
  shown /= parts.back();
  sys::Fd file(::openat(dir.get(), parts.back().c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return sys::ErrnoError(errno, "open", shown);
  char buffer[64 * 1024];
  int64_t copied = 0;
  while (copied < limit_file) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buffer, limit_file - copied));
    la_ssize_t got = archive_read_data(a, buffer, want);
    if (got < 0) return ReadFailure(a, src, limit_unpacked);
    if (got == 0) break;
    const char* p = buffer;
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      ssize_t w = ::write(file.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sys::ErrnoError(errno, "write", shown);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    copied += got;
  }
  return file.Close(shown);
}

}  // namespace

Status ExtractRuleTarball(std::string_view bytes, const fs::path& dest,
                          const TarballLimits& limits) {
  GzipReader gz(bytes);
  if (auto st = gz.Open(); !st) return errors::Wrap(st.error(), "gzip");
  BoundedReader bounded(gz, limits.unpacked);
  ArchiveInput src{.reader = &bounded};

  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return errors::New("tar: cannot start the archive reader");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK)
    return ReadFailure(a.get(), src, limits.unpacked);

  std::string root_text = dest.lexically_normal().string();
  while (!root_text.empty() && root_text.size() > 1 && root_text.back() == '/')
    root_text.pop_back();
  sys::Fd root_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return sys::ErrnoError(errno, "open", dest);

  int64_t entries = 0;
  int written = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return ReadFailure(a.get(), src, limits.unpacked);
    if (++entries > limits.entries)
      return errors::Errorf("tarball has more than {} entries", limits.entries);

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    // Hard links come as regular entries that name a link target.
    bool regular = archive_entry_filetype(entry) == AE_IFREG &&
                   archive_entry_hardlink(entry) == nullptr &&
                   archive_entry_symlink(entry) == nullptr;
    tr::FileKind kind = tr::PackFileKind(name);
    if (!regular || kind == tr::FileKind::kNone) continue;

    std::string quoted = textquote::Quote(name);
    if (name.find("..") != std::string::npos)
      return errors::Errorf("archive entry {} contains a path traversal element", quoted);
    int64_t size = archive_entry_size(entry);
    if (size > limits.file)
      return errors::Errorf("archive entry {} is {} bytes, over the {}-byte limit for one {}",
                            quoted, size, limits.file,
                            kind == tr::FileKind::kRule ? "rule" : "definitions file");
    std::string clean = CleanPath(name);
    if (clean.starts_with('/'))
      return errors::Errorf("archive entry {} is an absolute path", quoted);
    std::string joined = CleanPath(root_text + "/" + clean);
    if (joined != root_text && !joined.starts_with(root_text + "/"))
      return errors::Errorf("archive entry {} resolves outside the destination directory", quoted);
    if (auto st =
            WriteBelow(root_fd.get(), dest, clean, a.get(), src, limits.file, limits.unpacked);
        !st)
      return st.error();
    ++written;
  }
  if (written == 0)
    return errors::Errorf("tarball contained no rule or definitions files ({})", Suffixes());
  return {};
}

}  // namespace wispen::morvellanobserve::rulestore
