#include "pkg/morvellanobserve/dedupe/dedupe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/json/syntax.h"
#include "lib/json/writer.h"
#include "lib/sys/cpu.h"
#include "lib/sys/mapped.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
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
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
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

}  // namespace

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

// ---------------------------------------------------------------------------
// The fast check. A line of the tail is first tested on its raw bytes; one
// that may match is skimmed: checked to be exactly the JSON the full reader
// accepts while only the members the comparison reads are kept, as spans of
// the line. What a process learned of a log's tail is kept between appends
// while the log is only grown by this process's own lines.

namespace {

enum Leaf : uint8_t {
  kTimestamp,
  kEventAction,
  kSessionId,
  kSessionDir,
  kRepository,
  kHarnessName,
  kCallId,
  kFilePath,
  kToolName,
  kToolPath,
  kToolCommand,
  kToolArgument,
  kMessage,
  kModel,
  kCommandCommand,
  kMcpTool,
  kMcpServer,
  kLeafCount,
};

enum Node : int8_t {
  kNoNode = -1,
  kRootNode,
  kEventNode,
  kSessionNode,
  kHarnessNode,
  kGenAiNode,
  kGenAiToolNode,
  kGenAiCallNode,
  kFileNode,
  kToolNode,
  kCommandNode,
  kMcpNode,
  kNodeCount,
};

// A member of interest: its key, and the node it opens or the leaf it is.
struct Edge {
  std::string_view key;
  int8_t child;
  int8_t leaf;
};

constexpr int8_t kNoLeaf = -1;

constexpr Edge kRootEdges[] = {
    {"timestamp", kNoNode, kTimestamp},   {"event", kEventNode, kNoLeaf},
    {"harness", kHarnessNode, kNoLeaf},   {"session", kSessionNode, kNoLeaf},
    {"tool", kToolNode, kNoLeaf},         {"file", kFileNode, kNoLeaf},
    {"command", kCommandNode, kNoLeaf},   {"mcp", kMcpNode, kNoLeaf},
    {"gen_ai", kGenAiNode, kNoLeaf},      {"model", kNoNode, kModel},
    {"repository", kNoNode, kRepository}, {"message", kNoNode, kMessage},
};
constexpr Edge kEventEdges[] = {{"action", kNoNode, kEventAction}};
constexpr Edge kSessionEdges[] = {{"id", kNoNode, kSessionId},
                                  {"working_directory", kNoNode, kSessionDir}};
constexpr Edge kHarnessEdges[] = {{"name", kNoNode, kHarnessName}};
constexpr Edge kGenAiEdges[] = {{"tool", kGenAiToolNode, kNoLeaf}};
constexpr Edge kGenAiToolEdges[] = {{"call", kGenAiCallNode, kNoLeaf}};
constexpr Edge kGenAiCallEdges[] = {{"id", kNoNode, kCallId}};
constexpr Edge kFileEdges[] = {{"path", kNoNode, kFilePath}};
constexpr Edge kToolEdges[] = {{"name", kNoNode, kToolName},
                               {"command", kNoNode, kToolCommand},
                               {"path", kNoNode, kToolPath},
                               {"argument", kNoNode, kToolArgument}};
constexpr Edge kCommandEdges[] = {{"command", kNoNode, kCommandCommand}};
constexpr Edge kMcpEdges[] = {{"server", kNoNode, kMcpServer}, {"tool", kNoNode, kMcpTool}};

struct NodeInfo {
  const Edge* edges;
  size_t count;
  uint32_t leaves;  // every leaf below the node, as bits
};

template <size_t N>
constexpr NodeInfo Info(const Edge (&edges)[N], uint32_t leaves) {
  return {edges, N, leaves};
}
constexpr uint32_t Bit(Leaf l) { return uint32_t{1} << l; }

constexpr NodeInfo kNodes[kNodeCount] = {
    Info(kRootEdges, (uint32_t{1} << kLeafCount) - 1),
    Info(kEventEdges, Bit(kEventAction)),
    Info(kSessionEdges, Bit(kSessionId) | Bit(kSessionDir)),
    Info(kHarnessEdges, Bit(kHarnessName)),
    Info(kGenAiEdges, Bit(kCallId)),
    Info(kGenAiToolEdges, Bit(kCallId)),
    Info(kGenAiCallEdges, Bit(kCallId)),
    Info(kFileEdges, Bit(kFilePath)),
    Info(kToolEdges, Bit(kToolName) | Bit(kToolPath) | Bit(kToolCommand) | Bit(kToolArgument)),
    Info(kCommandEdges, Bit(kCommandCommand)),
    Info(kMcpEdges, Bit(kMcpServer) | Bit(kMcpTool)),
};

// The same nesting bound as the full reader's.
constexpr int kMaxDepth = json::ParseOptions{}.max_depth;

// Bytes that end a plain run inside a string: the quote, the backslash and
// the control characters.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// True when one of the eight bytes at `p` may be a quote, a backslash or a
// control character (never false when one is; rarely true when none is).
inline bool MayStopString(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t control = (v - 0x20 * kOnes) & ~v & kHigh;
  const uint64_t q = v ^ ('"' * kOnes);
  const uint64_t quote = (q - kOnes) & ~q & kHigh;
  const uint64_t b = v ^ ('\\' * kOnes);
  const uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return (control | quote | backslash) != 0;
}

// The position of the first block of sixteen bytes from `i` that holds a
// quote, a backslash or a control character (or where fewer than sixteen
// are left); without SSE2, `i`.
inline size_t SkipPlainBlocks(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (_mm_movemask_epi8(stop) != 0) return i;
    i += 16;
  }
#endif
  return i;
}

constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Skimmer;
bool MayBeRepeatedBy(const Skimmer& k, const detail::DedupeCandidate& fresh);
std::string LeafText(std::string_view raw);

// Accepts exactly the texts json::Parse accepts, keeping the source span of
// each leaf of interest (the last one when a key repeats, none when a step
// on its path is repeated with or holds something other than an object).
//
// A loose skimmer finds the end of a string value at the first quote after
// an even run of backslashes, and that of an object or array holding no
// member of interest at its closing bracket, checking nothing inside: the
// same members of a valid line, found faster; of a text json::Parse rejects it may keep other
// leaves, so it serves only to stop early (an invalid line is no repeat
// either).
class Skimmer {
 public:
  explicit Skimmer(std::string_view s, bool loose = false) : s_(s), loose_(loose) {}

  // Lets Run stop, answering false, once the line's harness name is read
  // when it and the call id rule out that `fresh` repeats the line and
  // nothing after can change them (whatever the rest holds, the answer would
  // be no): most lines of a busy session's tail are its own harness's other
  // calls.
  //
  // `call_absent` tells that the line cannot hold `fresh`'s call id (see
  // CallIdAbsent): the call member need not be read then (nor may a later
  // one spoil the stop), and a line of another harness is also ruled out
  // once its timestamp is read and lies outside `window` of the fresh one.
  void StopWhenNotRepeatedBy(const detail::DedupeCandidate& fresh, bool call_absent = false,
                             int64_t window = 0) {
    stop_for_ = &fresh;
    call_absent_ = call_absent;
    window_ = window;
  }

  // True when the whole text is one JSON object (false, too, when told to
  // stop early and it did).
  bool Run() {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '{') return false;
    if (!Object(1, kRootNode)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

  std::string_view leaf(Leaf l) const { return leaves_[l]; }

  // Whether Run stopped as StopWhenNotRepeatedBy lets it.
  bool stopped() const { return stopped_; }

 private:
  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void Clear(uint32_t bits) {
    for (int l = 0; l < kLeafCount; ++l) {
      if (bits & (uint32_t{1} << l)) leaves_[l] = std::string_view();
    }
  }

  // At the opening quote; leaves `pos_` after the closing one. `escaped`
  // tells whether a backslash was met.
  bool String(bool* escaped) {
    ++pos_;
    *escaped = false;
    const char* p = s_.data();
    const size_t n = s_.size();
    for (;;) {
      // Sixteen bytes, then eight, at a time while none of them can end the
      // run.
      pos_ = SkipPlainBlocks(p, pos_, n);
      while (pos_ + 8 <= n && !MayStopString(p + pos_)) pos_ += 8;
      while (pos_ < n && !kStringStop[static_cast<unsigned char>(p[pos_])]) ++pos_;
      if (pos_ >= n) return false;
      char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      *escaped = true;
      if (++pos_ >= n) return false;
      switch (p[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          if (pos_ + 5 > n) return false;
          for (size_t k = 1; k <= 4; ++k) {
            if (!IsHex(p[pos_ + k])) return false;
          }
          pos_ += 5;
          break;
        default:
          return false;
      }
    }
  }

  // At the opening quote of a string value; leaves `pos_` after the first
  // quote that no escape takes.
  bool LooseString() {
    const char* p = s_.data();
    const size_t first = pos_ + 1;
    size_t from = first;
    for (;;) {
      const void* hit = std::memchr(p + from, '"', s_.size() - from);
      if (hit == nullptr) return false;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - p);
      size_t run = at;
      while (run > first && p[run - 1] == '\\') --run;
      if ((at - run) % 2 == 0) {
        pos_ = at + 1;
        return true;
      }
      from = at + 1;
    }
  }

  // At the opening bracket of an object or array that holds no member of
  // interest; leaves `pos_` after the bracket that closes it, counting
  // brackets outside strings and checking nothing else.
  bool LooseContainer() {
    const char* p = s_.data();
    int open = 0;
    while (pos_ < s_.size()) {
      const char c = p[pos_];
      if (c == '"') {
        if (!LooseString()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++open;
      } else if ((c == '}' || c == ']') && --open == 0) {
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  // One value at `depth` (the depth of the container holding it). `node` is
  // the member tree below this value, kNoNode when nothing in it matters.
  bool Value(int depth, int8_t node) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (loose_ && node == kNoNode && (c == '{' || c == '[')) return LooseContainer();
    switch (c) {
      case '{':
        return Object(depth + 1, node);
      case '[':
        return Array(depth + 1);
      case '"': {
        if (loose_) return LooseString();
        bool escaped = false;
        return String(&escaped);
      }
      case 't':
        return json::syntax::SkipLiteral(s_, pos_, "true");
      case 'f':
        return json::syntax::SkipLiteral(s_, pos_, "false");
      case 'n':
        return json::syntax::SkipLiteral(s_, pos_, "null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return json::syntax::SkipNumber(s_, pos_);
        return false;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Value(depth, kNoNode)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // The member of `node` named by the key at [begin, end) (without quotes).
  const Edge* FindEdge(int8_t node, size_t begin, size_t end, bool escaped) const {
    if (node == kNoNode) return nullptr;
    const NodeInfo& info = kNodes[node];
    std::string_view key = s_.substr(begin, end - begin);
    std::string decoded;
    if (escaped) {
      auto v = json::Parse(s_.substr(begin - 1, end - begin + 2));
      if (!v || !v->is_string()) return nullptr;
      decoded = v->text();
      key = decoded;
    }
    for (size_t i = 0; i < info.count; ++i) {
      if (info.edges[i].key == key) return &info.edges[i];
    }
    return nullptr;
  }

  bool Object(int depth, int8_t node) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      const size_t key_begin = pos_ + 1;
      bool escaped = false;
      if (!String(&escaped)) return false;
      const size_t key_end = pos_ - 1;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      const Edge* edge = FindEdge(node, key_begin, key_end, escaped);
      if (edge == nullptr) {
        if (!Value(depth, kNoNode)) return false;
      } else if (edge->leaf != kNoLeaf) {
        SkipSpace();
        const size_t begin = pos_;
        if (!Value(depth, kNoNode)) return false;
        leaves_[edge->leaf] = s_.substr(begin, pos_ - begin);
      } else {
        // A repeated step replaces what the earlier one held.
        Clear(kNodes[edge->child].leaves);
        SkipSpace();
        const bool object = pos_ < s_.size() && s_[pos_] == '{';
        if (!Value(depth, object ? edge->child : int8_t{kNoNode})) return false;
      }
      // Tried once the harness is read, and again once a time is read when
      // only the time was missing.
      if (node == kRootNode && stop_for_ != nullptr && leaves_[kHarnessName].data() != nullptr &&
          (!tried_ || (edge != nullptr && edge->leaf == kTimestamp))) {
        tried_ = true;
        const Settled settled = call_absent_ ? SettledWithoutCall() : SettledWithCall();
        if (settled == Settled::kRuledOut) {
          stopped_ = true;
          return false;
        }
        if (settled == Settled::kNever) stop_for_ = nullptr;
      }
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Whether the harness and call id read so far rule out the line and no
  // later member can change them: only a later member named "harness" or
  // "gen_ai", spelled plainly or with a \u escape (the only escape that can
  // spell a letter), could.
  enum class Settled : uint8_t { kRuledOut, kNever, kAfterTime };

  Settled SettledWithCall() const {
    const std::string_view rest = s_.substr(pos_);
    const bool settled = !detail::HasEscapeOf(rest, 'u', 'u') &&
                         rest.find(R"(harness")") == std::string_view::npos &&
                         rest.find(R"(gen_ai")") == std::string_view::npos;
    return settled && !MayBeRepeatedBy(*this, *stop_for_) ? Settled::kRuledOut : Settled::kNever;
  }

  // The same when the line cannot hold the fresh call id: the line is ruled
  // out by the same harness, or by a time outside the window (kAfterTime
  // while a later member may still give the time: the writer puts it after
  // the harness), as long as no later member can be named "harness" (or
  // "timestamp", for the time): a name spelled plainly, or with a \u
  // escape, the only one that can spell a letter.
  Settled SettledWithoutCall() const {
    const std::string_view rest = s_.substr(pos_);
    if (detail::HasEscapeOf(rest, 'u', 'u') || rest.find(R"(harness")") != std::string_view::npos) {
      return Settled::kNever;
    }
    if (detail::ToLower(LeafText(leaves_[kHarnessName])) == stop_for_->harness) {
      return Settled::kRuledOut;
    }
    // Another harness: a repeat only within the window. A missing time, or
    // one that does not parse, gives no candidate at all.
    if (rest.find(R"(timestamp")") != std::string_view::npos) return Settled::kAfterTime;
    auto time = DefaultParseTimestamp(LeafText(leaves_[kTimestamp]));
    const bool outside = !time || time->IsZero() || !WithinNanos(*time, stop_for_->time, window_);
    return outside ? Settled::kRuledOut : Settled::kNever;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::array<std::string_view, kLeafCount> leaves_{};
  const detail::DedupeCandidate* stop_for_ = nullptr;
  bool call_absent_ = false;
  int64_t window_ = 0;
  bool loose_ = false;
  bool stopped_ = false;
  bool tried_ = false;
};

// A leaf as nestedString gives it: "" when missing or null, a string
// decoded and trimmed, anything else as compact JSON.
std::string LeafText(std::string_view raw) {
  if (raw.data() == nullptr || raw == "null") return "";
  if (raw.size() >= 2 && raw.front() == '"') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos && json::ValidUtf8(inner)) {
      return std::string(detail::TrimSpace(inner));
    }
  }
  auto v = json::Parse(raw);
  if (!v) return "";
  return StringValue(&*v);
}

// The target of a line whose leaves `text` gives (as LeafText gives them, as
// a string or a view).
template <class Text>
std::string TargetOf(std::string_view a, Text&& text) {
  std::string target;
  if (a == "file.read" || a == "file.modified" || a == "file.created") {
    target = detail::joinCanonicalTarget("file", {text(kFilePath)}, false);
  } else if (a == "tool.invoked" || a == "tool.failed") {
    target = detail::joinCanonicalTarget("tool", {text(kToolName), text(kToolPath), text(kMessage)},
                                         true);
  } else if (a == "tool.completed" || a == "turn.completed") {
    target = detail::joinCanonicalTarget(a, {text(kModel), text(kMessage)}, true);
  } else if (a == "command.executed") {
    target =
        detail::joinCanonicalTarget("command", {text(kCommandCommand), text(kToolCommand)}, false);
  } else if (a == "mcp.tool_invoked") {
    std::string tool(text(kMcpTool));
    if (tool.empty()) tool = text(kToolName);
    if (tool.empty()) tool = text(kMessage);
    target = detail::joinCanonicalTarget("mcp", {text(kMcpServer), tool}, true);
  }
  if (target.empty()) return target;
  std::string argument(text(kToolArgument));
  if (!argument.empty()) {
    target += '\0';
    target += "argument:";
    target += argument;
  }
  return target;
}

// The candidate of a line whose leaves `text` gives (as LeafText gives them).
template <class Text>
std::optional<detail::DedupeCandidate> CandidateOf(Text&& text) {
  detail::DedupeCandidate c;
  c.action = detail::ToLower(text(kEventAction));
  if (!detail::DedupeAction(c.action)) return std::nullopt;
  c.session = text(kSessionId);
  if (c.session.empty()) return std::nullopt;
  auto time = DefaultParseTimestamp(text(kTimestamp));
  if (!time || time->IsZero()) return std::nullopt;
  c.time = *time;
  // The action passed DedupeAction, so it is one of the plain lower-case
  // names: its trimmed lower-case form is itself.
  std::string target = TargetOf(std::string_view(c.action), text);
  if (target.empty()) return std::nullopt;
  std::string place(text(kSessionDir));
  if (place.empty()) place = text(kRepository);
  c.harness = detail::ToLower(text(kHarnessName));
  c.call_id = text(kCallId);
  c.key = c.action;
  c.key += '\0';
  c.key += c.session;
  c.key += '\0';
  c.key += detail::ToLower(place);
  c.key += '\0';
  c.key += target;
  return c;
}

// The candidate of a line the skimmer accepted.
std::optional<detail::DedupeCandidate> CandidateOfSkim(const Skimmer& k) {
  return CandidateOf([&k](Leaf l) { return LeafText(k.leaf(l)); });
}

// False when the line the skimmer accepted can be no earlier line that
// `fresh` repeats, told from its call id and harness alone (as
// duplicateEndpointEvents compares them): another call id or none, and the
// same harness.
bool MayBeRepeatedBy(const Skimmer& k, const detail::DedupeCandidate& fresh) {
  const std::string call_id = LeafText(k.leaf(kCallId));
  if (!call_id.empty() && call_id == fresh.call_id) return true;
  return detail::ToLower(LeafText(k.leaf(kHarnessName))) != fresh.harness;
}

// The member of `event` that its encoding holds at leaf `l` ("" when the
// encoding omits it).
std::string_view EventLeaf(const Event& e, Leaf l) {
  switch (l) {
    case kTimestamp:
      return e.timestamp;
    case kEventAction:
      return e.event.action;
    case kSessionId:
      return e.session ? std::string_view(e.session->id) : std::string_view();
    case kSessionDir:
      return e.session ? std::string_view(e.session->working_directory) : std::string_view();
    case kRepository:
      return e.repository;
    case kHarnessName:
      return e.harness.name;
    case kCallId:
      if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call) return e.gen_ai->tool->call->id;
      return {};
    case kFilePath:
      return e.file ? std::string_view(e.file->path) : std::string_view();
    case kToolName:
      return e.tool ? std::string_view(e.tool->name) : std::string_view();
    case kToolPath:
      return e.tool ? std::string_view(e.tool->path) : std::string_view();
    case kToolCommand:
      return e.tool ? std::string_view(e.tool->command) : std::string_view();
    case kToolArgument:
      return e.tool ? std::string_view(e.tool->argument) : std::string_view();
    case kMessage:
      return e.message;
    case kModel:
      return e.model;
    case kCommandCommand:
      return e.command ? std::string_view(e.command->command) : std::string_view();
    case kMcpTool:
      return e.mcp ? std::string_view(e.mcp->tool) : std::string_view();
    case kMcpServer:
      return e.mcp ? std::string_view(e.mcp->server) : std::string_view();
    case kLeafCount:
      break;
  }
  return {};
}

}  // namespace

namespace detail {

std::optional<DedupeCandidate> skimDedupeCandidate(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return std::nullopt;
  Skimmer k(line);
  if (!k.Run()) return std::nullopt;
  return CandidateOfSkim(k);
}

std::optional<std::optional<DedupeCandidate>> eventDedupeCandidate(const Event& event) {
  // An action that cannot repeat gives no candidate, whatever else the event
  // holds (and an ASCII action is valid UTF-8).
  if (!ActionMayRepeat(event.event.action)) return std::optional<DedupeCandidate>();
  // A string member is written as a JSON string that reads back as the same
  // bytes when they are valid UTF-8 (invalid bytes are written as U+FFFD):
  // LeafText of it is the member trimmed. Invalid text leaves the answer to
  // the line.
  bool valid = true;
  auto text = [&](Leaf l) {
    std::string_view v = EventLeaf(event, l);
    if (!json::ValidUtf8(v)) valid = false;
    return TrimSpace(v);
  };
  std::optional<DedupeCandidate> c = CandidateOf(text);
  if (!valid) return std::nullopt;
  return c;
}

}  // namespace detail

namespace {

// One piece of the tail between line breaks: [begin, end) in file offsets,
// and what is known of it. A piece not yet judged is judged only when its
// bytes may match the line being checked.
struct TailPiece {
  enum class State : uint8_t { kUnknown, kNone, kCandidate };
  int64_t begin = 0;
  int64_t end = 0;
  bool terminated = false;  // a line break follows
  State state = State::kUnknown;
  size_t key_hash = 0;  // of candidate.key, compared before the key itself
  detail::DedupeCandidate candidate;
};

size_t KeyHash(const std::string& key) { return std::hash<std::string>{}(key); }

// The judged candidates of one key hash: how many there are, and how many
// carry each harness and each call id (by the id's hash). A line that none
// of them can repeat (no candidate with its call id's hash, none of another
// harness) is answered without a walk; two keys or two call ids sharing a
// hash only make that walk happen, and the walk compares the candidates
// themselves.
struct KeyTally {
  uint32_t count = 0;
  std::vector<std::pair<std::string, uint32_t>> harnesses;  // a few per key
  std::unordered_map<size_t, uint32_t> calls;               // non-empty ids

  void Count(const detail::DedupeCandidate& c, int delta) {
    count += static_cast<uint32_t>(delta);
    auto h = std::find_if(harnesses.begin(), harnesses.end(),
                          [&](const auto& e) { return e.first == c.harness; });
    if (h == harnesses.end()) h = harnesses.insert(h, {c.harness, 0});
    h->second += static_cast<uint32_t>(delta);
    if (h->second == 0) harnesses.erase(h);
    if (c.call_id.empty()) return;
    auto it = calls.try_emplace(KeyHash(c.call_id), 0).first;
    it->second += static_cast<uint32_t>(delta);
    if (it->second == 0) calls.erase(it);
  }

  // False when no candidate of the hash can be repeated by `fresh`.
  bool MayMatch(const detail::DedupeCandidate& fresh) const {
    if (!fresh.call_id.empty() && calls.contains(KeyHash(fresh.call_id))) return true;
    for (const auto& [harness, n] : harnesses) {
      if (harness != fresh.harness) return true;
    }
    return false;
  }
};

// How many bytes before the searched tail a cache keeps before dropping them.
constexpr int64_t kDeadTailBytes = 2 * kDedupeTailBytes;

// What this process knows of one log's last kDedupeTailBytes.
struct TailCache {
  LogFileState file;
  int64_t window_start = 0;  // file offset where the searched tail begins
  int64_t buffer_start = 0;  // file offset of bytes[0]; at most window_start
  std::string bytes;         // the file from buffer_start to file.size
  std::deque<TailPiece> pieces;
  uint64_t last_use = 0;
  // No check has walked the pieces since the tail was read.
  bool first_check = false;
  // Only scanned once, by the first check of the log in this process: no
  // bytes or pieces are held, and the next check reads the tail.
  bool scanned = false;
  // Of a scanned log: whether the scan read its last byte and that byte was
  // a line break (1) or something else (0); -1 when the scan stopped early.
  int8_t scanned_end = -1;
  // Pieces not judged yet, and the judged candidates by key hash, so that a
  // line whose key no piece has is answered without a walk.
  size_t unknown = 0;
  std::unordered_map<size_t, KeyTally> key_counts;

  // Counts `p` in (+1) or out (-1) of the tallies above.
  void Count(const TailPiece& p, int delta) {
    if (p.state == TailPiece::State::kUnknown) {
      unknown += static_cast<size_t>(delta);
    } else if (p.state == TailPiece::State::kCandidate) {
      auto it = key_counts.try_emplace(p.key_hash).first;
      it->second.Count(p.candidate, delta);
      if (it->second.count == 0) key_counts.erase(it);
    }
  }
  void Clear() {
    pieces.clear();
    unknown = 0;
    key_counts.clear();
  }

  std::string_view Bytes(const TailPiece& p) const {
    return std::string_view(bytes).substr(static_cast<size_t>(p.begin - buffer_start),
                                          static_cast<size_t>(p.end - p.begin));
  }

  // Splits bytes from `from` (a file offset) to the end into pieces.
  void Split(int64_t from) {
    std::string_view all(bytes);
    int64_t at = from;
    const int64_t end = buffer_start + static_cast<int64_t>(all.size());
    while (at < end) {
      size_t nl = all.find('\n', static_cast<size_t>(at - buffer_start));
      // Made in its place: a piece holds a candidate's strings, which a move
      // would copy member by member.
      TailPiece& p = pieces.emplace_back();
      p.begin = at;
      if (nl == std::string_view::npos) {
        p.end = end;
        Count(p, 1);
        break;
      }
      p.end = buffer_start + static_cast<int64_t>(nl);
      p.terminated = true;
      Count(p, 1);
      at = buffer_start + static_cast<int64_t>(nl) + 1;
    }
  }

  // Moves the searched tail's start to the last kDedupeTailBytes of the file.
  void Slide() {
    const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
    if (start <= window_start) return;
    window_start = start;
    while (!pieces.empty() && pieces.front().terminated && pieces.front().end < start) {
      Count(pieces.front(), -1);
      pieces.pop_front();
    }
    if (!pieces.empty() && pieces.front().begin < start) {
      // The line the window now starts in is searched from the cut on.
      TailPiece& p = pieces.front();
      Count(p, -1);
      p.begin = start;
      p.state = TailPiece::State::kUnknown;
      p.candidate = {};
      Count(p, 1);
    }
    // Drop bytes before the window once they are twice the window: each
    // drop moves the window's bytes, so it comes once per two windows
    // appended rather than once per window.
    if (window_start - buffer_start > kDeadTailBytes) {
      bytes.erase(0, static_cast<size_t>(window_start - buffer_start));
      buffer_start = window_start;
    }
  }
};

constexpr size_t kMaxCachedLogs = 8;

struct TailCaches {
  std::mutex mu;
  std::map<std::string, TailCache> by_path;
  uint64_t clock = 0;
  // The line the last check judged and what it found, so that the piece the
  // same line becomes when it is appended starts out judged.
  std::string checked_line;
  std::optional<detail::DedupeCandidate> checked;
  size_t checked_hash = 0;
  bool have_checked = false;

  void Remember(std::string_view line, std::optional<detail::DedupeCandidate> c) {
    checked_line.assign(line);
    checked_hash = c ? KeyHash(c->key) : 0;
    checked = std::move(c);
    have_checked = true;
  }
};

TailCaches& Caches() {
  static auto* caches = new TailCaches();
  return *caches;
}

LogFileState StateOf(const struct stat& st) {
  LogFileState s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// Fills `cache` from the open log: one read of its tail into the reused
// buffer. False when nothing could be read of a non-empty tail.
bool Load(TailCache& cache, int fd, const LogFileState& file) {
  const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
  cache.file = file;
  cache.window_start = start;
  cache.buffer_start = start;
  cache.first_check = true;
  cache.scanned = false;
  cache.Clear();
  const size_t want = static_cast<size_t>(file.size - start);
  // Room for the appends that follow up to the next slide, so that the first
  // of them does not copy the tail into a buffer twice its size. Untouched
  // capacity costs no memory.
  constexpr size_t kRoom = static_cast<size_t>(kDedupeTailBytes + kDeadTailBytes) + 65536;
  if (cache.bytes.capacity() < kRoom) {
    cache.bytes = std::string();
    cache.bytes.reserve(kRoom);
  }
  size_t got = 0;
  // The bytes are read straight into the buffer, never zero-filled first.
  cache.bytes.resize_and_overwrite(want, [&](char* buf, size_t n) {
    while (got < n) {
      ssize_t r = ::pread(fd, buf + got, n - got, start + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  if (got == 0 && want != 0) return false;
  if (got != want) {
    // The file shrank while read: judge what was read, and remember nothing.
    cache.file.size = start + static_cast<int64_t>(got);
    cache.file.mtime_nanos = -1;
  }
  cache.Split(start);
  return true;
}

// Whether a line whose call id reads as `call_id` must hold these bytes as
// they stand unless it holds a \u or \/ escape: printable ASCII without a
// quote, a backslash or a bracket, and not only the bytes a number is written
// with. The other escapes give a quote, a backslash or a control character,
// none of which such an id holds; invalid UTF-8 reads as U+FFFD, no ASCII
// byte; a number's text may be written back otherwise (1e2 as 100), and an
// array's or object's with other blanks, but neither can be such an id.
bool CallIdFoundRaw(std::string_view call_id) {
  bool beyond_number = false;
  for (char c : call_id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\' || c == '[' || c == ']' || c == '{' ||
        c == '}') {
      return false;
    }
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      beyond_number = true;
    }
  }
  return beyond_number;
}

// True when `line` cannot hold a call id equal to the non-empty `call_id`,
// one for which CallIdFoundRaw holds: it holds no \u or \/ escape and not
// the id's bytes.
bool CallIdAbsent(std::string_view line, std::string_view call_id) {
  return !detail::HasEscapeOf(line, 'u', '/') && !detail::ContainsBytes(line, call_id);
}

// TrimSpace of `s`, answered without decoding when it starts and ends with
// printable ASCII other than a blank, which no trimming removes.
std::string_view TrimmedSpace(std::string_view s) {
  auto plain = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return detail::TrimSpace(s);
}

// Whether `key` is the name `name`, compared as bytes.
template <size_t N>
bool IsKey(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Reading a line backwards from its end. In valid JSON a quote is a
// string's delimiter exactly when an even run of backslashes (none, mostly)
// comes before it: inside a string a quote is written only as the second byte
// of a \" escape, after which every backslash before it pairs off, and an
// opening quote follows a bracket, comma, colon or blank. So a string,
// container or member is found from its last byte without reading anything
// before it. On a text that is not valid JSON the walk may find other
// members; such a line is no candidate, whatever the walk tells.
class BackwardReader {
 public:
  explicit BackwardReader(std::string_view s) : s_(s), end_(s.size()) {}

  size_t end() const { return end_; }
  void SetEnd(size_t end) { end_ = end; }

  // The place of the last quote or bracket before the end (or of a byte
  // LastOf cannot tell from a bracket); npos when there is none.
  size_t LastQuoteOrBracket() const { return LastOf<true>(end_); }

  void SkipSpace() {
    while (end_ > 0) {
      const char c = s_[end_ - 1];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      --end_;
    }
  }

  // Takes the byte `c` just before the end; false when another is there.
  bool Take(char c) {
    if (end_ == 0 || s_[end_ - 1] != c) return false;
    --end_;
    return true;
  }

  // Takes the value that ends at the end, leaving the end at its first byte.
  bool Value() {
    if (end_ == 0) return false;
    const char c = s_[end_ - 1];
    if (c == '"') return String();
    if (c == '}' || c == ']') return Container();
    const size_t last = end_;
    while (end_ > 0 && IsScalarByte(s_[end_ - 1])) --end_;
    return end_ < last;
  }

  // Takes the string whose closing quote is the last byte.
  bool String() {
    if (!Take('"')) return false;
    const char* p = s_.data();
    for (;;) {
      const size_t at = LastOf<false>(end_);
      if (at == std::string_view::npos) return false;
      size_t run = at;
      while (run > 0 && p[run - 1] == '\\') --run;
      end_ = at;
      if ((at - run) % 2 == 0) return true;  // the opening quote
    }
  }

  // Takes the key, its colon and the blanks around them before a value just
  // taken; false when one is missing or the key holds an escape (which may
  // spell any name).
  bool Key(std::string_view* key) {
    SkipSpace();
    if (!Take(':')) return false;
    SkipSpace();
    const size_t key_end = end_;
    if (!String()) return false;
    *key = std::string_view(s_.data() + end_ + 1, key_end - end_ - 2);
    for (char c : *key) {
      if (c == '\\') return false;
    }
    return true;
  }

 private:
  // The place of the last quote before `end` or, with kBrackets, of the
  // last quote or bracket; npos when there is none. Sixteen bytes at a time.
  template <bool kBrackets>
  size_t LastOf(size_t end) const {
    const char* p = s_.data();
    auto hit = [](char c) {
      return c == '"' || (kBrackets && (c == '{' || c == '}' || c == '[' || c == ']'));
    };
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    // '[' ']' '{' '}' are 0x5B 0x5D 0x7B 0x7D: with bits 0x20, 0x04 and 0x02
    // cleared all four read 0x59 (as do 'Y', '_', 'y' and DEL, which the
    // caller tells apart).
    const __m128i fold = _mm_set1_epi8(static_cast<char>(~0x26));
    const __m128i bracket = _mm_set1_epi8(0x59);
    while (end >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16));
      __m128i m = _mm_cmpeq_epi8(v, quote);
      if constexpr (kBrackets) {
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_and_si128(v, fold), bracket));
      }
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (bits != 0) return end - 16 + static_cast<size_t>(31 - __builtin_clz(bits));
      end -= 16;
    }
#endif
    while (end > 0) {
      if (hit(p[end - 1])) return end - 1;
      --end;
    }
    return std::string_view::npos;
  }

  static bool IsScalarByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '+' || c == '.';
  }

  // Takes the object or array whose closing bracket is the last byte,
  // counting brackets outside its strings.
  bool Container() {
    int open = 0;
    for (;;) {
      const size_t at = LastOf<true>(end_);
      if (at == std::string_view::npos) return false;
      end_ = at + 1;
      const char c = s_[at];
      if (c == '"') {
        if (!String()) return false;
        continue;
      }
      --end_;
      if (c == '}' || c == ']') {
        ++open;
      } else if ((c == '{' || c == '[') && --open == 0) {
        return true;
      }
    }
  }

  std::string_view s_;
  size_t end_;
};

// Whether the harness object `value` names `harness` (trimmed and
// lower-cased): read backwards like the line, its last "name" member is the
// one the reader keeps, and a missing name reads as "". Nullopt when that
// cannot be told so: not an object, or a key with an escape.
std::optional<bool> SameHarness(std::string_view value, std::string_view harness) {
  BackwardReader r(value);
  if (value.front() != '{' || !r.Take('}')) return std::nullopt;
  std::string_view name;
  r.SkipSpace();
  // An empty object, or one whose members hold no "name": read as "".
  for (bool first = true; !r.Take('{'); first = false) {
    if (!first && !r.Take(',')) return std::nullopt;
    r.SkipSpace();
    const size_t value_end = r.end();
    if (!r.Value()) return std::nullopt;
    const std::string_view member(value.data() + r.end(), value_end - r.end());
    std::string_view key;
    if (!r.Key(&key)) return std::nullopt;
    if (IsKey(key, "name")) {
      name = member;
      break;
    }
    r.SkipSpace();
  }
  // A plain ASCII string is compared as it stands; anything else as the
  // skim reads it.
  if (name.size() >= 2 && name.front() == '"') {
    const std::string_view inner = TrimmedSpace(name.substr(1, name.size() - 2));
    bool plain = inner.size() == harness.size();
    for (size_t i = 0; plain && i < inner.size(); ++i) {
      const char c = inner[i];
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        break;
      }
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != harness[i]) {
        return false;
      }
    }
    if (plain) return true;
  }
  return detail::ToLower(LeafText(name)) == harness;
}

// True when the members after the last "harness" member of the line's own
// object rule out that `fresh`, which cannot share the line's call id, repeats
// the line: that harness names fresh's harness, or another one with a time
// outside `window` (or unreadable) given by a later "timestamp" member. The
// members are read backwards from the line's end, so a long content before
// the harness (the writer orders members by name) is never looked at: the
// last member of a name is the one the reader keeps. False, and the line is
// left to the skim, when a member after the harness has a key with an escape
// (which may spell either name), the harness is not an object, no time
// follows another harness, or the line does not end as an object does.
bool RuledOutFromEnd(std::string_view line, const detail::DedupeCandidate& fresh,
                     int64_t window) {
  BackwardReader r(line);
  if (!r.Take('}')) return false;
  const char* p = line.data();
  const size_t npos = std::string_view::npos;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Only quotes and brackets are looked at: a string of the line's own
  // object followed by a colon is a key, and the value after it is the
  // string or container of that object met just before it (from the end).
  int depth = 1;
  size_t string_begin = npos, string_end = 0, container_begin = npos, container_end = 0;
  std::string_view time;     // the last "timestamp" member's value, a string
  bool time_other = false;   // that member holds no string
  for (;;) {
    const size_t at = r.LastQuoteOrBracket();
    if (at == npos) return false;
    const char c = p[at];
    if (c != '"') {
      r.SetEnd(at);
      if (c == '}' || c == ']') {
        if (depth == 1) container_end = at + 1;
        ++depth;
      } else if (c == '{' || c == '[') {
        if (--depth == 0) return false;  // the line's start: no harness
        if (depth == 1) container_begin = at;
      }
      continue;
    }
    r.SetEnd(at + 1);
    if (!r.String()) return false;
    if (depth != 1) continue;
    const size_t open = r.end();
    size_t k = at + 1;
    while (k < line.size() && blank(p[k])) ++k;
    if (k == line.size() || p[k] != ':') {
      string_begin = open;
      string_end = at + 1;
      continue;
    }
    const std::string_view key(p + open + 1, at - open - 1);
    size_t v = k + 1;
    while (v < line.size() && blank(p[v])) ++v;
    if (IsKey(key, "harness")) {
      if (v != container_begin || p[v] != '{') return false;
      const std::optional<bool> same =
          SameHarness(line.substr(container_begin, container_end - container_begin), fresh.harness);
      if (!same) return false;
      if (*same) return true;
      if (time.data() == nullptr) return false;
      auto parsed = DefaultParseTimestamp(LeafText(time));
      return !parsed || parsed->IsZero() || !WithinNanos(*parsed, fresh.time, window);
    }
    if (IsKey(key, "timestamp")) {
      if (time.data() == nullptr && !time_other) {
        if (v == string_begin) {
          time = line.substr(string_begin, string_end - string_begin);
        } else {
          time_other = true;
        }
      }
    } else if (key.size() > 7 && std::memchr(key.data(), '\\', key.size()) != nullptr) {
      // An escape makes a key shorter than its text: one of eight bytes or
      // more may spell either name.
      return false;
    }
  }
}

// The place of the last `name` (a name in quotes) in `line`, or npos:
// sixteen places at a time are tried for its first and last letters.
size_t LastQuotedName(std::string_view line, std::string_view name) {
  const size_t len = name.size();
  const char* p = line.data();
  if (line.size() < len) return std::string_view::npos;
  auto at = [&](size_t i) { return std::memcmp(p + i, name.data(), len) == 0; };
  size_t end = line.size() - len + 1;  // candidates are [0, end)
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(name[1]);
  const __m128i last = _mm_set1_epi8(name[len - 2]);
  // A block of candidates [b, b + 16) reads bytes up to b + 16 + len - 2.
  while (end >= 16 && end - 16 + 16 + len - 2 <= line.size()) {
    const size_t b = end - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b + 1));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b + len - 2));
    auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, first), _mm_cmpeq_epi8(w, last))));
    while (bits != 0) {
      const int top = 31 - __builtin_clz(bits);
      if (at(b + static_cast<size_t>(top))) return b + static_cast<size_t>(top);
      bits &= ~(1u << top);
    }
    end = b;
  }
#endif
  while (end > 0) {
    --end;
    if (at(end)) return end;
  }
  return std::string_view::npos;
}

// Whether the object `object`, which holds no backslash, ends with the
// member "name" whose value is `harness` byte for byte, the key right after
// the object's opening brace or a comma: `harness` of printable ASCII other
// than a quote, a backslash, a blank at either end or an upper-case letter,
// so that the name reads as `harness` however it is trimmed and lower-cased.
bool EndsWithPlainName(std::string_view object, std::string_view harness) {
  constexpr std::string_view kKey = "\"name\":\"";
  if (harness.empty() || harness.front() == ' ' || harness.back() == ' ') return false;
  for (char c : harness) {
    if (c < ' ' || c > '~' || c == '"' || c == '\\' || (c >= 'A' && c <= 'Z')) return false;
  }
  const size_t tail = kKey.size() + harness.size() + 2;  // the key, the name, "}
  if (object.size() < tail + 1) return false;
  const size_t at = object.size() - tail;
  const char* p = object.data();
  return (p[at - 1] == ',' || p[at - 1] == '{') &&
         std::memcmp(p + at, kKey.data(), kKey.size()) == 0 &&
         std::memcmp(p + at + kKey.size(), harness.data(), harness.size()) == 0 &&
         p[object.size() - 2] == '"' && p[object.size() - 1] == '}';
}

// True when the line's last `"harness"` is the key of a member of the line's
// own object that names fresh's harness, told from the bytes from it to the
// line's end when they hold no backslash (so that every quote among them
// delimits a string) and none comes just before it: then it opens a string
// (a closing quote is never followed by a letter), the brackets outside
// strings after it close exactly the objects and arrays it lies in, and no
// later key can be "harness" spelled otherwise. False when that does not
// hold or the harness is another; the caller reads the line further.
// `key` and `object_end`, when given, receive the place of that `"harness"`
// and of its object's closing brace when the answer is true.
bool SameHarnessAtLastName(std::string_view line, std::string_view harness, size_t* key = nullptr,
                           size_t* object_end_at = nullptr) {
  const size_t h = LastQuotedName(line, "\"harness\"");
  if (h == std::string_view::npos || (h > 0 && line[h - 1] == '\\')) return false;
  const char* p = line.data();
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t k = h + 9;
  while (k < n && blank(p[k])) ++k;
  if (k == n || p[k] != ':') return false;  // a value, not a key
  ++k;
  while (k < n && blank(p[k])) ++k;
  if (k == n || p[k] != '{') return false;
  // One pass from h to the end: a backslash ends it; brackets outside
  // strings are counted, closed less opened, and the first close that brings
  // the count back to naught ends the harness object opened at k (the first
  // bracket after h). Between h and k lie only the key, blanks and a colon.
  int net = 0;
  size_t object_end = std::string_view::npos;
  unsigned inside = 0;  // 1 within a string
  auto bracket = [&](size_t at, bool outside) {
    if (!outside) return;
    const char c = p[at];
    if (c == '{' || c == '[') {
      --net;
    } else if (++net == 0 && object_end == std::string_view::npos) {
      object_end = at;
    }
  };
  size_t i = h;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xDF));  // '{' and '[', '}' and ']'
  const __m128i open_bracket = _mm_set1_epi8('[');
  const __m128i close_bracket = _mm_set1_epi8(']');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const __m128i folded = _mm_and_si128(v, fold);
    const __m128i brackets_v =
        _mm_or_si128(_mm_cmpeq_epi8(folded, open_bracket), _mm_cmpeq_epi8(folded, close_bracket));
    const __m128i slashes_v = _mm_cmpeq_epi8(v, backslash);
    const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brackets_v, slashes_v)));
    if (marks != 0) {
      if (_mm_movemask_epi8(slashes_v) != 0) return false;
      // A few brackets at most in a block: each lies within a string when
      // the quotes before it in the block, with the state the block starts
      // in, are odd.
      for (unsigned m = marks; m != 0; m &= m - 1) {
        const auto b = static_cast<unsigned>(__builtin_ctz(m));
        const unsigned in = inside ^ static_cast<unsigned>(__builtin_parity(quotes & ((1u << b) - 1)));
        bracket(i + b, in == 0);
      }
    }
    inside ^= static_cast<unsigned>(__builtin_parity(quotes));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') return false;
    if (c == '"') {
      inside ^= 1;
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      bracket(i, inside == 0);
    }
  }
  if (net != 1) return false;  // not a member of the line's own object
  if (object_end == std::string_view::npos) return false;
  const std::string_view object = line.substr(k, object_end + 1 - k);
  // The writer's harness object ends with its name, written as it stands:
  // the last member, which the reader keeps, and no backslash here makes
  // any of its quotes other than a delimiter.
  const bool same =
      EndsWithPlainName(object, harness) || SameHarness(object, harness).value_or(false);
  if (same && key != nullptr) *key = h;
  if (same && object_end_at != nullptr) *object_end_at = object_end;
  return same;
}

// The brackets of `s` outside strings, closing less opening ones, read from
// its start in a string (`inside` 1) or not (0), and whether it ends in one;
// nullopt when `s` holds a backslash (which may make a quote no delimiter).
struct BracketCount {
  int net = 0;
  unsigned inside = 0;
};

std::optional<BracketCount> CountBrackets(std::string_view s, unsigned inside) {
  const char* p = s.data();
  const size_t n = s.size();
  BracketCount count{0, inside};
  auto bracket = [&](char c) { count.net += c == '}' || c == ']' ? 1 : -1; };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xDF));  // '{' and '[', '}' and ']'
  const __m128i open_bracket = _mm_set1_epi8('[');
  const __m128i close_bracket = _mm_set1_epi8(']');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)) != 0) return std::nullopt;
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const __m128i folded = _mm_and_si128(v, fold);
    auto brackets = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(folded, open_bracket), _mm_cmpeq_epi8(folded, close_bracket))));
    // A bracket lies outside strings when the quotes before it in the
    // block, with the state the block starts in, are even.
    for (; brackets != 0; brackets &= brackets - 1) {
      const auto b = static_cast<unsigned>(__builtin_ctz(brackets));
      if ((count.inside ^ static_cast<unsigned>(__builtin_parity(quotes & ((1u << b) - 1)))) == 0) {
        bracket(p[i + b]);
      }
    }
    count.inside ^= static_cast<unsigned>(__builtin_parity(quotes));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') return std::nullopt;
    if (c == '"') {
      count.inside ^= 1;
    } else if ((c == '{' || c == '[' || c == '}' || c == ']') && count.inside == 0) {
      bracket(c);
    }
  }
  return count;
}

// The end of the fresh line from its harness on, which most lines of a busy
// session's tail share byte for byte but for their time: the writer puts
// the members in name order, the harness among the first after the content
// and the time among the last, and a session's other calls of one kind
// differ before the harness (an event id, a diff) and in the time after it,
// and calls of other commands also in the members after the time (the
// tool's).
//
// A line that ends as the fresh one does, from the byte before the key of
// its last "harness" member to the opening quote of the string it holds
// after the harness object (the time, the head), then bytes without a quote
// or a backslash, and then either the fresh line's end from that string's
// closing quote on, or other bytes from that quote on (the rest) that hold
// no backslash and no "harness", end outside a string and close as many
// more brackets outside strings than they open as the fresh line's rest
// does, names the fresh line's harness, if it is valid JSON at all: no byte
// after the head's first is a backslash, so every quote there delimits a
// string, which strings they are is told by counting quotes from the line's
// end, and the same quotes and brackets from the end give the same members
// at the same depth (a container's depth is the count of its closing
// brackets after it less its opening ones). The fresh line's own last
// "harness" is a member of its object naming its harness
// (SameHarnessAtLastName tells it), so that member, with the same bytes, is
// the line's last "harness" member too: no key after it in the rest can
// spell the name otherwise, holding no escape.
class SameHarnessEnd {
 public:
  // `line` must outlive the object.
  SameHarnessEnd(std::string_view line, std::string_view harness) {
    line = detail::TrimSpace(line);
    size_t h = 0, object_end = 0;
    // A "harness" right after a backslash is no key: SameHarnessAtLastName
    // says false of it.
    if (!SameHarnessAtLastName(line, harness, &h, &object_end) || h == 0) return;
    // No backslash from h on (SameHarnessAtLastName): every quote there is
    // a delimiter, and the string whose contents may differ is one when an
    // odd count of quotes follows its contents.
    const size_t t = line.find(kTime, object_end);
    if (t == std::string_view::npos) {
      head_ = line.substr(h - 1);
      usable_ = true;
      return;
    }
    const size_t open = t + kTime.size();
    const size_t close = line.find('"', open);
    if (close == std::string_view::npos) return;
    const std::optional<BracketCount> rest = CountBrackets(line.substr(close), 1);
    if (!rest || rest->inside != 0) return;
    head_ = line.substr(h - 1, open - (h - 1));
    tail_ = line.substr(close);
    rest_net_ = rest->net;
    hole_ = true;
    usable_ = true;
  }

  // True when the trimmed `line` ends as described above: then it names the
  // fresh harness or is no JSON (false rules out nothing). After many lines
  // in a row that do not (a session's lines of other kinds, or of another
  // writer) it answers false without looking.
  bool Matches(std::string_view line) {
    if (!usable_ || misses_ >= kMaxMisses) return false;
    if (SameEnd(line) || (hole_ && OtherRest(line))) {
      misses_ = 0;
      return true;
    }
    ++misses_;
    return false;
  }

 private:
  static constexpr int kMaxMisses = 8;
  static constexpr std::string_view kTime = "\"timestamp\":\"";

  // The fresh line's end, with another time or none.
  bool SameEnd(std::string_view line) const {
    if (line.size() < head_.size() + tail_.size()) return false;
    const char* p = line.data();
    size_t head_end = line.size();
    if (hole_) {
      const size_t hole_end = line.size() - tail_.size();
      if (std::memcmp(p + hole_end, tail_.data(), tail_.size()) != 0) return false;
      const void* q = ::memrchr(p, '"', hole_end);
      if (q == nullptr) return false;
      head_end = static_cast<size_t>(static_cast<const char*>(q) - p) + 1;
      if (head_end < head_.size() ||
          std::memchr(p + head_end, '\\', hole_end - head_end) != nullptr) {
        return false;
      }
    }
    return std::memcmp(p + head_end - head_.size(), head_.data(), head_.size()) == 0;
  }

  // The fresh line's head, another time and another rest. The head is
  // looked for where it ends with the line's last copy of the time's key: a
  // line whose rest holds another is left to the other checks.
  bool OtherRest(std::string_view line) const {
    const size_t t = LastQuotedName(line, kTime.substr(0, kTime.size() - 2));
    if (t == std::string_view::npos) return false;
    const size_t open = t + kTime.size();
    if (open < head_.size() || open > line.size()) return false;
    const char* p = line.data();
    if (std::memcmp(p + open - head_.size(), head_.data(), head_.size()) != 0) return false;
    const void* q = std::memchr(p + open, '"', line.size() - open);
    if (q == nullptr) return false;
    const size_t close = static_cast<size_t>(static_cast<const char*>(q) - p);
    if (std::memchr(p + open, '\\', close - open) != nullptr) return false;
    const std::string_view rest = line.substr(close);
    if (LastQuotedName(rest, "\"harness\"") != std::string_view::npos) return false;
    const std::optional<BracketCount> count = CountBrackets(rest, 1);
    return count && count->inside == 0 && count->net == rest_net_;
  }

  std::string_view head_;  // the end up to the varying string's opening quote
  std::string_view tail_;  // from its closing quote to the end
  int rest_net_ = 0;       // the tail's closing less opening brackets outside strings
  bool hole_ = false;      // a varying string lies between them
  bool usable_ = false;
  int misses_ = 0;  // lines in a row that did not end so
};

// The checks of PieceRepeated that only read the piece's bytes and write
// nothing but `same_end`'s count, so that they may read a mapped tail: true
// when they rule the piece out. Otherwise `line` is the trimmed piece and
// `call_absent` whether it cannot hold the fresh call id, for
// PieceRepeatedAfterBytes.
bool PieceRuledOutByBytes(std::string_view piece, const detail::DedupeCandidate& fresh,
                          const std::optional<std::string>& needle, bool raw_call_id,
                          SameHarnessEnd& same_end, std::string_view& line, bool& call_absent) {
  line = TrimmedSpace(piece);
  if (line.empty()) return true;
  // Most lines of a busy session's tail are its own harness's other calls,
  // and many of those end as the fresh line does but for the time: two
  // comparisons of bytes rule them out (SameHarnessEnd).
  // A fresh line without a call id repeats no line by call id.
  call_absent = fresh.call_id.empty() || (raw_call_id && CallIdAbsent(line, fresh.call_id));
  // Read from its end, a line in the writer's order (members by name, so a
  // diff's content comes before the harness) is ruled out at the harness
  // without reading what comes before it.
  if (call_absent && (same_end.Matches(line) || SameHarnessAtLastName(line, fresh.harness))) {
    return true;
  }
  return needle && !detail::mayDuplicate(piece, *needle, fresh.action);
}

// The rest of PieceRepeated, over the trimmed line, once PieceRuledOutByBytes
// has not ruled it out: a line whose end rules it out, then a loose skim,
// which rules lines out at the harness, passing over what comes before it
// without checking it. What neither rules out the full skim judges.
bool PieceRepeatedAfterBytes(std::string_view line, const detail::DedupeCandidate& fresh,
                             int64_t window, bool call_absent) {
  if (call_absent && RuledOutFromEnd(line, fresh, window)) return false;
  {
    Skimmer loose(line, /*loose=*/true);
    loose.StopWhenNotRepeatedBy(fresh, call_absent, window);
    loose.Run();
    if (loose.stopped()) return false;
  }
  Skimmer k(line);
  if (!k.Run() || !MayBeRepeatedBy(k, fresh)) return false;
  std::optional<detail::DedupeCandidate> c = CandidateOfSkim(k);
  return c && detail::duplicateEndpointEvents(window, *c, fresh);
}

// Whether the piece of the tail `piece` is a line that `fresh` repeats, as
// the first check judges it. `raw_call_id` is CallIdFoundRaw of the fresh
// call id, and `same_end` the end of the fresh line.
bool PieceRepeated(std::string_view piece, const detail::DedupeCandidate& fresh, int64_t window,
                   const std::optional<std::string>& needle, bool raw_call_id,
                   SameHarnessEnd& same_end) {
  std::string_view line;
  bool call_absent = false;
  return !PieceRuledOutByBytes(piece, fresh, needle, raw_call_id, same_end, line, call_absent) &&
         PieceRepeatedAfterBytes(line, fresh, window, call_absent);
}

// The place of the last line break of `text` before `end`, or npos: found
// by the library's backward search, where the string's own walks byte by
// byte.
size_t LastBreakBefore(std::string_view text, size_t end) {
  if (end == 0) return std::string_view::npos;
  const void* at = ::memrchr(text.data(), '\n', end);
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Whether some line of `lines` may pass mayDuplicate with the session
// needle known: only a line that holds the needle, a backslash (an escape)
// or the first byte of one of the two letters that lower-case to ASCII can.
// The library's searches answer for a whole block at once, so a block of
// other sessions' lines is passed over without splitting it into lines.
bool MayHoldCandidateBySearches(std::string_view lines, std::string_view needle) {
  return lines.find(needle) != std::string_view::npos ||
         lines.find('\\') != std::string_view::npos ||
         lines.find('\xC4') != std::string_view::npos ||
         lines.find('\xE2') != std::string_view::npos;
}

#if defined(__x86_64__)
// The bytes of the 32 from `p` that need a look: the top bit is set where
// the needle's first byte is and its last n - 1 bytes later, at a backslash,
// and at every byte above ASCII (among them the letters' first bytes).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i WideMarks(const char* p, size_t n,
                                                                      __m256i first, __m256i last,
                                                                      __m256i backslash) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 1));
  const __m256i starts = _mm256_and_si256(_mm256_cmpeq_epi8(v, first), _mm256_cmpeq_epi8(w, last));
  return _mm256_or_si256(_mm256_or_si256(starts, _mm256_cmpeq_epi8(v, backslash)), v);
}

// The same answer in one pass of 128 bytes a step. The four searches each
// read the whole block when it holds none of them, as most blocks of other
// sessions do, and the needle's search starts again at every copy of its
// first byte.
[[gnu::target("avx2")]] bool MayHoldCandidateWide(std::string_view lines,
                                                  std::string_view needle) {
  const char* p = lines.data();
  const size_t size = lines.size();
  const size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  const __m256i backslash = _mm256_set1_epi8('\\');
  // Whether the 32 places from `at` hold a needle, a backslash or a letter's
  // first byte.
  auto look = [&](size_t at) {
    for (size_t k = at; k < at + 32; ++k) {
      const char c = p[k];
      if (c == '\\' || c == '\xC4' || c == '\xE2') return true;
      if (c == needle.front() && std::memcmp(p + k, needle.data(), n) == 0) return true;
    }
    return false;
  };
  size_t i = 0;
  // Each step reads up to i + 128 + n - 1 bytes.
  for (; i + 128 + n - 1 <= size; i += 128) {
    const __m256i m0 = WideMarks(p + i, n, first, last, backslash);
    const __m256i m1 = WideMarks(p + i + 32, n, first, last, backslash);
    const __m256i m2 = WideMarks(p + i + 64, n, first, last, backslash);
    const __m256i m3 = WideMarks(p + i + 96, n, first, last, backslash);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
    if (_mm256_movemask_epi8(any) == 0) continue;
    if ((_mm256_movemask_epi8(m0) != 0 && look(i)) ||
        (_mm256_movemask_epi8(m1) != 0 && look(i + 32)) ||
        (_mm256_movemask_epi8(m2) != 0 && look(i + 64)) ||
        (_mm256_movemask_epi8(m3) != 0 && look(i + 96))) {
      return true;
    }
  }
  // The rest: needles that start there and bytes from there on.
  return MayHoldCandidateBySearches(lines.substr(i), needle);
}
#endif

bool MayHoldCandidate(std::string_view lines, std::string_view needle) {
#if defined(__x86_64__)
  if (sys::HasAVX2()) return MayHoldCandidateWide(lines, needle);
#endif
  return MayHoldCandidateBySearches(lines, needle);
}

// The bytes the first check reads and filters at a time. A page at a time:
// the read buffer's few pages are the only fresh memory the scan writes,
// whatever the tail's size. (Two pages at a time halve the reads but cost
// the buffer's extra pages and, with the filter judging blocks twice the
// size, more lines judged whole: no faster.) The scan of a mapped tail takes
// the same blocks, so that both judge the same lines.
constexpr size_t kTailBlock = 4096;

// The tail from which mapping it is cheaper than reading it. Mapping costs
// some 5 us whatever the size (the mapping, its page faults and unmapping,
// the handler's installation, a second fstat), reading about 0.15 us a KiB
// more than scanning the mapped bytes: in a fresh process, from the page
// cache, a 64 KiB tail took 49 us read and 53 us mapped, 96 KiB 57-58 us
// either way, 128 KiB 64 us against 62 us and 256 KiB 71-83 us against
// 64 us.
constexpr size_t kMappedTailMinBytes = 96 * 1024;

// The first check of a log in this process (a hook call makes only one):
// its tail read front to back in small blocks through one reused buffer,
// each line judged once it is whole, and nothing kept. The tail is never
// copied whole into fresh memory, whose every page the kernel would fault in.
// `fresh_line` is the line `fresh` is the candidate of. `end` becomes what
// TailCache::scanned_end notes of the log's last byte. Nullopt when nothing
// could be read of a non-empty tail.
std::optional<bool> ScanTail(int fd, const LogFileState& file, const detail::DedupeCandidate& fresh,
                             std::string_view fresh_line, int64_t window, int8_t& end) {
  end = -1;
  const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
  constexpr size_t kBlock = kTailBlock;
  const auto needle = detail::dedupeSessionNeedle(fresh.session);
  const bool raw_call_id = CallIdFoundRaw(fresh.call_id);
  SameHarnessEnd same_end(fresh_line, fresh.harness);
  // Holds the unfinished line read so far and the block after it: room for
  // both from the start, so that the second block does not move the first
  // into fresh memory.
  std::string buf;
  buf.reserve(2 * kBlock);
  int64_t at = start;
  bool any = false;
  while (at < file.size) {
    const size_t old = buf.size();
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, file.size - at));
    buf.resize_and_overwrite(old + want, [&](char* b, size_t) {
      ssize_t r;
      do {
        r = ::pread(fd, b + old, want, static_cast<off_t>(at));
      } while (r < 0 && errno == EINTR);
      return old + static_cast<size_t>(std::max<ssize_t>(r, 0));
    });
    const size_t got = buf.size() - old;
    // A file that shrank while read is judged on what was read.
    if (got == 0) break;
    any = true;
    at += static_cast<int64_t>(got);
    // The log's last byte, which tells the writer whether its tail is torn
    // without a read of its own.
    if (at == file.size) end = buf.back() == '\n' ? 1 : 0;
    const std::string_view all(buf);
    size_t from = 0;
    // The filter reads the unfinished line too: a block that passes it (as
    // most of a busy session's do) is split into lines without a search for
    // its last line break first.
    if (needle && !MayHoldCandidate(all, *needle)) {
      // No line here can repeat the fresh one: the whole ones are dropped.
      const size_t last = LastBreakBefore(all, all.size());
      if (last != std::string_view::npos) from = last + 1;
    } else {
      for (size_t nl = all.find('\n', old); nl != std::string_view::npos;
           nl = all.find('\n', from)) {
        if (PieceRepeated(all.substr(from, nl - from), fresh, window, needle, raw_call_id,
                          same_end)) {
          return true;
        }
        from = nl + 1;
      }
    }
    buf.erase(0, from);
  }
  if (!any && file.size > start) return std::nullopt;
  return !buf.empty() && PieceRepeated(buf, fresh, window, needle, raw_call_id, same_end);
}

// Where the scan of a mapped tail stands: offsets into the tail.
struct MappedTailScan {
  std::string_view tail;
  int64_t start = 0;       // the tail's file offset
  size_t line_start = 0;   // the unfinished line's first byte
  size_t taken = 0;        // the end of the blocks taken so far
  size_t next = 0;         // where the next line break of the open block is looked for
  bool open = false;       // the whole lines of the block taken last are being judged
  bool done = false;       // every piece has been looked at
  bool pending = false;    // a line waits for PieceRepeatedAfterBytes
  size_t pending_begin = 0;
  size_t pending_size = 0;
  bool pending_call_absent = false;
  int8_t end = -1;  // as ScanTail's
};

// What the scan of a mapped tail compares each piece with.
struct MappedTailFresh {
  const detail::DedupeCandidate& fresh;
  const std::optional<std::string>& needle;
  bool raw_call_id;
  SameHarnessEnd& same_end;
};

// Takes blocks and pieces as ScanTail does, judging each piece with
// PieceRuledOutByBytes, until one is left for the judgement that allocates
// (`pending`) or the tail is done. Reads the mapped bytes and writes only
// `scan` and the count of `f.same_end`, so that a fault abandons it harmlessly.
void AdvanceMappedTail(MappedTailScan& scan, MappedTailFresh& f) {
  const std::string_view tail = scan.tail;
  auto judge = [&](size_t begin, size_t size) {
    std::string_view line;
    bool call_absent = false;
    if (PieceRuledOutByBytes(tail.substr(begin, size), f.fresh, f.needle, f.raw_call_id,
                             f.same_end, line, call_absent)) {
      return false;
    }
    scan.pending = true;
    scan.pending_begin = static_cast<size_t>(line.data() - tail.data());
    scan.pending_size = line.size();
    scan.pending_call_absent = call_absent;
    return true;
  };
  for (;;) {
    if (scan.open) {
      const void* at = std::memchr(tail.data() + scan.next, '\n', scan.taken - scan.next);
      if (at != nullptr) {
        const auto nl = static_cast<size_t>(static_cast<const char*>(at) - tail.data());
        const size_t begin = scan.line_start;
        scan.line_start = scan.next = nl + 1;
        if (judge(begin, nl - begin)) return;
        continue;
      }
      scan.open = false;
    }
    if (scan.taken == tail.size()) {
      scan.done = true;
      if (scan.line_start < tail.size()) {
        const size_t begin = std::exchange(scan.line_start, tail.size());
        judge(begin, tail.size() - begin);
      }
      return;
    }
    if (detail::BeforeMappedTailBlock) {
      detail::BeforeMappedTailBlock(scan.start + static_cast<int64_t>(scan.taken));
    }
    const size_t old = scan.taken;
    scan.taken += std::min(kTailBlock, tail.size() - old);
    if (scan.taken == tail.size()) scan.end = tail.back() == '\n' ? 1 : 0;
    const std::string_view all = tail.substr(scan.line_start, scan.taken - scan.line_start);
    if (f.needle && !MayHoldCandidate(all, *f.needle)) {
      const size_t last = LastBreakBefore(all, all.size());
      if (last != std::string_view::npos) scan.line_start += last + 1;
    } else {
      scan.open = true;
      scan.next = old;
    }
  }
}

// ScanTail's answer over the tail mapped in memory rather than read into a
// buffer: the pages are the page cache's own, so nothing is copied but the
// few lines the bytes alone do not rule out. Nullopt when the file was cut
// under the mapping (a read of it faulted, or the file is shorter after the
// scan, whose last page would have read as zeros): ScanTail then judges what
// can still be read.
std::optional<bool> ScanMappedTail(const sys::MappedRange& map, int64_t start, int fd,
                                   const LogFileState& file, const detail::DedupeCandidate& fresh,
                                   std::string_view fresh_line, int64_t window, int8_t& end) {
  const auto needle = detail::dedupeSessionNeedle(fresh.session);
  SameHarnessEnd same_end(fresh_line, fresh.harness);
  MappedTailFresh f{fresh, needle, CallIdFoundRaw(fresh.call_id), same_end};
  MappedTailScan scan;
  scan.tail = map.bytes();
  scan.start = start;
  // The lines left to the judgement that allocates are copied out first.
  std::string copy;
  bool repeated = false;
  while (!repeated && !(scan.done && !scan.pending)) {
    if (!map.Read([&] { AdvanceMappedTail(scan, f); })) return std::nullopt;
    if (!scan.pending) continue;
    scan.pending = false;
    copy.resize(scan.pending_size);
    if (!map.Read([&] {
          std::memcpy(copy.data(), scan.tail.data() + scan.pending_begin, scan.pending_size);
        })) {
      return std::nullopt;
    }
    repeated = PieceRepeatedAfterBytes(copy, fresh, window, scan.pending_call_absent);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < file.size) return std::nullopt;
  end = scan.end;
  return repeated;
}

// The first check's scan of the log's tail, mapped when that is cheaper
// than reading it, read when the mapping fails or the file is cut under it.
std::optional<bool> ScanTailOnce(int fd, const LogFileState& file,
                                 const detail::DedupeCandidate& fresh, std::string_view fresh_line,
                                 int64_t window, int8_t& end) {
  const int64_t start = std::max<int64_t>(0, file.size - kDedupeTailBytes);
  const auto length = static_cast<size_t>(file.size - start);
  const detail::TailScan how = detail::TailScanForTests;
  if (how == detail::TailScan::kMapped ||
      (how == detail::TailScan::kChosen && length >= kMappedTailMinBytes)) {
    if (auto map = sys::MappedRange::Map(fd, start, length)) {
      if (auto found = ScanMappedTail(*map, start, fd, file, fresh, fresh_line, window, end)) {
        return found;
      }
    }
  }
  return ScanTail(fd, file, fresh, fresh_line, window, end);
}

bool Matches(TailCache& cache, const detail::DedupeCandidate& fresh, int64_t window) {
  const size_t fresh_hash = KeyHash(fresh.key);
  // Whether a judged piece may match; when none may, only the pieces not
  // judged yet (the cut first line of a slid window, a tail just read) are
  // looked at, and the walk ends after the last of them.
  const auto tally = cache.key_counts.find(fresh_hash);
  const bool judged_may_match = tally != cache.key_counts.end() && tally->second.MayMatch(fresh);
  size_t unjudged = cache.unknown;
  if (unjudged == 0 && !judged_may_match) return false;
  const auto needle = detail::dedupeSessionNeedle(fresh.session);
  // The first check after the tail is read leaves unjudged the pieces it can
  // rule out by call id and harness alone: a process that checks once (a
  // hook call) builds no candidate it will not use. Later checks judge them.
  const bool first_check = std::exchange(cache.first_check, false);
  for (TailPiece& p : cache.pieces) {
    if (!judged_may_match && unjudged == 0) break;
    if (p.state == TailPiece::State::kUnknown) {
      --unjudged;
      std::string_view piece = cache.Bytes(p);
      if (needle && !detail::mayDuplicate(piece, *needle, fresh.action)) continue;
      std::optional<detail::DedupeCandidate> c;
      if (first_check) {
        const std::string_view line = detail::TrimSpace(piece);
        Skimmer k(line);
        if (!line.empty() && k.Run()) {
          if (!MayBeRepeatedBy(k, fresh)) continue;
          c = CandidateOfSkim(k);
        }
      } else {
        c = detail::skimDedupeCandidate(piece);
      }
      cache.Count(p, -1);
      if (c) {
        p.candidate = std::move(*c);
        p.key_hash = KeyHash(p.candidate.key);
        p.state = TailPiece::State::kCandidate;
      } else {
        p.state = TailPiece::State::kNone;
      }
      cache.Count(p, 1);
    } else if (!judged_may_match) {
      continue;
    }
    if (p.state == TailPiece::State::kCandidate && p.key_hash == fresh_hash &&
        detail::duplicateEndpointEvents(window, p.candidate, fresh)) {
      return true;
    }
  }
  return false;
}

}  // namespace

LogFileState LogFileStateOf(const struct stat& st) { return StateOf(st); }

std::optional<LogFileState> StatLogFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StateOf(st);
}

namespace {

// Keeps at most kMaxCachedLogs tails, dropping the one used longest ago.
void Trim(TailCaches& caches) {
  if (caches.by_path.size() <= kMaxCachedLogs) return;
  auto oldest = caches.by_path.begin();
  for (auto i = caches.by_path.begin(); i != caches.by_path.end(); ++i) {
    if (i->second.last_use < oldest->second.last_use) oldest = i;
  }
  caches.by_path.erase(oldest);
}

// The check of `fresh`, the candidate of `fresh_line`, against the log open
// as `fd` in state `file`, with the cache lock held. Nullopt when the
// remembered tail is not `file` and `file` is a state noted ahead of the
// write, which no read can give.
std::optional<bool> CheckLocked(TailCaches& caches, const std::filesystem::path& log_path, int fd,
                                const LogFileState& file, const detail::DedupeCandidate& fresh,
                                std::string_view fresh_line, int64_t window_nanos) {
  const int64_t window = detail::endpointDedupeWindow(window_nanos, fresh.action);
  // The path's own text is the key: found without a copy, copied only when
  // a log is met for the first time.
  auto it = caches.by_path.find(log_path.native());
  const bool fresh_entry = it == caches.by_path.end();
  if (fresh_entry) it = caches.by_path.try_emplace(log_path.native()).first;
  TailCache& cache = it->second;
  cache.last_use = ++caches.clock;
  if (fresh_entry && file.mtime_nanos != kUnwrittenMtime) {
    int8_t end = -1;
    auto found = ScanTailOnce(fd, file, fresh, fresh_line, window, end);
    if (!found) {
      caches.by_path.erase(it);
      return false;
    }
    cache.file = file;
    cache.scanned = true;
    cache.scanned_end = end;
    Trim(caches);
    return *found;
  }
  if (fresh_entry || cache.scanned || cache.file != file) {
    if (file.mtime_nanos == kUnwrittenMtime) {
      // A scanned log stays marked, so that the check asked again once the
      // held lines are written reads its tail rather than scanning again.
      if (!cache.scanned) caches.by_path.erase(it);
      return std::nullopt;
    }
    if (!Load(cache, fd, file)) {
      caches.by_path.erase(it);
      return false;
    }
  }
  bool duplicate = Matches(cache, fresh, window);
  Trim(caches);
  return duplicate;
}

}  // namespace

bool IsDuplicateEndpointEvent(const std::filesystem::path& log_path, std::string_view line,
                              int64_t window_nanos) {
  auto fresh = detail::skimDedupeCandidate(line);
  TailCaches& caches = Caches();
  {
    std::lock_guard lock(caches.mu);
    caches.Remember(line, fresh);
  }
  if (!fresh) return false;
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(caches.mu);
  auto duplicate = CheckLocked(caches, log_path, fd, StateOf(st), *fresh, line, window_nanos);
  ::close(fd);
  return duplicate.value_or(false);
}

namespace {

// The check of `line`, whose candidate is `fresh`, against the open log.
std::optional<bool> CheckCandidate(const std::filesystem::path& log_path, int fd,
                                   const LogFileState& file, std::string_view line,
                                   int64_t window_nanos,
                                   std::optional<detail::DedupeCandidate> fresh) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  if (!fresh) {
    caches.Remember(line, std::nullopt);
    return false;
  }
  auto duplicate = CheckLocked(caches, log_path, fd, file, *fresh, line, window_nanos);
  // The check reads nothing of the memo: it takes the candidate afterwards.
  caches.Remember(line, std::move(fresh));
  return duplicate;
}

}  // namespace

bool ActionMayRepeat(std::string_view action) {
  for (char c : action) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  // ASCII lower-cases as ToLower does it; the actions that repeat are at most
  // sixteen bytes, so the folded form fits a small buffer.
  const std::string_view trimmed = detail::TrimSpace(action);
  char lower[16];
  if (trimmed.size() > sizeof lower) return false;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return detail::DedupeAction(std::string_view(lower, trimmed.size()));
}

std::optional<bool> IsDuplicateEndpointEventIn(const std::filesystem::path& log_path, int fd,
                                               const LogFileState& file, std::string_view line,
                                               int64_t window_nanos,
                                               std::optional<std::string_view> action) {
  TailCaches& caches = Caches();
  if (action && !ActionMayRepeat(*action)) {
    // The skim would find no candidate: the line is remembered as judged.
    std::lock_guard lock(caches.mu);
    caches.Remember(line, std::nullopt);
    return false;
  }
  return CheckCandidate(log_path, fd, file, line, window_nanos, detail::skimDedupeCandidate(line));
}

std::optional<bool> IsDuplicateEndpointEventOf(const std::filesystem::path& log_path, int fd,
                                               const LogFileState& file, std::string_view line,
                                               int64_t window_nanos, const Event& event) {
  auto known = detail::eventDedupeCandidate(event);
  if (!known) {
    return IsDuplicateEndpointEventIn(log_path, fd, file, line, window_nanos, event.event.action);
  }
  return CheckCandidate(log_path, fd, file, line, window_nanos, std::move(*known));
}

std::optional<bool> EndpointTailEndsWithLineBreak(const std::filesystem::path& log_path,
                                                  const LogFileState& file) {
  if (file.size == 0) return true;
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  auto it = caches.by_path.find(log_path.native());
  if (it == caches.by_path.end() || it->second.file != file) return std::nullopt;
  if (it->second.scanned) {
    if (it->second.scanned_end < 0) return std::nullopt;
    return it->second.scanned_end == 1;
  }
  if (it->second.bytes.empty()) return std::nullopt;
  return it->second.bytes.back() == '\n';
}

void NoteEndpointAppend(const std::filesystem::path& log_path, std::string_view line,
                        const LogFileState& before, const LogFileState& after) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  auto it = caches.by_path.find(log_path.native());
  if (it == caches.by_path.end()) return;
  TailCache& cache = it->second;
  // A scanned log holds nothing to add to: its next check reads the tail.
  if (cache.scanned) return;
  const bool ours = cache.file == before && after.dev == before.dev && after.ino == before.ino &&
                    after.size == before.size + static_cast<int64_t>(line.size());
  if (!ours) {
    caches.by_path.erase(it);
    return;
  }
  // A last piece without its line break grows by the new bytes.
  int64_t from = before.size;
  if (!cache.pieces.empty() && !cache.pieces.back().terminated) {
    from = cache.pieces.back().begin;
    cache.Count(cache.pieces.back(), -1);
    cache.pieces.pop_back();
  }
  const size_t first_new = cache.pieces.size();
  cache.bytes.append(line);
  cache.file = after;
  cache.Split(from);
  // The line the last check judged, appended whole as one line, is already
  // judged: the same bytes give the same candidate.
  if (caches.have_checked && from == before.size && cache.pieces.size() == first_new + 1) {
    TailPiece& p = cache.pieces.back();
    if (p.terminated && cache.Bytes(p) == caches.checked_line) {
      cache.Count(p, -1);
      if (caches.checked) {
        // The memo is used once: the same line is not appended twice.
        p.candidate = std::move(*caches.checked);
        p.key_hash = caches.checked_hash;
        p.state = TailPiece::State::kCandidate;
      } else {
        p.state = TailPiece::State::kNone;
      }
      cache.Count(p, 1);
      caches.have_checked = false;
      caches.checked.reset();
    }
  }
  cache.Slide();
}

void SettleEndpointAppends(const std::filesystem::path& log_path, const LogFileState& noted,
                           const LogFileState& written) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  auto it = caches.by_path.find(log_path.native());
  if (it == caches.by_path.end()) return;
  TailCache& cache = it->second;
  // A log only scanned so far holds nothing the write could make stale: its
  // next check reads the tail once and goes on from there. Forgetting it
  // here would make every later check of the process scan the whole tail
  // again, one scan per line written.
  if (cache.scanned) return;
  if (cache.file == noted && written.dev == noted.dev && written.ino == noted.ino &&
      written.size == noted.size) {
    cache.file = written;
  } else {
    caches.by_path.erase(it);
  }
}

void ForgetEndpointTail(const std::filesystem::path& log_path) {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  caches.by_path.erase(log_path.native());
}

void ResetDedupeTailCache() {
  TailCaches& caches = Caches();
  std::lock_guard lock(caches.mu);
  caches.by_path.clear();
  caches.have_checked = false;
  caches.checked.reset();
  caches.checked_line.clear();
}

}  // namespace wispen::morvellanobserve
