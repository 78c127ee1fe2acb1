// The standard-input transport: one message per line, each answer written
// and flushed before the next line is read.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/mcpserver/server.h"

namespace wispen::mcpserver {

namespace {

constexpr size_t kReadChunk = size_t{64} << 10;

}  // namespace

LineWriter FdLineWriter(int fd) {
  return [fd](std::string_view line) -> Status {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        return Error::FromErrno(err, fmt::format("write answer: {}", std::strerror(err)), nullptr);
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

Status ServeStdio(const Server& server, const context::Context& ctx, int in_fd,
                  const LineWriter& out) {
  auto serve = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Status alive = ctx.Err(); !alive) return alive;
    auto answer = server.Handle(ctx, line);
    if (!answer) return {};
    answer->push_back('\n');
    return out(*answer);
  };
  // A line over the limit is never held: its bytes are dropped as they
  // arrive, and once it ends it is answered with an error, then serving
  // goes on with the next line.
  auto refuse_long = [&]() -> Status {
    if (Status alive = ctx.Err(); !alive) return alive;
    return out(LineTooLongAnswer() + "\n");
  };
  // Unhandled bytes are buf[start, end); a newline has been looked for up
  // to `scanned`, so a long line is searched once. The buffer grows with
  // the longest line, never past the limit and one read.
  std::string buf;
  buf.reserve(kReadChunk);
  size_t start = 0, scanned = 0;
  bool skipping = false;  // inside a line already over the limit
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (skipping || nl - start > kMaxMessageBytes) {
        skipping = false;
        if (Status ok = refuse_long(); !ok) return ok;
      } else if (Status ok = serve(std::string_view(buf).substr(start, nl - start)); !ok) {
        return ok;
      }
      start = scanned = nl + 1;
      continue;
    }
    scanned = buf.size();
    if (skipping || buf.size() - start > kMaxMessageBytes) {
      skipping = true;
      buf.clear();
      start = scanned = 0;
    }
    if (start > 0) {
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
    const size_t have = buf.size();
    buf.resize(have + kReadChunk);
    ssize_t n;
    do {
      n = ::read(in_fd, buf.data() + have, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      buf.resize(have);
      return Error::FromErrno(err, fmt::format("read standard input: {}", std::strerror(err)),
                              nullptr);
    }
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) {
      if (skipping) return refuse_long();
      if (buf.empty()) return {};
      if (buf.size() > kMaxMessageBytes) return refuse_long();
      return serve(buf);
    }
  }
}

}  // namespace wispen::mcpserver
