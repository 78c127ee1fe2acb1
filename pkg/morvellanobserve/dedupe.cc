#include "pkg/morvellanobserve/dedupe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/json/writer.h"
#include "pkg/morvellanobserve/dedupe_detail.h"
#include "pkg/morvellanobserve/text_detail.h"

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
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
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

bool DedupeAction(std::string_view a) {
  return a == "file.read" || a == "file.modified" || a == "tool.invoked" || a == "tool.completed" ||
         a == "tool.failed" || a == "command.executed" || a == "mcp.tool_invoked";
}

std::string joinCanonicalTarget(std::string_view prefix, const std::vector<std::string>& parts,
                                bool mcp_folding) {
  std::string out;
  bool any = false;
  for (const std::string& raw : parts) {
    std::string part = TrimLower(raw);
    if (mcp_folding) part = FoldMcpPart(part);
    if (part.empty() || part == "<nil>") continue;
    out += any ? "|" : "";
    out += part;
    any = true;
  }
  if (!any) return "";
  return std::string(prefix) + ":" + out;
}

std::string actionTarget(std::string_view action, const json::Value& line) {
  const std::string a = TrimLower(action);
  if (a == "file.read" || a == "file.modified") {
    return joinCanonicalTarget("file", {nestedString(line, {"file", "path"})}, false);
  }
  if (a == "tool.invoked" || a == "tool.failed") {
    return joinCanonicalTarget(
        "tool",
        {nestedString(line, {"tool", "name"}), nestedString(line, {"tool", "path"}),
         nestedString(line, {"message"})},
        true);
  }
  if (a == "tool.completed") {
    return joinCanonicalTarget(
        "tool.completed", {nestedString(line, {"model"}), nestedString(line, {"message"})}, true);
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
  if (action == "tool.completed") w = std::max<int64_t>(w, 10'000'000'000);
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

bool mayDuplicate(std::string_view piece, std::string_view needle, std::string_view action) {
  // Escapes and the two letters whose lower-case forms are ASCII can hide or
  // produce a match that only decoding and lower-casing reveal.
  if (piece.find("\\u") != std::string_view::npos || piece.find("\\/") != std::string_view::npos ||
      piece.find("\xC4\xB0") != std::string_view::npos ||
      piece.find("\xE2\x84\xAA") != std::string_view::npos) {
    return true;
  }
  return piece.find(needle) != std::string_view::npos && containsFold(piece, action);
}

bool duplicateEndpointEvents(int64_t window_nanos, const DedupeCandidate& earlier,
                             const DedupeCandidate& fresh) {
  if (earlier.key != fresh.key) return false;
  if (!earlier.call_id.empty() && earlier.call_id == fresh.call_id) return true;
  if (earlier.harness == fresh.harness) return false;
  return WithinNanos(earlier.time, fresh.time, window_nanos);
}

bool containsFold(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char first = needle.front();
  const char first_upper =
      first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (text[i] != first && text[i] != first_upper) continue;
    size_t k = 1;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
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

bool IsDuplicateEndpointEvent(const std::filesystem::path& log_path, std::string_view line,
                              int64_t window_nanos) {
  auto fresh = detail::endpointDedupeCandidate(line);
  if (!fresh) return false;
  auto tail = ReadTail(log_path);
  if (!tail) return false;
  const int64_t window = detail::endpointDedupeWindow(window_nanos, fresh->action);
  const auto needle = detail::dedupeSessionNeedle(fresh->session);
  std::string_view rest = *tail;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (needle && !detail::mayDuplicate(piece, *needle, fresh->action)) continue;
    auto earlier = detail::endpointDedupeCandidate(piece);
    if (earlier && detail::duplicateEndpointEvents(window, *earlier, *fresh)) return true;
  }
  return false;
}

}  // namespace wispen::morvellanobserve
