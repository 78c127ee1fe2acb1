#include "internal/sessionfs/lines.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "internal/sessionfs/sessionfs.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::sessionfs {

Status ScanLines(int fd, const LineScanOptions& options, const LineFunc& line, int64_t* lines,
                 bool* partial) {
  std::string cur;
  bool too_long = false;
  bool pending = false;
  int64_t offset = 0;
  std::string buf(options.buffer_bytes, '\0');
  auto strip_return = [&] {
    if (!cur.empty() && cur.back() == '\r') cur.pop_back();
  };
  auto finish = [&]() -> bool {
    ++*lines;
    bool go;
    if (too_long) {
      too_long = false;
      go = line(*lines, nullptr);
    } else {
      strip_return();
      go = line(*lines, &cur);
    }
    cur.clear();
    return go;
  };
  while (options.limit < 0 || offset < options.limit) {
    ssize_t n;
    if (options.limit < 0) {
      n = ::read(fd, buf.data(), buf.size());
    } else {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), options.limit - offset));
      n = ::pread(fd, buf.data(), want, offset);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read");
    }
    if (n == 0) break;
    offset += n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const bool ends = nl != std::string_view::npos;
      const std::string_view piece = ends ? chunk.substr(0, nl) : chunk;
      chunk.remove_prefix(ends ? nl + 1 : chunk.size());
      if (!too_long) {
        const int64_t with_feed = static_cast<int64_t>(cur.size() + piece.size()) + (ends ? 1 : 0);
        if (with_feed > options.max_line_bytes) {
          too_long = true;
          std::string().swap(cur);
        } else {
          cur.append(piece);
        }
      }
      pending = !ends;
      if (ends && !finish()) return {};
    }
  }
  if (!pending) return {};
  if (too_long) {
    switch (options.overlong_tail) {
      case OverlongTail::kPartial:
        *partial = true;
        break;
      case OverlongTail::kMalformed:
        (void)line(*lines + 1, nullptr);
        break;
      case OverlongTail::kCountedMalformed:
        ++*lines;
        (void)line(*lines, nullptr);
        break;
    }
    return {};
  }
  *partial = true;
  if (options.rest != nullptr) *options.rest = cur;
  if (options.hand_over_tail) {
    strip_return();
    (void)line(*lines + 1, &cur);
  }
  return {};
}

Status ScanJsonObjectLines(int fd, const LineScanOptions& options, bool accept_null,
                           const std::function<bool(int64_t, json::Value&&)>& value,
                           const JsonLineCounts& counts) {
  return ScanLines(
      fd, options,
      [&](int64_t n, std::string* text) {
        if (text == nullptr) {
          ++*counts.malformed;
          return true;
        }
        const std::string_view t = sys::TrimSpace(*text);
        if (t.empty()) return true;
        auto parsed = json::Parse(t);
        if (!parsed || !(parsed->is_object() || (accept_null && parsed->is_null()))) {
          ++*counts.malformed;
          return true;
        }
        return value(n, std::move(*parsed));
      },
      counts.lines, counts.partial);
}

std::optional<json::Value> ReadTypedHeader(const std::string& path, int64_t max_line_bytes,
                                           std::string_view type, bool trim_line,
                                           std::string_view skip_type) {
  auto f = OpenRegular(path);
  if (!f) return std::nullopt;
  std::optional<json::Value> header;
  int64_t lines = 0;
  bool partial = false;
  const LineScanOptions options{.max_line_bytes = max_line_bytes, .hand_over_tail = true};
  Status s = ScanLines(
      f->fd.get(), options,
      [&](int64_t, std::string* text) {
        if (text == nullptr) return false;
        if (sys::TrimSpace(*text).empty()) return true;
        auto parsed = trim_line ? json::Parse(sys::TrimSpace(*text)) : json::Parse(*text);
        if (parsed && parsed->is_object()) {
          const json::Value* t = parsed->Find("type");
          if (t != nullptr && t->is_string() && sys::EqualFold(sys::TrimSpace(t->text()), type)) {
            header = std::move(*parsed);
          } else if (!skip_type.empty() && t != nullptr && t->is_string() &&
                     sys::EqualFold(sys::TrimSpace(t->text()), skip_type)) {
            return true;
          }
        }
        return false;
      },
      &lines, &partial);
  if (!s) return std::nullopt;
  return header;
}

Status ScanJsonObjectFile(const std::string& path, const LineScanOptions& options, bool accept_null,
                          const std::function<bool(int64_t, json::Value&&)>& value,
                          const JsonLineCounts& counts, const std::function<void()>& opened) {
  auto f = OpenRegular(path);
  if (!f) return f.error();
  if (opened) opened();
  Status s = ScanJsonObjectLines(f->fd.get(), options, accept_null, value, counts);
  if (!s) return errors::Wrap(s.error(), "read {}", path);
  return {};
}

}  // namespace wispen::sessionfs
