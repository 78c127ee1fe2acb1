#include "internal/mcpconnect/records.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "internal/mcpconnect/records_json.h"
#include "internal/tomledit/tomledit.h"
#include "lib/civil/civil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/process.h"
#include "lib/statefile/statefile.h"
#include "lib/sys/sys.h"
#include "lib/toml/toml.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::mcpconnect {

namespace fs = std::filesystem;

namespace {
// Large enough for any runtime's state file (Claude Code's grows to a few MB).
constexpr uint64_t kMaxConfigBytes = 256ull << 20;
}  // namespace

// Options. --------------------------------------------------------------------

Result<std::string> Options::lookPath(const std::string& name) const {
  if (LookPath) return LookPath(name);
  auto found = sys::LookPath(name);
  if (!found) return errors::Errorf("exec: \"{}\": executable file not found in $PATH", name);
  return *found;
}

RunOutput Options::run(const context::Context& ctx, const std::string& exe,
                       const std::vector<std::string>& args) const {
  if (Run) return Run(ctx, exe, args);
  sys::RunOptions ro;
  ro.argv.push_back(exe);
  ro.argv.insert(ro.argv.end(), args.begin(), args.end());
  ro.stderr_to = sys::RunOptions::Stderr::kMerge;
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - context::Clock::now());
    limit = std::max(std::chrono::milliseconds(0), std::min(limit, left));
  }
  ro.deadline = limit;
  ro.own_group = true;
  ro.stop = [ctx] { return ctx.Done(); };
  sys::RunResult r = sys::RunProgram(ro);
  RunOutput out{std::move(r.output), std::nullopt};
  if (!r.started()) {
    out.err = sys::ErrnoError(r.start_error, "exec", exe);
  } else if (r.timed_out) {
    out.err = errors::Errorf("{} did not finish within {} ms", exe, limit.count());
  } else if (!r.Succeeded()) {
    out.err = r.ExitCode() >= 0 ? errors::Errorf("exit status {}", r.ExitCode())
                                : errors::Errorf("signal: {}", r.TermSignal());
  }
  return out;
}

std::chrono::system_clock::time_point Options::now() const {
  return Now ? Now() : sys::DefaultNow();
}

AuthMode Options::auth() const { return TokenEnv.empty() ? "oauth" : "token-env"; }

bool Item::Writes() const { return action == kAdd || action == kUpdate || action == kReplace; }

std::string Item::NextStep(const Options& options) const {
  if (target == nullptr) return "";
  if (action == kManual) return target->ManualSteps(options.URL);
  return target->NextStep(Auth, options.TokenEnv);
}

namespace detail {

std::function<void(const std::string& real)> beforeReplace;

// Configuration files. ---------------------------------------------------------

Result<configFile> readConfig(const std::string& path) {
  configFile f;
  f.path = path;
  f.real = path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) {
    f.real = resolved.string();
  } else if (ec != std::errc::no_such_file_or_directory) {
    return errors::Errorf("resolve {}: {}", path, ec.message());
  }
  struct stat st {};
  if (::stat(f.real.c_str(), &st) != 0) {
    if (errno == ENOENT) return f;
    return sys::ErrnoError(errno, "stat", f.real);
  }
  if (S_ISDIR(st.st_mode)) return errors::Errorf("{} is a directory", path);
  auto data = sys::ReadRegularFile(f.real, kMaxConfigBytes);
  if (!data) return data.error();
  f.data = std::move(*data);
  f.exists = true;
  f.perm = st.st_mode & 0777;
  return f;
}

errors::Status configFile::write(std::string_view text, const std::optional<std::string>* expect) const {
  const fs::path target(real);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (auto st = sys::MkdirAll(dir, 0700); !st) return st;
  std::string tmpl = (dir / ("." + target.filename().string() + ".wispen-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "create temporary file", tmpl);
  const std::string tmp = tmpl;
  bool renamed = false;
  struct Cleanup {
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};
  if (auto written = sys::WriteAllAndSync(fd, text, tmp); !written) {
    ::close(fd);
    return written.error();
  }
  if (::fchmod(fd, perm) != 0) {
    Error e = sys::ErrnoError(errno, "chmod", tmp);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return sys::ErrnoError(errno, "close", tmp);
  if (beforeReplace) beforeReplace(real);
  if (expect != nullptr) {
    std::optional<std::string> now;
    auto current = sys::ReadFile(real);
    if (current) {
      now = std::move(*current);
    } else if (!errors::Is(current.error(), sys::ErrNotExist)) {
      return current.error();
    }
    if (now != *expect) {
      return Error::FromErrno(
          0, fmt::format("{} changed while Wispen was editing it; the file was left unchanged", path),
          &ErrChanged);
    }
  }
  if (::rename(tmp.c_str(), real.c_str()) != 0) return sys::ErrnoError(errno, "rename", tmp);
  renamed = true;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

errors::Status configFile::remove() const {
  if (::unlink(real.c_str()) != 0 && errno != ENOENT) {
    return sys::ErrnoError(errno, "remove", real);
  }
  return {};
}

Result<std::string> configFile::backup(std::chrono::system_clock::time_point now) const {
  if (!exists || data.empty()) return std::string();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = fmt::format("{}.wispen.{}", real, stamp);
  // Created exclusively, so a name taken meanwhile moves on to the next;
  // the search ends after a bounded number of names.
  for (int i = 0; i < 10000; ++i) {
    std::string name = i == 0 ? base + ".bak" : fmt::format("{}.{}.bak", base, i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return sys::ErrnoError(errno, "create", name);
    }
    size_t done = 0;
    errors::Status result;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = sys::ErrnoError(errno, "write", name);
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (result && ::fsync(fd) != 0) result = sys::ErrnoError(errno, "sync", name);
    if (result && ::fchmod(fd, 0600) != 0) result = sys::ErrnoError(errno, "chmod", name);
    if (::close(fd) != 0 && result) result = sys::ErrnoError(errno, "close", name);
    if (!result) {
      ::unlink(name.c_str());
      return result.error();
    }
    return name;
  }
  return errors::Errorf("no free backup name for {}", real);
}

std::string digest(std::string_view text) { return crypto::Sha256Hex(text); }

std::string formatTime(std::chrono::system_clock::time_point t) {
  return civil::RFC3339(t, civil::Fraction::kTrimmed);
}

// The manifest. -----------------------------------------------------------------

std::string manifestPath(const std::string& home) {
  return (fs::path(home) / ".wispen" / "mcp" / "connections.json").string();
}

Result<Manifest> loadManifest(const std::string& home) {
  const std::string path = manifestPath(home);
  auto data = statefile::Read(path);
  if (!data) {
    if (errors::Is(data.error(), sys::ErrNotExist)) return Manifest{};
    return data.error();
  }
  auto value = json::Parse(*data);
  if (!value) return errors::Wrap(value.error(), "{} is not valid JSON", path);
  int64_t version = 0;
  if (const json::Value* v = value->Find("schema_version")) version = v->AsInt64().value_or(0);
  if (version != 1) {
    return errors::Errorf("{} has schema version {}; this Wispen understands {}", path, version, 1);
  }
  Manifest m;
  if (auto st = json::DecodeFrom(std::move(*value), m); !st) {
    return errors::Wrap(st.error(), "{} is not valid JSON", path);
  }
  m.SchemaVersion = 1;
  return m;
}

const Record* find(const Manifest& m, std::string_view harness, std::string_view path) {
  for (const auto& r : m.Records) {
    if (r.Harness == harness && r.Path == path) return &r;
  }
  return nullptr;
}

void drop(Manifest& m, std::string_view harness, std::string_view path) {
  std::erase_if(m.Records,
                [&](const Record& r) { return r.Harness == harness && r.Path == path; });
}

void put(Manifest& m, Record r) {
  drop(m, r.Harness, r.Path);
  m.Records.push_back(std::move(r));
  std::stable_sort(m.Records.begin(), m.Records.end(), [](const Record& a, const Record& b) {
    if (a.Harness != b.Harness) return a.Harness < b.Harness;
    return a.Path < b.Path;
  });
}

std::vector<Record> recordsFor(const Manifest& m, std::string_view harness) {
  std::vector<Record> out;
  for (const auto& r : m.Records) {
    if (r.Harness == harness) out.push_back(r);
  }
  return out;
}

errors::Status save(const Manifest& m, const std::string& home) {
  configFile f;
  f.path = f.real = manifestPath(home);
  f.perm = 0600;
  if (m.Records.empty()) return f.remove();
  if (auto st = sys::MkdirAll(fs::path(f.real).parent_path(), 0700); !st) return st;
  json::WriteOptions o;
  o.indent = true;
  Manifest out = m;
  out.SchemaVersion = 1;
  return f.write(json::Marshal(out, o) + "\n");
}

errors::Status updateManifest(const std::string& home, const std::function<void(Manifest&)>& change) {
  const fs::path dir = fs::path(manifestPath(home)).parent_path();
  if (auto st = sys::MkdirAll(dir, 0700); !st) return st;
  const fs::path lock_path = dir / "connections.json.lock";
  sys::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return sys::ErrnoError(errno, "open", lock_path);
  auto lock = morvellanobserve::filelock::Exclusive(fd.get());
  if (!lock) return errors::Wrap(lock.error(), "lock {}", lock_path.string());
  auto m = loadManifest(home);
  if (!m) return m.error();
  change(*m);
  return save(*m, home);
}

bool sameURL(std::string_view a, std::string_view b) {
  auto clean = [](std::string_view s) {
    s = sys::TrimSpace(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return clean(a) == clean(b);
}

// Document operations. ------------------------------------------------------------

bool blank(std::string_view text) { return sys::TrimSpace(text).empty(); }

Result<json::Value> parseTOML(std::string_view text) {
  if (blank(text)) return json::Value::Object();
  return toml::Decode(text);
}

namespace {
Result<json::Value> readWith(std::string_view text, const Target& t) {
  if (t.format == ConfigFormat::kTOML) return parseTOML(text);
  return jsonc::Decode(text);
}
}  // namespace

Result<std::pair<json::Value, json::Value>> parseBoth(std::string_view before,
                                                      std::string_view after, const Target& t) {
  auto b = readWith(before, t);
  if (!b) return b.error();
  auto a = readWith(after, t);
  if (!a) return errors::Errorf("Wispen's edit would not parse ({})", a.error());
  return std::pair{std::move(*b), std::move(*a)};
}

json::Value normalizeValue(const json::Value& v) {
  auto back = json::Parse(json::Encode(v));
  if (!back) return v;
  return std::move(*back);
}

json::Value dig(const json::Value& m, const std::vector<std::string>& path) {
  const json::Value* at = &m;
  for (const auto& key : path) {
    if (!at->is_object()) return json::Value::Object();
    at = at->Find(key);
    if (at == nullptr || !at->is_object()) return json::Value::Object();
  }
  if (!at->is_object()) return json::Value::Object();
  return *at;
}

void setPath(json::Value& m, const std::vector<std::string>& path, std::string_view name,
             json::Value v) {
  json::Value* at = &m;
  if (!at->is_object()) *at = json::Value::Object();
  for (const auto& key : path) {
    json::Value* next = at->Find(key);
    if (next == nullptr || !next->is_object()) {
      at->Set(key, json::Value::Object());
      next = at->Find(key);
    }
    at = next;
  }
  at->Set(std::string(name), std::move(v));
}

bool isWispenInput(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* id = v.Find("id");
  return id != nullptr && id->is_string() && id->text() == "wispen-managed-token";
}

void dropWispenInputs(json::Value& m) {
  json::Value* inputs = m.is_object() ? m.Find("inputs") : nullptr;
  if (inputs == nullptr || !inputs->is_array()) return;
  std::erase_if(inputs->mutable_items(), isWispenInput);
}

void dropEmptyTable(json::Value& m, std::string_view key) {
  if (!m.is_object()) return;
  const json::Value* v = m.Find(key);
  if (v != nullptr && v->is_object() && v->size() == 0) m.Erase(key);
}

jsonc::Value vscodeInput() {
  return jsonc::Ordered({
      jsonc::Field{"type", jsonc::String("promptString")},
      jsonc::Field{"id", jsonc::String("wispen-managed-token")},
      jsonc::Field{"description",
                   jsonc::String("Wispen Cloud MCP token (" + AccessLocation() + ")")},
      jsonc::Field{"password", jsonc::Bool(true)},
  });
}

std::string lineEnding(std::string_view text) { return tomledit::LineEnding(text, "\n"); }

std::string endWithNewline(std::string_view text, std::string_view eol) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r' || text[end - 1] == '\v' || text[end - 1] == '\f')) {
    --end;
  }
  if (end == 0) return "";
  return std::string(text.substr(0, end)) + std::string(eol);
}

}  // namespace detail

std::string RecordedURL(const std::string& home) {
  auto m = detail::loadManifest(home);
  if (!m) return "";
  const Record* pick = nullptr;
  std::optional<std::chrono::system_clock::time_point> pick_time;
  for (const auto& r : m->Records) {
    auto t = sys::ParseRFC3339(r.WrittenAt);
    if (pick == nullptr || pick->URL.empty() || (t && (!pick_time || *t > *pick_time))) {
      pick = &r;
      pick_time = t;
    }
  }
  return pick == nullptr ? "" : pick->URL;
}

}  // namespace wispen::mcpconnect
