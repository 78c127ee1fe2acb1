#include "internal/sessionsync/decoded_lines.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/sessionfs/sessionfs.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::sessionsync {

namespace detail {
namespace {
constexpr errors::Sentinel kStopRead{"read stopped by its reader"};
}  // namespace

Result<ReadStart> BeginRead(int fd, int64_t limit) {
  ReadStart start;
  start.fd = fd;
  if (limit < 0) return start;
  // A read with a limit reads the file from its start and leaves the
  // descriptor's offset as it was, as positional reads do.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return sys::ErrnoError(errno, "read");
  start.restore = at;
  return start;
}

int64_t BytesToRead(int fd, int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t at = limit >= 0 ? 0 : ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  const int64_t rest = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - at);
  return limit >= 0 ? std::min(limit, rest) : rest;
}

void RestoreOffset(const ReadStart& start) {
  if (start.restore >= 0) (void)::lseek(start.fd, start.restore, SEEK_SET);
}

Error ReadError(const Status& st) {
  const int e = errors::ErrnoOf(st.error());
  if (e != 0) return sys::ErrnoError(e, "read");
  return st.error();
}

Error StopRead() { return Error(kStopRead); }

bool IsStopRead(const Error& err) { return errors::Is(err, kStopRead); }

}  // namespace detail

namespace {

// What a line of a JSON-lines file decodes to.
struct JsonLine {
  enum Kind { kBlank, kMalformed, kValue } kind = kBlank;
  json::Value value;
};

}  // namespace

Status ScanJsonObjectLines(int fd, const sessionfs::LineScanOptions& options, bool accept_null,
                           const std::function<bool(int64_t, json::Value&&)>& value,
                           const sessionfs::JsonLineCounts& counts) {
  if (linechunks::ResolveJobs(ReadJobs()) <= 1) {
    return sessionfs::ScanJsonObjectLines(fd, options, accept_null, value, counts);
  }
  return ScanDecodedLines<JsonLine>(
      fd, options,
      [accept_null](int64_t, std::string_view text) {
        JsonLine out;
        const std::string_view t = sys::TrimSpace(text);
        if (t.empty()) return out;
        auto parsed = json::Parse(t);
        if (!parsed || !(parsed->is_object() || (accept_null && parsed->is_null()))) {
          out.kind = JsonLine::kMalformed;
          return out;
        }
        out.kind = JsonLine::kValue;
        out.value = std::move(*parsed);
        return out;
      },
      [&](int64_t n, JsonLine* l) {
        if (l == nullptr || l->kind == JsonLine::kMalformed) {
          ++*counts.malformed;
          return true;
        }
        if (l->kind == JsonLine::kBlank) return true;
        return value(n, std::move(l->value));
      },
      counts.lines, counts.partial);
}

Status ScanJsonObjectFile(const std::string& path, const sessionfs::LineScanOptions& options,
                          bool accept_null,
                          const std::function<bool(int64_t, json::Value&&)>& value,
                          const sessionfs::JsonLineCounts& counts,
                          const std::function<void()>& opened) {
  auto f = sessionfs::OpenRegular(path);
  if (!f) return f.error();
  if (opened) opened();
  Status s = sessionsync::ScanJsonObjectLines(f->fd.get(), options, accept_null, value, counts);
  if (!s) return errors::Wrap(s.error(), "read {}", path);
  return {};
}

}  // namespace wispen::sessionsync
