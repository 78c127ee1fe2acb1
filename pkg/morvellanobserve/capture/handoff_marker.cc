#include "pkg/morvellanobserve/capture/handoff_marker.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <tuple>

#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

constexpr std::string_view kMarkerOpen = "[wispen-handoff ";
constexpr std::string_view kFrom = "[wispen-handoff from=";
constexpr std::string_view kSession = " session=";

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool HarnessChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool SessionChar(char c) { return AsciiAlnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; }

bool ValidHarness(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!HarnessChar(c)) return false;
  }
  return true;
}
bool ValidSession(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  for (char c : s) {
    if (!SessionChar(c)) return false;
  }
  return true;
}

struct Found {
  size_t begin = 0;
  size_t end = 0;
  std::string_view harness;
  std::string_view session;
};

// Leftmost complete marker. At a given start the harness and session runs
// are greedy within their limits; a run longer than its limit cannot be
// followed by the expected delimiter, so the match fails at that start.
std::optional<Found> FindMarker(std::string_view text) {
  if (text.find(kMarkerOpen) == std::string_view::npos) return std::nullopt;
  size_t pos = 0;
  while ((pos = text.find(kFrom, pos)) != std::string_view::npos) {
    size_t h = pos + kFrom.size();
    size_t he = h;
    while (he < text.size() && he - h < 64 && HarnessChar(text[he])) ++he;
    if (he > h && text.substr(he).starts_with(kSession)) {
      size_t s = he + kSession.size();
      size_t se = s;
      while (se < text.size() && se - s < 200 && SessionChar(text[se])) ++se;
      if (se > s && se < text.size() && text[se] == ']') {
        return Found{pos, se + 1, text.substr(h, he - h), text.substr(s, se - s)};
      }
    }
    ++pos;
  }
  return std::nullopt;
}

bool SpoolName(std::string_view s) {
  if (s.empty() || s.size() > 128 || s[0] == '.') return false;
  for (char c : s) {
    if (!AsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct StagedHarness {
  std::string name{};
  std::string collection_method{};
};
constexpr auto JsonFields(json::Tag<StagedHarness>) {
  return json::List{json::Field{"name", &StagedHarness::name},
                    json::Field{"collection_method", &StagedHarness::collection_method}};
}
struct StagedSession {
  std::string id{};
};
constexpr auto JsonFields(json::Tag<StagedSession>) {
  return json::List{json::Field{"id", &StagedSession::id}};
}
struct StagedEvent {
  std::string action{};
};
constexpr auto JsonFields(json::Tag<StagedEvent>) {
  return json::List{json::Field{"action", &StagedEvent::action}};
}
struct StagedLine {
  std::string vendor{};
  std::string product{};
  StagedHarness harness{};
  std::optional<StagedSession> session{};
  StagedEvent event{};
};
constexpr auto JsonFields(json::Tag<StagedLine>) {
  return json::List{
      json::Field{"vendor", &StagedLine::vendor}, json::Field{"product", &StagedLine::product},
      json::Field{"harness", &StagedLine::harness}, json::Field{"session", &StagedLine::session},
      json::Field{"event", &StagedLine::event}};
}

}  // namespace

std::string HandoffMarker(std::string_view source_harness, std::string_view source_session_id) {
  std::string h = NormalizeHarnessName(source_harness);
  if (!ValidHarness(h) || !ValidSession(source_session_id)) return "";
  return std::string(kFrom) + h + std::string(kSession) + std::string(source_session_id) + "]";
}

std::optional<HandoffSource> ParseHandoffMarker(std::string_view text) {
  auto f = FindMarker(text);
  if (!f) return std::nullopt;
  return HandoffSource{NormalizeHarnessName(f->harness), std::string(f->session)};
}

namespace detail {
std::string handoffMarker(std::string_view text) {
  auto f = FindMarker(text);
  if (!f) return "";
  return std::string(text.substr(f->begin, f->end - f->begin));
}
}  // namespace detail

std::string FilePathFromURI(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme = detail::ToLowerAscii(uri.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  if (scheme != "file") return "";
  std::string_view rest = uri.substr(colon + 1);
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string_view host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = PercentDecode(rest);
  if (!path) return "";
  if (!host.empty() && detail::ToLowerAscii(host) != "localhost") {
    return "//" + std::string(host) + *path;
  }
  std::string p = *path;
  if (p.size() >= 3 && p[0] == '/' && std::isalpha(static_cast<unsigned char>(p[1])) &&
      p[2] == ':') {
    p.erase(0, 1);
  }
  return p;
}

bool IsLoopbackHost(std::string_view text) {
  std::string_view host = text;
  // Host and port: "[h]:p" or "h:p" with exactly one colon.
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':' &&
        text.find(':', close + 2) == std::string_view::npos) {
      host = text.substr(1, close - 1);
    }
  } else {
    size_t c = text.find(':');
    if (c != std::string_view::npos && text.find(':', c + 1) == std::string_view::npos) {
      host = text.substr(0, c);
    }
  }
  while (host.starts_with("[")) host.remove_prefix(1);
  while (host.ends_with("]")) host.remove_suffix(1);
  if (detail::ToLowerAscii(host) == "localhost") return true;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, kOne, 16) == 0) return true;
    // An IPv4-mapped address counts as its IPv4 form.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

std::optional<std::filesystem::path> WorkspaceSpoolDir(std::string_view root,
                                                       std::string_view harness,
                                                       std::string_view session_id) {
  std::string_view r = sys::TrimSpace(root);
  if (r.empty() || !SpoolName(harness) || !SpoolName(session_id)) return std::nullopt;
  // Joined as text (the names hold no separator), then made a path once.
  std::string dir = sys::JoinPathText(std::string(r), ".wispen/spool/");
  dir.append(harness).append("/").append(session_id);
  return std::filesystem::path(std::move(dir));
}

std::optional<std::filesystem::path> LegacyDSHSpoolDir(std::string_view root,
                                                       std::string_view session_id) {
  std::string_view r = sys::TrimSpace(root);
  if (r.empty() || !SpoolName(session_id)) return std::nullopt;
  return std::filesystem::path(std::string(r)) / ".wispen" / "dsh-spool" / std::string(session_id);
}

bool AdmitStagedLine(std::string_view line, std::string_view harness, std::string_view session_id) {
  StagedLine s;
  if (!json::Unmarshal(line, s)) return false;
  if (s.vendor != "wispen" || s.product != "endpoint-agent") return false;
  if (!s.session || s.session->id != session_id) return false;
  if (s.harness.name != harness) return false;
  if (s.harness.collection_method != "hook" && s.harness.collection_method != "plugin") {
    return false;
  }
  return !s.event.action.empty() && !IsWispenOnlyAction(s.event.action);
}

}  // namespace wispen::morvellanobserve
