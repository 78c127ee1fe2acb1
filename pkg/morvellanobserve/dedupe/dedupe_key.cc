// The canonical key of a runtime-log line that the duplicate check compares
// (action, session, place and target), the candidates it is read into, the
// byte filter a line passes before it is read, and the check by decoding
// every line that the faster checks must agree with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/json/writer.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_scan.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

const json::Value* Walk(const json::Value& line, std::initializer_list<std::string_view> path) {
  const json::Value* at = &line;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    at = at->Find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string StringValue(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(detail::TrimSpace(v->text()));
  std::string text = json::Encode(*v);
  std::string_view s = text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(detail::TrimSpace(s));
}

// The last `kDedupeTailBytes` of the file (all of a shorter one), or nullopt
// when it cannot be opened, is not a regular file, or nothing could be read.
std::optional<std::string> ReadTail(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const int64_t size = st.st_size;
  const int64_t start = std::max<int64_t>(0, size - kDedupeTailBytes);
  std::string out(static_cast<size_t>(size - start), '\0');
  const size_t got = dedupescan::ReadAt(fd, out.data(), out.size(), start);
  ::close(fd);
  if (got == 0 && !out.empty()) return std::nullopt;
  out.resize(got);
  return out;
}

std::string FoldMcpPart(std::string_view part) {
  if (part.size() > 3 && part.starts_with("mcp:")) part.remove_prefix(4);
  if (part.size() > 4 && part.starts_with("mcp__")) part.remove_prefix(5);
  size_t i = part.find("__");
  // Most parts hold no double underscore: copied as they are.
  if (i == std::string_view::npos) return std::string(part);
  std::string out(part.substr(0, i));
  out.reserve(part.size());
  for (; i < part.size(); ++i) {
    if (part[i] == '_' && i + 1 < part.size() && part[i + 1] == '_') {
      out += ':';
      ++i;
    } else {
      out += part[i];
    }
  }
  return out;
}

}  // namespace

std::string nestedString(const json::Value& line, std::initializer_list<std::string_view> path) {
  return StringValue(Walk(line, path));
}

namespace detail {

TailScan TailScanForTests = TailScan::kChosen;
void (*BeforeMappedTailBlock)(int64_t offset) = nullptr;

bool DedupeAction(std::string_view a) {
  return a == "file.read" || a == "file.modified" || a == "file.created" || a == "tool.invoked" ||
         a == "tool.completed" || a == "tool.failed" || a == "command.executed" ||
         a == "mcp.tool_invoked" || a == "turn.completed";
}

std::string joinCanonicalTarget(std::string_view prefix,
                                std::initializer_list<std::string_view> parts, bool mcp_folding) {
  // Written after the prefix and its colon, which are dropped again when no
  // part is left.
  std::string out(prefix);
  out += ':';
  bool any = false;
  for (std::string_view raw : parts) {
    std::string part = TrimLower(raw);
    if (mcp_folding) part = FoldMcpPart(part);
    if (part.empty() || part == "<nil>") continue;
    if (any) out += '|';
    out += part;
    any = true;
  }
  if (!any) return "";
  return out;
}

std::string actionTarget(std::string_view action, const json::Value& line) {
  const std::string a = TrimLower(action);
  if (a == "file.read" || a == "file.modified" || a == "file.created") {
    return joinCanonicalTarget("file", {nestedString(line, {"file", "path"})}, false);
  }
  if (a == "tool.invoked" || a == "tool.failed") {
    return joinCanonicalTarget(
        "tool",
        {nestedString(line, {"tool", "name"}), nestedString(line, {"tool", "path"}),
         nestedString(line, {"message"})},
        true);
  }
  if (a == "tool.completed" || a == "turn.completed") {
    return joinCanonicalTarget(
        a, {nestedString(line, {"model"}), nestedString(line, {"message"})}, true);
  }
  if (a == "command.executed") {
    return joinCanonicalTarget(
        "command",
        {nestedString(line, {"command", "command"}), nestedString(line, {"tool", "command"})},
        false);
  }
  if (a == "mcp.tool_invoked") {
    std::string tool = nestedString(line, {"mcp", "tool"});
    if (tool.empty()) tool = nestedString(line, {"tool", "name"});
    if (tool.empty()) tool = nestedString(line, {"message"});
    return joinCanonicalTarget("mcp", {nestedString(line, {"mcp", "server"}), tool}, true);
  }
  return "";
}

std::optional<DedupeCandidate> endpointDedupeCandidate(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return std::nullopt;
  auto decoded = json::Parse(line);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  DedupeCandidate c;
  c.action = ToLower(nestedString(*decoded, {"event", "action"}));
  if (!DedupeAction(c.action)) return std::nullopt;
  c.session = nestedString(*decoded, {"session", "id"});
  if (c.session.empty()) return std::nullopt;
  auto time = DefaultParseTimestamp(nestedString(*decoded, {"timestamp"}));
  if (!time || time->IsZero()) return std::nullopt;
  c.time = *time;
  std::string target = dedupeTarget(c.action, *decoded);
  if (target.empty()) return std::nullopt;
  std::string place = nestedString(*decoded, {"session", "working_directory"});
  if (place.empty()) place = nestedString(*decoded, {"repository"});
  c.harness = ToLower(nestedString(*decoded, {"harness", "name"}));
  c.call_id = nestedString(*decoded, {"gen_ai", "tool", "call", "id"});
  c.key = c.action;
  c.key += '\0';
  c.key += c.session;
  c.key += '\0';
  c.key += ToLower(place);
  c.key += '\0';
  c.key += target;
  return c;
}

int64_t endpointDedupeWindow(int64_t window_nanos, std::string_view action) {
  int64_t w = window_nanos > 0 ? window_nanos : kDefaultDedupeWindowNanos;
  if (action == "tool.completed" || action == "turn.completed") {
    w = std::max<int64_t>(w, 10'000'000'000);
  }
  return w;
}

std::optional<std::string> dedupeSessionNeedle(std::string_view session) {
  if (session.empty() || session == "true" || session == "false" || session == "null") {
    return std::nullopt;
  }
  char first = session.front();
  if (first == '-' || (first >= '0' && first <= '9') || first == '[' || first == '{') {
    return std::nullopt;
  }
  for (char ch : session) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 32 || u > 126 || ch == '"' || ch == '\\') return std::nullopt;
  }
  return std::string(session);
}

namespace {

// Whether `s` holds a byte outside ASCII, many bytes at a time.
bool PieceHasHighByte(std::string_view s) {
  const char* p = s.data();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= s.size(); i += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) return true;
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (w & 0x8080808080808080ull) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return true;
  }
  return false;
}

}  // namespace

// Whether `text` holds the bytes of `needle`. Sixteen places are tried at a
// time for the needle's first and last bytes together, and only where both
// agree are the bytes between compared: a needle whose first byte is common
// in the text (a session id's letter) costs no call per occurrence of it.
bool ContainsBytes(std::string_view text, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (n > text.size()) return false;
  if (n == 1) return std::memchr(text.data(), needle[0], text.size()) != nullptr;
  const char* p = text.data();
  const size_t last_start = text.size() - n;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (hits != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(hits));
      if (std::memcmp(p + at + 1, needle.data() + 1, n - 2) == 0) return true;
      hits &= hits - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (p[i] == needle.front() && std::memcmp(p + i + 1, needle.data() + 1, n - 1) == 0) {
      return true;
    }
  }
  return false;
}

// Whether `s` holds a backslash followed by `a` or `b`, many bytes at a
// time: a text of many escapes (a diff's line breaks) costs no search per
// escape.
bool HasEscapeOf(std::string_view s, char a, char b) {
  const char* p = s.data();
  // Most lines hold no backslash at all: the library's search says so.
  const void* found = std::memchr(p, '\\', s.size());
  if (found == nullptr) return false;
  size_t i = static_cast<size_t>(static_cast<const char*>(found) - p);
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i first = _mm_set1_epi8(a);
  const __m128i second = _mm_set1_epi8(b);
  for (; i + 17 <= s.size(); i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int slashes = _mm_movemask_epi8(_mm_cmpeq_epi8(here, backslash));
    if (slashes == 0) continue;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const int after = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(next, first), _mm_cmpeq_epi8(next, second)));
    if ((slashes & after) != 0) return true;
  }
#endif
  for (; i + 1 < s.size(); ++i) {
    if (p[i] == '\\' && (p[i + 1] == a || p[i + 1] == b)) return true;
  }
  return false;
}

bool mayDuplicate(std::string_view piece, std::string_view needle, std::string_view action) {
  // The plain bytes first: a line of the same session and action (most of a
  // busy session's tail) passes without the two searches below, which can
  // only make the answer true as well.
  if (ContainsBytes(piece, needle) && containsFold(piece, action)) return true;
  // Escapes and the two letters whose lower-case forms are ASCII can hide or
  // produce a match that only decoding and lower-casing reveal. One pass
  // finds both escapes, and the letters are looked for only in a line that
  // is not all ASCII.
  if (HasEscapeOf(piece, 'u', '/')) return true;
  return PieceHasHighByte(piece) && (piece.find("\xC4\xB0") != std::string_view::npos ||
                                     piece.find("\xE2\x84\xAA") != std::string_view::npos);
}

bool duplicateEndpointEvents(int64_t window_nanos, const DedupeCandidate& earlier,
                             const DedupeCandidate& fresh) {
  // The short members first: most candidates of a busy session share the
  // key and differ in the call id.
  const bool same_call = !earlier.call_id.empty() && earlier.call_id == fresh.call_id;
  if (!same_call &&
      (earlier.harness == fresh.harness || !WithinNanos(earlier.time, fresh.time, window_nanos))) {
    return false;
  }
  return earlier.key == fresh.key;
}

bool containsFold(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const char first = needle.front();
  const char first_upper =
      first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  auto matches_at = [&](size_t i) {
    if (text[i] != first && text[i] != first_upper) return false;
    size_t k = 1;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    return k == needle.size();
  };
  // A byte of the needle that is no ASCII letter matches only itself (the
  // fold changes letters alone), so every match has it in the same place:
  // its occurrences, found with memchr, are the only starts to try. Actions
  // all have one (their dot); the texts searched are whole log lines.
  size_t anchor = 0;
  while (anchor < needle.size() && is_letter(needle[anchor])) ++anchor;
  if (anchor == needle.size()) {
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
      if (matches_at(i)) return true;
    }
    return false;
  }
  const size_t last_start = text.size() - needle.size();
  const char c = needle[anchor];
  size_t from = anchor;
  while (from <= last_start + anchor) {
    const void* hit = std::memchr(text.data() + from, c, last_start + anchor + 1 - from);
    if (hit == nullptr) return false;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (matches_at(at - anchor)) return true;
    from = at + 1;
  }
  return false;
}

bool IsDuplicateEndpointEventByDecoding(const std::filesystem::path& log_path,
                                        std::string_view line, int64_t window_nanos) {
  auto fresh = endpointDedupeCandidate(line);
  if (!fresh) return false;
  auto tail = ReadTail(log_path);
  if (!tail) return false;
  const int64_t window = endpointDedupeWindow(window_nanos, fresh->action);
  const auto needle = dedupeSessionNeedle(fresh->session);
  std::string_view rest = *tail;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (needle && !mayDuplicate(piece, *needle, fresh->action)) continue;
    auto earlier = endpointDedupeCandidate(piece);
    if (earlier && duplicateEndpointEvents(window, *earlier, *fresh)) return true;
  }
  return false;
}

}  // namespace detail

std::string dedupeTarget(std::string_view action, const json::Value& line) {
  std::string target = detail::actionTarget(action, line);
  std::string argument = nestedString(line, {"tool", "argument"});
  if (!target.empty() && !argument.empty()) {
    target += '\0';
    target += "argument:";
    target += argument;
  }
  return target;
}

}  // namespace wispen::morvellanobserve
