#include "internal/gitlink/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/gitlink/gitlink_detail.h"
#include "internal/gitlink/note.h"
#include "internal/runtimelog/writer/retention.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::gitlink {

void SessionEvidence::recordFile(const std::string& p, const Stamp& at) {
  auto [it, inserted] = Files.try_emplace(p, at);
  if (!inserted && at > it->second) it->second = at;
}

Stamp SessionEvidence::LastWrite(const std::vector<std::string>& paths) const {
  Stamp last;
  for (const std::string& p : paths) {
    auto it = Files.find(p);
    if (it != Files.end() && it->second > last) last = it->second;
  }
  return last;
}

namespace {

constexpr std::string_view kAlwaysFileActions[] = {"file.created", "file.modified", "file.deleted",
                                                   "file.edited"};
constexpr std::string_view kWriteOps[] = {"create", "modify", "delete", "write",
                                          "edit",   "rename", "move"};

std::string LowerTrim(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void AddUnique(std::vector<std::string>& out, std::string_view p) {
  if (p.empty()) return;
  if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
}

void CollectPatchPaths(const json::Value& v, std::vector<std::string>& out) {
  switch (v.kind()) {
    case json::Kind::kObject:
      for (const json::Member& m : v.members()) CollectPatchPaths(m.value, out);
      break;
    case json::Kind::kArray:
      for (const json::Value& item : v.items()) CollectPatchPaths(item, out);
      break;
    case json::Kind::kString: {
      const std::string& s = v.text();
      if (s.find("*** Begin Patch") == std::string::npos) break;
      std::string_view trimmed = sys::TrimSpace(s);
      if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
        if (auto decoded = json::Parse(trimmed)) {
          CollectPatchPaths(*decoded, out);
          break;
        }
      }
      for (std::string& p : PatchPaths(s)) out.push_back(std::move(p));
      break;
    }
    default:
      break;
  }
}

Stamp StampOf(const morvellanobserve::Time& t) {
  return Stamp(t.unix_seconds, t.nanos, t.offset_seconds);
}

// True when the line opens with the event's timestamp (the writer puts it
// first) and that time lies outside the window: such a line is passed over
// without decoding it. Anything less certain is left to the full decode.
bool OutsideWindowByPrefix(std::string_view line, const Stamp& since, const Stamp& until) {
  constexpr std::string_view kOpen = "{\"timestamp\":\"";
  if (!line.starts_with(kOpen)) return false;
  std::string_view rest = line.substr(kOpen.size());
  size_t end = rest.find('"');
  if (end == std::string_view::npos || rest.substr(0, end).find('\\') != std::string_view::npos) {
    return false;
  }
  auto ts = morvellanobserve::ParseTimestamp(rest.substr(0, end));
  if (!ts) return false;
  Stamp at = StampOf(*ts);
  return at < since || at > until;
}

}  // namespace

std::vector<std::string> PatchPaths(std::string_view text) {
  constexpr std::string_view kMarks[] = {
      "*** Add File:", "*** Update File:", "*** Delete File:", "*** Move to:"};
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = sys::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    for (std::string_view mark : kMarks) {
      if (line.starts_with(mark)) {
        AddUnique(out, sys::TrimSpace(line.substr(mark.size())));
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> patchPathsIn(const json::Value& v) {
  std::vector<std::string> out;
  CollectPatchPaths(v, out);
  return out;
}

std::vector<std::string> ShellWrittenPaths(std::string_view command) {
  auto parsed = morvellanobserve::shellcmd::Parse(command);
  std::vector<std::string> out;
  if (parsed.error) return out;
  for (const auto& cmd : parsed.commands) {
    for (const auto& effect : cmd.FileEffects()) {
      if (cmd.AfterCD && !path::IsAbs(effect.Path)) continue;
      AddUnique(out, effect.Path);
    }
  }
  return out;
}

std::vector<std::string> writtenPaths(const morvellanobserve::Event& e) {
  std::vector<std::string> out;
  const bool failed = e.event.action == "tool.failed";
  if (!failed && e.file && !e.file->path.empty()) {
    bool counts = std::find(std::begin(kAlwaysFileActions), std::end(kAlwaysFileActions),
                            e.event.action) != std::end(kAlwaysFileActions);
    if (!counts) {
      std::string op = LowerTrim(e.file->operation);
      counts = std::find(std::begin(kWriteOps), std::end(kWriteOps), op) != std::end(kWriteOps);
    }
    if (counts) out.push_back(e.file->path);
  }
  std::string_view command;
  if (e.command && !e.command->command.empty()) {
    command = e.command->command;
  } else if (e.tool && !e.tool->command.empty()) {
    command = e.tool->command;
  }
  if (!command.empty()) {
    for (std::string& p : ShellWrittenPaths(command)) out.push_back(std::move(p));
  }
  if (!failed && e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call &&
      !e.gen_ai->tool->call->arguments.is_null()) {
    for (std::string& p : patchPathsIn(e.gen_ai->tool->call->arguments)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

bool LineReader::readLine(std::string& line) {
  line.clear();
  bool gathered = false;
  bool dropping = false;
  size_t length = 0;
  while (true) {
    if (pos_ == end_) {
      if (eof_) break;
      size_t got = std::fread(buf_.data(), 1, buf_.size(), f_);
      if (got == 0) {
        if (std::ferror(f_)) {
          error_ = errno ? errno : EIO;
          return false;
        }
        eof_ = true;
        break;
      }
      pos_ = 0;
      end_ = got;
    }
    gathered = true;
    const char* start = buf_.data() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : end_ - pos_;
    length += take;
    if (!dropping && length > limit_) {
      dropping = true;
      line.clear();
      line.shrink_to_fit();
    }
    if (!dropping) line.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  if (!gathered) return false;
  if (dropping) {
    line.clear();
    return true;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

std::FILE* OpenLogFile(const std::string& file) {
  // Non-blocking open and a regular-file check, so a FIFO in the log's place
  // cannot hang the read.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = 0;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

namespace detail {

Status scanLogFile(const context::Context& ctx, const std::string& file, const Stamp& since,
                   const Stamp& until, const Repo& repo, Evidence& evidence,
                   std::map<std::string, std::vector<pendingPath>>& pending, PathCache& cache) {
  std::FILE* f = OpenLogFile(file);
  if (!f) {
    if (errno == ENOENT || errno == 0) return {};
    return sys::ErrnoError(errno, "open", file);
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  LineReader reader(f, kMaxLogLine);
  std::string line;
  uint64_t n = 0;
  while (true) {
    if (n++ % 4096 == 0) {
      if (Status done = ctx.Err(); !done) return done.error();
    }
    if (!reader.readLine(line)) break;
    if (line.find("\"session\"") == std::string::npos) continue;
    if (OutsideWindowByPrefix(line, since, until)) continue;
    auto decoded = morvellanobserve::UnmarshalEvent(line);
    if (!decoded) continue;
    const morvellanobserve::Event& e = *decoded;
    if (!e.session) continue;
    std::string id(sys::TrimSpace(e.session->id));
    if (id.empty()) continue;
    auto ts = morvellanobserve::ParseTimestamp(e.timestamp);
    if (!ts) continue;
    Stamp at = StampOf(*ts);
    if (at < since || at > until) continue;
    Link link{morvellanobserve::NormalizeHarnessName(e.harness.name), id, ""};
    if (!link.Valid()) continue;
    const std::string key = link.Key();
    auto [it, inserted] = evidence.try_emplace(key);
    SessionEvidence& ev = it->second;
    if (inserted) ev.Link = link;
    const std::string& reported = e.session->working_directory;
    if (ev.WorkingDirectory.empty() && path::IsAbs(reported)) {
      ev.WorkingDirectory = path::Clean(reported);
    }
    const std::string dir = !reported.empty() ? reported : ev.WorkingDirectory;
    for (const std::string& p : writtenPaths(e)) {
      if (auto rel = relPath(repo, p, dir, &cache)) {
        ev.recordFile(*rel, at);
      } else if (!path::IsAbs(p) && dir.empty()) {
        pending[key].push_back({p, at});
      }
    }
  }
  if (reader.error() != 0) return sys::ErrnoError(reader.error(), "read", file);
  return {};
}

}  // namespace detail

errors::Result<Evidence> ReadEvidence(const context::Context& ctx, const std::string& log_path,
                                      const Stamp& since, const Stamp& until, const Repo& repo) {
  Evidence evidence;
  if (log_path.empty()) return evidence;
  std::map<std::string, std::vector<detail::pendingPath>> pending;
  detail::PathCache cache;
  for (const auto& file : runtimelog::writer::RetainedPaths(log_path, 5)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    Stamp modified(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    if (modified < since) break;
    if (Status s =
            detail::scanLogFile(ctx, file.string(), since, until, repo, evidence, pending, cache);
        !s) {
      return s.error();
    }
  }
  for (auto& [key, paths] : pending) {
    auto it = evidence.find(key);
    if (it == evidence.end() || it->second.WorkingDirectory.empty()) continue;
    for (const auto& p : paths) {
      if (auto rel = detail::relPath(repo, p.path, it->second.WorkingDirectory, &cache)) {
        it->second.recordFile(*rel, p.at);
      }
    }
  }
  std::erase_if(evidence, [](const auto& kv) { return kv.second.Files.empty(); });
  return evidence;
}

}  // namespace wispen::gitlink
