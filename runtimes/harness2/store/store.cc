#include "runtimes/harness2/store/store.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "runtimes/harness2/store/harness2session_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/json/value.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

namespace wispen::harness2session {
namespace {

using json::Value;

constexpr std::array<std::string_view, 11> kSkippedDirs = {
    ".git",     "node_modules", "__pycache__",  ".venv",     "venv",        ".ocdata",
    ".ocstate", "task_folder",  "model_output", "documents", "dependencies"};
constexpr std::array<std::string_view, 6> kOpenCodeTypes = {"step_start", "step_finish", "text",
                                                            "reasoning",  "tool_use",    "error"};
constexpr std::array<std::string_view, 7> kCodexTypes = {
    "thread.started", "turn.started", "turn.completed", "turn.failed",
    "item.started",   "item.updated", "item.completed"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string Join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

using detail::Dir;

std::string Home() { return std::string(sys::TrimSpace(sys::GetenvOr("HOME"))); }

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Splits bytes into lines, holding at most kMaxLineBytes of one line. Each
// complete line goes to `line` with its text (null for an over-long line,
// whose bytes were dropped); false stops.
class LineSplitter {
 public:
  using LineFunc = std::function<bool(std::string*)>;
  explicit LineSplitter(LineFunc line) : line_(std::move(line)) {}

  bool Feed(std::string_view chunk) {
    while (!chunk.empty() && !stopped_) {
      const size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (!too_long_) {
        if (static_cast<int64_t>(cur_.size() + piece.size()) > kMaxLineBytes) {
          too_long_ = true;
          std::string().swap(cur_);
        } else {
          cur_.append(piece);
        }
      }
      if (nl == std::string_view::npos) {
        open_ = true;
        break;
      }
      open_ = false;
      bool go;
      if (too_long_) {
        too_long_ = false;
        go = line_(nullptr);
      } else {
        if (!cur_.empty() && cur_.back() == '\r') cur_.pop_back();
        go = line_(&cur_);
      }
      cur_.clear();
      if (!go) stopped_ = true;
    }
    return !stopped_;
  }
  // True when the content ended inside a line.
  bool Unterminated() const { return open_ && !stopped_; }

 private:
  LineFunc line_;
  std::string cur_;
  bool too_long_ = false;
  bool open_ = false;
  bool stopped_ = false;
};

// Reads the open file from its start into `splitter` until end of file or a
// stop; the read error as errno.
int Pump(int fd, LineSplitter& splitter) {
  std::string buf(kReadBufferBytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (!splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) return 0;
  }
}

// The format of a file from its first lines: "" when none decides one.
Result<std::string> SniffFormat(const std::string& path) {
  auto file = sessionfs::OpenRegular(path);
  if (!file) return file.error();
  std::optional<std::string> decided;
  int examined = 0;
  LineSplitter splitter([&](std::string* line) {
    ++examined;
    if (line != nullptr) decided = detail::classifyFirstLine(*line);
    return !decided && examined < kSniffLines;
  });
  if (int err = Pump(file->fd.get(), splitter); err != 0) {
    return sys::ErrnoError(err, "read", path);
  }
  return decided.value_or("");
}

const regex::Regex& AttemptPattern() {
  static const regex::Regex re = [] {
    auto r = regex::Regex::Compile(R"(_attempt(\d+)_)");
    if (!r) std::abort();
    return std::move(*r);
  }();
  return re;
}

struct Marker {
  std::string run_id;
  std::string harness;
};

std::optional<Marker> ReadMarker(const std::string& path) {
  auto info = sessionfs::Stat(path);
  if (!info || !info->IsRegular() || info->size > kMaxMarkerBytes) return std::nullopt;
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes || static_cast<int64_t>(bytes->size()) > kMaxMarkerBytes) return std::nullopt;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  Marker m;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value* f = v->Find(key);
    if (f == nullptr || f->is_null()) return std::string();
    if (!f->is_string()) return std::nullopt;
    return f->text();
  };
  auto run = text("run_id");
  auto harness = text("harness");
  if (!run || !harness) return std::nullopt;
  m.run_id = *run;
  m.harness = *harness;
  if (m.run_id.empty() && m.harness.empty()) return std::nullopt;
  return m;
}

// The walk of one root: its trajectories and, when the root or the walk
// failed, that error.
std::pair<std::vector<TrajectoryRef>, std::optional<Error>> ListRoot(const std::string& root) {
  std::vector<TrajectoryRef> out;
  auto info = sessionfs::Stat(root);
  if (!info) {
    if (errors::Is(info.error(), sys::ErrNotExist)) return {out, std::nullopt};
    return {out, errors::Wrap(info.error(), "Harness² runs directory {}", root)};
  }
  if (!info->IsDir()) {
    return {out, errors::Errorf("Harness² runs directory {} is not a directory", root)};
  }
  std::string walked = root;
  if (!sessionfs::Confined(root)) {
    std::error_code ec;
    auto real = std::filesystem::canonical(root, ec);
    if (!ec) walked = real.string();
  }
  const std::string prefix = walked == "/" ? "/" : walked + "/";
  Status walk = sessionfs::WalkDir(
      walked,
      [&](const std::string& path, const sessionfs::DirEntry* entry, const Error* err) -> Status {
        if (err != nullptr) {
          if (path == walked) return *err;
          if (entry != nullptr && entry->IsDir()) return Error(sessionfs::ErrSkipDir);
          return {};
        }
        if (entry == nullptr) return {};
        if (path == walked) return {};
        if (path.compare(0, prefix.size(), prefix) != 0) return {};
        const std::string rel = path.substr(prefix.size());
        if (entry->IsDir()) {
          if (OneOf(kSkippedDirs, entry->name) ||
              std::count(rel.begin(), rel.end(), '/') > kMaxDepthSeparators) {
            return Error(sessionfs::ErrSkipDir);
          }
          return {};
        }
        if (!S_ISREG(entry->type)) return {};
        const std::string& name = entry->name;
        if (!(name.ends_with(".jsonl") || name == "oc-output.txt")) return {};
        auto st = sessionfs::Stat(path);
        if (!st || !st->IsRegular() || st->size <= 0 || st->size > kMaxTrajectoryBytes) return {};
        auto format = SniffFormat(path);
        if (!format || format->empty()) return {};
        TrajectoryRef ref;
        ref.Path = path;
        ref.Root = walked;
        ref.Rel = rel;
        ref.Format = *format;
        ref.SizeBytes = st->size;
        ref.ModTimeUnixMS = st->ModTimeUnixMS();
        ref.Context = detail::runContext(walked, path, rel);
        out.push_back(std::move(ref));
        return {};
      });
  if (!walk) return {out, errors::Wrap(walk.error(), "Harness² runs directory {}", walked)};
  return {out, std::nullopt};
}

}  // namespace

std::string Executor(std::string_view format) {
  if (format == kCodexExec) return "codex";
  if (format == kOpenCodeRun) return "opencode";
  return "";
}

namespace detail {

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const std::string home = Home();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return Join(home, path.substr(2));
}

std::optional<std::string> classifyFirstLine(std::string_view line) {
  const std::string_view t = sys::TrimSpace(line);
  if (t.empty() || t[0] != '{') return std::nullopt;
  auto v = json::Parse(t);
  if (!v || !v->is_object()) return std::string();
  const Value* type = v->Find("type");
  if (type != nullptr && !type->is_string() && !type->is_null()) return std::string();
  const std::string kind = type != nullptr && type->is_string() ? type->text() : "";
  const bool has_session = v->Find("sessionID") != nullptr;
  if (OneOf(kOpenCodeTypes, kind) && has_session) return std::string(kOpenCodeRun);
  if (OneOf(kCodexTypes, kind)) return std::string(kCodexExec);
  if (kind == "error") return std::string(kCodexExec);
  return std::string();
}

RunContext runContext(const std::string& root, const std::string& path, const std::string& rel) {
  RunContext c;
  std::vector<std::string> segs = Split(rel, '/');
  const std::string file = segs.back();
  segs.pop_back();
  const std::vector<std::string>& dirs = segs;
  if (!dirs.empty() && (dirs[0] == "jb" || dirs[0] == "lab" || dirs[0] == "wb")) {
    c.benchmark = dirs[0];
  }
  if (c.benchmark == "jb") {
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (dirs[i] != "model_traj") continue;
      if (i >= 2) {
        c.task_id = dirs[i - 2] + "/" + dirs[i - 1];
        if (i + 1 < dirs.size()) c.label = dirs[i + 1];
      }
      break;
    }
    regex::Match m = AttemptPattern().FindSubmatchIndex(file);
    if (!m.empty() && m[2] >= 0) {
      int64_t n = 0;
      bool ok = true;
      for (int i = m[2]; i < m[3]; ++i) {
        if (n > (INT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + (file[static_cast<size_t>(i)] - '0');
      }
      if (ok) c.attempt = n;
    }
  } else if (c.benchmark == "wb") {
    if (dirs.size() >= 2 && (dirs[1] == "office" || dirs[1] == "web" || dirs[1] == "code")) {
      c.subset = dirs[1];
    }
    for (size_t j = dirs.size(); j-- > 0;) {
      if (dirs[j] != "agent") continue;
      if (j > 0) c.trial = dirs[j - 1];
      break;
    }
  } else if (c.benchmark == "lab") {
    if (dirs.size() >= 4 && dirs[1] == "results") c.run_id = dirs[3];
  }
  std::string d = Dir(path);
  const std::string root_prefix = root == "/" ? "/" : root + "/";
  for (int tries = 0; tries < 2; ++tries) {
    if (d == root || d.compare(0, root_prefix.size(), root_prefix) != 0) break;
    if (auto marker = ReadMarker(Join(d, ".adapt_complete"))) {
      if (c.run_id.empty()) c.run_id = marker->run_id;
      c.harness_fingerprint = marker->harness;
      break;
    }
    d = Dir(d);
  }
  return c;
}

}  // namespace detail

std::vector<std::string> DefaultRunsDirs() {
  const std::string env(sys::TrimSpace(sys::GetenvOr("HARNESS2_RUNS_DIR")));
  if (!env.empty()) return {detail::expandHome(env)};
  const std::string home = Home();
  if (!home.empty()) return {Join(Join(home, "harness2"), "runs")};
  return {};
}

Result<Store> NewStore(const std::vector<std::string>& dirs) {
  const std::vector<std::string> given = dirs.empty() ? DefaultRunsDirs() : dirs;
  Store store;
  std::set<std::string> seen;
  for (const std::string& entry : given) {
    const std::string trimmed(sys::TrimSpace(entry));
    if (trimmed.empty()) continue;
    std::string path = detail::expandHome(trimmed);
    if (path[0] != '/') {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      if (ec) {
        return errors::Wrap(Error(ec.message()), "Harness² runs directory {}", trimmed);
      }
      path = Join(cwd.string(), path);
    }
    path = sessionfs::detail::Clean(path);
    if (seen.insert(path).second) store.Roots.push_back(path);
  }
  return store;
}

bool Store::Exists() const {
  for (const std::string& root : Roots) {
    auto info = sessionfs::Stat(root);
    if (info && info->IsDir()) return true;
  }
  return false;
}

Listing Store::list() const {
  Listing out;
  std::set<std::string> taken;
  for (const std::string& root : Roots) {
    auto [refs, err] = ListRoot(root);
    if (err) out.errors.push_back(std::move(*err));
    for (TrajectoryRef& ref : refs) {
      if (taken.insert(ref.Path).second) out.trajectories.push_back(std::move(ref));
    }
  }
  std::stable_sort(out.trajectories.begin(), out.trajectories.end(),
                   [](const TrajectoryRef& a, const TrajectoryRef& b) {
                     if (a.ModTimeUnixMS != b.ModTimeUnixMS) {
                       return a.ModTimeUnixMS < b.ModTimeUnixMS;
                     }
                     return a.Path < b.Path;
                   });
  return out;
}

std::pair<std::vector<TrajectoryRef>, std::optional<Error>> Store::List() const {
  Listing l = list();
  std::optional<Error> err;
  if (l.errors.size() == 1) err = l.errors[0];
  if (l.errors.size() > 1) err = errors::Join(l.errors);
  return {std::move(l.trajectories), std::move(err)};
}

Status Store::Scan(const TrajectoryRef& ref, const LineSink& sink, ReadStats* stats,
                   const LineFilter& filter) const {
  ReadStats local;
  ReadStats& st = stats != nullptr ? *stats : local;
  st = ReadStats{};
  auto file = sessionfs::OpenRegular(ref.Path);
  if (!file) return file.error();
  LineSplitter splitter([&](std::string* line) {
    ++st.LinesRead;
    if (line == nullptr) {
      ++st.Malformed;
      return true;
    }
    if (sys::TrimSpace(*line).empty()) return true;
    if (filter && !filter(*line)) return true;
    auto v = json::Parse(*line);
    if (!v || !v->is_object()) {
      ++st.Malformed;
      return true;
    }
    return sink(Line{st.LinesRead, std::move(*v)});
  });
  if (int err = Pump(file->fd.get(), splitter); err != 0) {
    return sys::ErrnoError(err, "read", ref.Path);
  }
  st.Partial = splitter.Unterminated();
  return {};
}

}  // namespace wispen::harness2session
