// Digests, file access that honours the session-read confinement and refuses
// irregular or oversized files, and redaction of captured contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "lib/civil/civil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::endpoint::inventory::detail {
namespace {

constexpr std::string_view kMarker = "[REDACTED]";

// The key of a secret assignment: a run of name characters holding a secret
// word, case-insensitive, optionally in double quotes. The block-scalar
// pattern is compiled once and shared read-only; the engine runs in linear
// time, so a large file cannot blow the stack.
constexpr std::string_view kKeyPart =
    R"("?[a-z0-9_.\-]*(?:token|secret|pass|key|auth|credential|cookie)[a-z0-9_.\-]*"?)";

const regex::Regex& YAMLBlockPattern() {
  static const regex::Regex re = [] {
    std::string p = R"((?i)^([ \t]*(?:-\s+)?)" + std::string(kKeyPart) +
                    R"(\s*:\s*)([|>](?:[0-9][+-]?|[+-][0-9]?)?)[ \t]*(?:#[^\r\n]*)?(\r?\n?)$)";
    return *regex::Regex::Compile(p);
  }();
  return re;
}

// The key-value pass reads `KEY SEP VALUE` by hand, in one forward walk:
//   KEY    "? [a-z0-9_.-]* (token|secret|pass|key|auth|credential|cookie) [a-z0-9_.-]* "?
//   SEP    \s* [:=] \s*            (\s being tab, newline, form feed, CR, space)
//   VALUE  "(\\.|[^"\\])*" | '[^']*' | `[^`]*` | ([REDACTED] | [^\s,}\]#])+
// case-insensitive throughout, the leftmost match first, each match resuming
// the walk after its end. Case-insensitive name characters include the long s
// (U+017F) and the Kelvin sign (U+212A), which fold to 's' and 'k'.

// Length of the name character at `i`, 0 when there is none.
size_t NameCharAt(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return 1;
  if ((c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-') return 1;
  if (c == 0xC5) return i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xBF ? 2 : 0;
  if (c == 0xE2) {
    return i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(t[i + 2]) == 0xAA
               ? 3
               : 0;
  }
  return 0;
}

bool SpaceChar(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Whether a run of name characters holds a secret word; `folded` is scratch.
bool HoldsSecretWord(std::string_view run, std::string& folded) {
  folded.clear();
  for (size_t i = 0; i < run.size();) {
    const auto c = static_cast<unsigned char>(run[i]);
    if (c == 0xC5) {
      folded += 's';
      i += 2;
    } else if (c == 0xE2) {
      folded += 'k';
      i += 3;
    } else {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      ++i;
    }
  }
  for (std::string_view word : {"token", "secret", "pass", "key", "auth", "credential", "cookie"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

bool MarkerAt(std::string_view t, size_t i) {
  if (t.size() - i < kMarker.size()) return false;
  for (size_t k = 0; k < kMarker.size(); ++k) {
    const auto c = static_cast<unsigned char>(t[i + k]);
    if ((c >= 'a' && c <= 'z' ? c - 0x20 : c) != static_cast<unsigned char>(kMarker[k])) return false;
  }
  return true;
}

// Ends of quoted values, remembering where a search found no end, so that
// many opening quotes without a closing one cost one walk, not one each.
class QuotedEnds {
 public:
  explicit QuotedEnds(std::string_view t) : t_(t) {}

  // The end (past the closing quote) of the value opened at `v`, whose byte
  // is a quote; 0 when it does not close. Asked with `v` ascending.
  size_t at(size_t v) {
    const char q = t_[v];
    if (q != '"') {
      size_t& none = q == '\'' ? single_none_ : back_none_;
      if (v >= none) return 0;
      size_t close = t_.find(q, v + 1);
      if (close == std::string_view::npos) {
        none = v;
        return 0;
      }
      return close + 1;
    }
    // An opening quote before the place the last failed walk stopped was
    // passed by that walk as an escaped quote; from just after it the two
    // walks are the same and fail the same way.
    if (v < double_fail_) return 0;
    size_t k = v + 1;
    while (k < t_.size()) {
      const char c = t_[k];
      if (c == '"') return k + 1;
      if (c == '\\') {
        if (k + 1 >= t_.size() || t_[k + 1] == '\n') break;
        k += 2;
        continue;
      }
      ++k;
    }
    double_fail_ = k;
    return 0;
  }

 private:
  std::string_view t_;
  size_t single_none_ = std::string_view::npos;
  size_t back_none_ = std::string_view::npos;
  size_t double_fail_ = 0;
};

// The end of the value starting at `v`, or 0 when none starts there.
size_t ValueEnd(std::string_view t, size_t v, QuotedEnds& quoted) {
  if (v >= t.size()) return 0;
  const char first = t[v];
  if (first == '"' || first == '\'' || first == '`') {
    if (size_t end = quoted.at(v); end != 0) return end;
  }
  size_t k = v;
  while (k < t.size()) {
    if (t[k] == '[' && MarkerAt(t, k)) {
      k += kMarker.size();
      continue;
    }
    const char c = t[k];
    if (SpaceChar(c) || c == ',' || c == '}' || c == ']' || c == '#') break;
    ++k;
  }
  return k > v ? k : 0;
}

// Appends the replacement of one `KEY SEP VALUE` match.
void AppendAssignment(std::string& dst, std::string_view whole, std::string_view key,
                      std::string_view sep, std::string_view value) {
  if (value.find(kMarker) != std::string_view::npos) {
    dst += whole;
    return;
  }
  std::string_view stripped = value;
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!stripped.empty() && quote(stripped.front())) stripped.remove_prefix(1);
  while (!stripped.empty() && quote(stripped.back())) stripped.remove_suffix(1);
  if (!morvellanobserve::IsSecretField(key, stripped)) {
    dst += whole;
    return;
  }
  dst += key;
  dst += sep;
  const char first = value.empty() ? '\0' : value.front();
  if (first == '"' || first == '\'' || first == '`') {
    dst += first;
    dst += kMarker;
    dst += first;
  } else {
    dst += kMarker;
  }
}

int64_t CountMarkers(std::string_view text) {
  int64_t n = 0;
  for (size_t pos = text.find(kMarker); pos != std::string_view::npos;
       pos = text.find(kMarker, pos + kMarker.size())) {
    ++n;
  }
  return n;
}

size_t Indentation(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

bool BlankLine(std::string_view line) { return sys::TrimSpace(line).empty(); }

std::string_view LineEnding(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
  if (line.ends_with("\n") || line.ends_with("\r")) return line.substr(line.size() - 1);
  return {};
}

Error PathError(std::string_view op, const std::string& path, Error cause) {
  return errors::Wrap(std::move(cause), "{} {}", op, path);
}

sessionfs::FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  sessionfs::FileInfo info;
  info.name = std::filesystem::path(path).filename().string();
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.uid = st.st_uid;
  return info;
}

// Refuses anything but a regular file, then reads at most one byte more than
// the limit so an oversized file is told apart without reading it whole.
errors::Result<std::string> ReadOpened(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return PathError("read", path, Error(sys::ErrNotRegular));
  // The open did not block; reads of a regular file may.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const size_t cap = static_cast<size_t>(kMaxFileBytes) + 1;
  std::string data;
  data.resize(std::min<size_t>(cap, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096));
  size_t got = 0;
  while (got < cap) {
    if (got == data.size()) data.resize(std::min(cap, data.size() * 2));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (got >= cap) {
    return PathError("read", path, errors::Errorf("larger than {} bytes", kMaxFileBytes));
  }
  return data;
}

}  // namespace

std::string joinPath(std::initializer_list<std::string_view> parts) {
  return harness::JoinPath(parts);
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return civil::RFC3339(secs, 0, civil::Fraction::kNone);
}

std::string hashString(std::string_view text) {
  if (text.empty()) return "";
  return "sha256:" + crypto::Sha256Hex(text);
}

std::string hashBytes(std::string_view bytes) { return "sha256:" + crypto::Sha256Hex(bytes); }

std::string canonicalHash(const json::Value& value) {
  // The standard compact encoding writes object keys in byte order at every
  // level; every value read from JSON, TOML or YAML can be encoded.
  return crypto::Sha256Hex(json::Encode(value));
}

bool isNotExist(const Error& err) { return errors::Is(err, sys::ErrNotExist); }

std::string errReason(const Error& err) {
  if (isNotExist(err)) return "not found";
  if (errors::Is(err, sys::ErrPermission)) return "permission denied";
  return err.Message();
}

errors::Result<sessionfs::FileInfo> statPath(const std::string& path) {
  if (sessionfs::Confined(path)) return sessionfs::Stat(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  return InfoFromStat(path, st);
}

errors::Result<std::vector<sessionfs::DirEntry>> readDirPath(const std::string& path) {
  if (sessionfs::Confined(path)) return sessionfs::ReadDir(path);
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return sys::ErrnoError(ec.value(), "open", path);
  std::vector<sessionfs::DirEntry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return sys::ErrnoError(ec.value(), "readdirent", path);
    sessionfs::DirEntry e;
    e.name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) e.type = st.st_mode & S_IFMT;
    entries.push_back(std::move(e));
  }
  if (ec) return sys::ErrnoError(ec.value(), "readdirent", path);
  std::sort(entries.begin(), entries.end(),
            [](const sessionfs::DirEntry& a, const sessionfs::DirEntry& b) { return a.name < b.name; });
  return entries;
}

errors::Result<std::string> readFilePath(const std::string& path) {
  if (sessionfs::Confined(path)) {
    auto f = sessionfs::Open(path);
    if (!f) return f.error();
    return ReadOpened(f->fd.get(), path);
  }
  // Non-blocking open: a named pipe planted at a candidate path must not
  // hang the scan; the descriptor is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "open", path);
  sys::Fd owned(fd);
  return ReadOpened(fd, path);
}

std::vector<std::string_view> splitLinesKeepEnd(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

namespace {

// The block-scalar pass into `out`; false, with `out` untouched, when no line
// is rewritten (the text then stands as it is, and nothing is copied).
bool RewriteYAMLBlockScalars(std::string_view text, std::string& out) {
  if (text.empty()) return false;
  // Cheap precheck: no block-scalar indicator, nothing to do.
  if (text.find('|') == std::string_view::npos && text.find('>') == std::string_view::npos) {
    return false;
  }
  const regex::Regex& re = YAMLBlockPattern();
  std::vector<std::string_view> lines = splitLinesKeepEnd(text);
  // The lines before the first rewritten one are copied when it is met.
  bool started = false;
  regex::Match m;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    const bool candidate_line =
        line.find(':') != std::string_view::npos &&
        (line.find('|') != std::string_view::npos || line.find('>') != std::string_view::npos);
    if (!candidate_line || !re.FindAt(line, 0, &m, regex::Anchor::kAnchorStart)) {
      if (started) out += line;
      ++i;
      continue;
    }
    std::string_view prefix = line.substr(m[2], m[3] - m[2]);
    if (!morvellanobserve::secretKeyName(prefix).first) {
      if (started) out += line;
      ++i;
      continue;
    }
    if (!started) {
      out.reserve(text.size());
      out.append(text.substr(0, static_cast<size_t>(line.data() - text.data())));
      started = true;
    }
    std::string_view header = line.substr(m[4], m[5] - m[4]);
    const size_t j = Indentation(line);
    size_t indicator = 0;
    for (char c : header) {
      if (c >= '1' && c <= '9') indicator = static_cast<size_t>(c - '0');
    }
    size_t threshold = 0;
    size_t scan = i + 1;
    if (indicator > 0) {
      threshold = j + indicator;
    } else {
      size_t k = i + 1;
      while (k < lines.size() && BlankLine(lines[k])) ++k;
      if (k >= lines.size()) {
        scan = lines.size();
      } else {
        const size_t l = Indentation(lines[k]);
        threshold = l > j ? l : j + 2;
        scan = k;
      }
    }
    while (scan < lines.size()) {
      if (BlankLine(lines[scan]) || Indentation(lines[scan]) >= threshold) {
        ++scan;
        continue;
      }
      break;
    }
    out += prefix;
    out += kMarker;
    out += LineEnding(line);
    i = scan;
  }
  return started;
}

// The key-value pass into `out`; false, with `out` untouched, when no key
// and value match.
bool RewriteKeyValueSecrets(std::string_view t, std::string& out) {
  std::string folded;
  QuotedEnds quoted(t);
  size_t resume = 0;  // end of the last match; nothing before it is looked at again
  size_t i = 0;
  while (i < t.size()) {
    size_t len = NameCharAt(t, i);
    if (len == 0) {
      ++i;
      continue;
    }
    // The whole run of name characters: every start inside it shares the
    // rest of the match, so the run matches from its first character or not
    // at all.
    const size_t run = i;
    size_t run_end = i;
    while (run_end < t.size() && (len = NameCharAt(t, run_end)) > 0) run_end += len;
    i = run_end;
    size_t key_end = run_end;
    if (key_end < t.size() && t[key_end] == '"') ++key_end;
    size_t v = key_end;
    while (v < t.size() && SpaceChar(t[v])) ++v;
    if (v >= t.size() || (t[v] != ':' && t[v] != '=')) continue;
    ++v;
    while (v < t.size() && SpaceChar(t[v])) ++v;
    if (!HoldsSecretWord(t.substr(run, run_end - run), folded)) continue;
    const size_t end = ValueEnd(t, v, quoted);
    if (end == 0) continue;
    const size_t start = run > resume && t[run - 1] == '"' ? run - 1 : run;
    if (out.empty()) out.reserve(t.size());
    out.append(t.substr(resume, start - resume));
    AppendAssignment(out, t.substr(start, end - start), t.substr(start, key_end - start),
                     t.substr(key_end, v - key_end), t.substr(v, end - v));
    resume = i = end;
  }
  if (resume == 0) return false;
  out.append(t.substr(resume));
  return true;
}

}  // namespace

std::string redactYAMLBlockScalarSecrets(std::string_view text) {
  std::string out;
  if (!RewriteYAMLBlockScalars(text, out)) return std::string(text);
  return out;
}

std::string redactKeyValueSecrets(std::string_view t) {
  std::string out;
  if (!RewriteKeyValueSecrets(t, out)) return std::string(t);
  return out;
}

std::pair<std::string, int64_t> redactSecrets(std::string_view text) {
  // A pass that changes nothing hands its input on instead of a copy: a
  // large file would otherwise be copied twice more.
  std::string yaml;
  const bool yaml_rewrote = RewriteYAMLBlockScalars(text, yaml);
  std::string general =
      morvellanobserve::redactString(yaml_rewrote ? std::string_view(yaml) : text, true);
  std::string().swap(yaml);
  std::string result;
  if (!RewriteKeyValueSecrets(general, result)) result = std::move(general);
  const int64_t count = std::max<int64_t>(0, CountMarkers(result) - CountMarkers(text));
  return {std::move(result), count};
}

CapturedContent captureContent(std::string_view bytes, int64_t limit) {
  auto [text, count] = redactSecrets(bytes);
  CapturedContent c;
  if (limit > 0 && static_cast<int64_t>(text.size()) > limit) {
    size_t cut = static_cast<size_t>(limit);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    // The cut text is kept with the scan's result: it gives back the room
    // of the whole file's redaction.
    text.shrink_to_fit();
    c.Truncated = true;
  }
  c.Bytes = static_cast<int64_t>(bytes.size());
  c.RedactedCount = count;
  c.Text = std::move(text);
  return c;
}

json::Value redactStructured(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kObject: {
      json::Value out = json::Value::Object();
      auto& members = out.mutable_members();
      members.reserve(value.members().size());
      for (const json::Member& m : value.members()) {
        if (morvellanobserve::IsSecretField(m.key, &m.value)) {
          members.push_back({m.key, json::Value::String(std::string(kMarker))});
        } else {
          members.push_back({m.key, redactStructured(m.value)});
        }
      }
      return out;
    }
    case json::Kind::kArray: {
      json::Value out = json::Value::Array();
      const auto& items = value.items();
      for (size_t i = 0; i < items.size(); ++i) {
        const bool follows_secret_flag = i > 0 && items[i].is_string() && !items[i].text().empty() &&
                                         items[i - 1].is_string() &&
                                         morvellanobserve::IsSecretFlag(items[i - 1].text());
        if (follows_secret_flag) {
          out.Append(json::Value::String(std::string(kMarker)));
        } else {
          out.Append(redactStructured(items[i]));
        }
      }
      return out;
    }
    case json::Kind::kString:
      return json::Value::String(redactSecrets(value.text()).first);
    default:
      return value;
  }
}

}  // namespace wispen::endpoint::inventory::detail
