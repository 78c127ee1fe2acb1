#include "internal/gitlink/note.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/gitlink/gitlink_detail.h"
#include "lib/http/http.h"
#include "lib/sys/sys.h"

#ifndef WISPEN_SHARE_HOST
#define WISPEN_SHARE_HOST "app.wispen.dev"
#endif

namespace wispen::gitlink {

namespace {

struct ShareHosts {
  std::shared_mutex mu;
  std::set<std::string> hosts{WISPEN_SHARE_HOST};
};

ShareHosts& Hosts() {
  static ShareHosts* hosts = new ShareHosts;
  return *hosts;
}

using detail::Lower;

bool PrintableNoBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::string_view Trim(std::string_view s) { return sys::TrimSpace(s); }

std::vector<std::string_view> SplitLines(std::string_view note) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (true) {
    size_t j = note.find('\n', i);
    lines.push_back(note.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

// True when the trimmed line is exactly the bare form of its link.
bool IsBare(std::string_view line, const Link& link) {
  return Trim(line) == std::string(kLinkPrefix) + link.Key();
}

}  // namespace

bool Link::Valid() const {
  if (Harness.empty()) return false;
  for (char c : Harness) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !SessionID.empty() && SessionID.size() <= 256 && PrintableNoBlank(SessionID);
}

bool ValidShareURL(std::string_view url) {
  if (url.empty() || url.size() > 512 || !PrintableNoBlank(url)) return false;
  auto u = http::ParseUrl(url);
  if (!u || u->scheme != "https" || u->has_user_info || !u->has_authority || u->host.empty()) {
    return false;
  }
  std::string host = Lower(u->HostPort());
  std::shared_lock lock(Hosts().mu);
  return Hosts().hosts.count(host) > 0;
}

void AllowShareHost(std::string_view host) {
  std::string h = Lower(Trim(host));
  if (h.empty()) return;
  std::unique_lock lock(Hosts().mu);
  Hosts().hosts.insert(std::move(h));
}

std::string Line(const Link& link) {
  std::string out = std::string(kLinkPrefix) + link.Key();
  if (ValidShareURL(link.URL)) {
    out += ' ';
    out += link.URL;
  }
  return out;
}

std::optional<Link> ParseLine(std::string_view line) {
  line = Trim(line);
  if (!line.starts_with(kLinkPrefix)) return std::nullopt;
  line.remove_prefix(kLinkPrefix.size());
  size_t cut = line.find_first_of(" \t");
  std::string_view part = line.substr(0, cut);
  std::string_view tail = cut == std::string_view::npos ? "" : Trim(line.substr(cut));
  size_t slash = part.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Link link{std::string(part.substr(0, slash)), std::string(part.substr(slash + 1)), ""};
  if (!link.Valid()) return std::nullopt;
  std::string_view first = tail.substr(0, tail.find_first_of(" \t\r\n\v\f"));
  if (ValidShareURL(first)) link.URL = std::string(first);
  return link;
}

std::vector<Link> ParseNote(std::string_view note) {
  std::vector<Link> out;
  for (std::string_view line : SplitLines(note)) {
    auto link = ParseLine(line);
    if (!link) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Link& l) { return l.Key() == link->Key(); });
    if (it == out.end()) {
      out.push_back(std::move(*link));
    } else if (it->URL.empty()) {
      it->URL = link->URL;
    }
  }
  return out;
}

std::string MergeNote(std::string_view note, const std::vector<Link>& links) {
  std::vector<std::string> lines;
  std::map<std::string, size_t> at;  // key -> index of its kept line
  for (std::string_view raw : SplitLines(note)) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (Trim(raw).empty()) continue;
    auto link = ParseLine(raw);
    if (!link) {
      lines.emplace_back(raw);
      continue;
    }
    auto it = at.find(link->Key());
    if (it == at.end()) {
      at.emplace(link->Key(), lines.size());
      lines.emplace_back(raw);
      continue;
    }
    std::string& kept = lines[it->second];
    if (IsBare(kept, *link) && !IsBare(raw, *link)) kept = std::string(raw);
  }
  for (const Link& link : links) {
    if (!link.Valid()) continue;
    auto it = at.find(link.Key());
    if (it != at.end()) {
      std::string& kept = lines[it->second];
      if (IsBare(kept, link) && ValidShareURL(link.URL)) kept = Line(link);
      continue;
    }
    at.emplace(link.Key(), lines.size());
    lines.push_back(Line(link));
  }
  if (lines.empty()) return "";
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string normalizeNote(std::string_view note) { return MergeNote(note, {}); }

std::string SetLinkURLs(std::string_view note, const std::map<std::string, std::string>& urls) {
  if (urls.empty()) return std::string(note);
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLines(note)) {
    if (!first) out += '\n';
    first = false;
    auto link = ParseLine(line);
    if (link && IsBare(line, *link)) {
      auto it = urls.find(link->Key());
      if (it != urls.end() && ValidShareURL(it->second)) {
        link->URL = it->second;
        out += Line(*link);
        continue;
      }
    }
    out += line;
  }
  return out;
}

}  // namespace wispen::gitlink
