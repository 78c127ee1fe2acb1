// Secrets glued to the end of an earlier replacement: a "[REDACTED]" marker
// followed directly by a word byte is looked at again with the follower rules
// (a scheme or a keyword and its value) and the vendor token shapes, and a
// curl command that starts there gets its line rules run over it.
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_chains.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

constexpr std::string_view kMarker = "[REDACTED]";

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ContainsCurl(std::string_view s) {
  for (size_t i = 0; i + 4 <= s.size(); ++i) {
    if ((s[i] | 0x20) == 'c' && (s[i + 1] | 0x20) == 'u' && (s[i + 2] | 0x20) == 'r' &&
        (s[i + 3] | 0x20) == 'l') {
      return true;
    }
  }
  return false;
}

}  // namespace

int markerBeforeWord(std::string_view text, size_t p) {
  for (size_t at = text.find(kMarker, p); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    size_t after = at + kMarker.size();
    if (after < text.size() && IsWordByte(static_cast<unsigned char>(text[after]))) {
      return static_cast<int>(after);
    }
  }
  return -1;
}

std::pair<std::string, bool> redactAfterMarkers(std::string_view text) {
  if (markerBeforeWord(text, 0) < 0) return {std::string(text), false};
  const redactEngine& engine = sharedRedactEngine();
  std::vector<redactHit> hits;
  idSet found;
  engine.scanner->scan(text, hits, found);
  std::vector<redactEdit> edits;
  auto [out, slashed] = detail::redactGluedAfterMarkers(text, hits, edits);
  if (edits.empty()) return {redactLinesAfterMarkers(text), slashed};
  return {redactLinesAfterMarkers(out), slashed};
}

namespace detail {

std::pair<std::string, bool> redactGluedAfterMarkers(std::string_view text,
                                                     const std::vector<redactHit>& hits,
                                                     std::vector<redactEdit>& edits) {
  edits.clear();
  int first = markerBeforeWord(text, 0);
  if (first < 0) return {std::string(), false};
  const redactEngine& engine = sharedRedactEngine();
  redactChain chain(engine, text, hits);
  std::string out;
  bool started = false;
  size_t copied = 0;
  auto write_match = [&](const redactUse& use, const regex::Match& s) {
    auto ss = static_cast<size_t>(s[0]);
    out.append(text.substr(copied, ss - copied));
    auto [tmpl, end] = replacing(*use.rule, text, *use.pattern, s);
    size_t at = out.size();
    use.pattern->Expand(out, tmpl, text, s);
    copied = std::max(static_cast<size_t>(std::max(end, 0)), static_cast<size_t>(s[1]));
    edits.push_back({ss, copied, at, out.size() - at});
    started = true;
    if (slashedAWSSecret(*use.pattern, text, s)) chain.slashed = true;
  };
  int a = first;
  while (a >= 0) {
    auto pos = static_cast<size_t>(a);
    while (pos >= copied && pos < text.size()) {
      if (auto f = chain.followerAt(pos)) {
        auto [tmpl, end] = replacing(*f->use.rule, text, *f->use.pattern, f->match);
        std::vector<std::pair<redactUse, regex::Match>> collected;
        if (tmpl.starts_with("${1}")) {
          if (auto sec = chain.secretAt(pos)) {
            size_t chain_end =
                chain.run(sec->shape, sec->match, [&](const redactUse& u, const regex::Match& m) {
                  collected.emplace_back(u, m);
                  return true;
                });
            if (f->match.size() < 4 || f->match[3] < 0 ||
                chain_end > static_cast<size_t>(f->match[3])) {
              collected.clear();
            }
          }
        }
        for (const auto& [u, m] : collected) write_match(u, m);
        if (!collected.empty()) {
          auto g1 = static_cast<size_t>(f->match[3]);
          if (g1 > copied) out.append(text.substr(copied, g1 - copied));
          copied = std::max(copied, g1);
          tmpl.erase(0, 4);
        } else {
          auto ms = static_cast<size_t>(f->match[0]);
          out.append(text.substr(copied, ms - copied));
          copied = ms;
        }
        size_t from = copied;
        size_t at = out.size();
        f->use.pattern->Expand(out, tmpl, text, f->match);
        copied = std::max(static_cast<size_t>(std::max(end, 0)), static_cast<size_t>(f->match[1]));
        edits.push_back({from, copied, at, out.size() - at});
        started = true;
        break;
      }
      if (auto sec = chain.secretAt(pos)) {
        size_t end =
            chain.run(sec->shape, sec->match, [&](const redactUse& u, const regex::Match& m) {
              write_match(u, m);
              return true;
            });
        if (end >= text.size() || end <= pos) break;
        if (IsWordByte(static_cast<unsigned char>(text[end])) && !out.empty() &&
            out.back() == ']') {
          pos = end;
          continue;
        }
        break;
      }
      break;
    }
    a = markerBeforeWord(text, std::max(pos, copied));
  }
  if (!started) {
    edits.clear();
    return {std::string(), chain.slashed};
  }
  out.append(text.substr(std::min(copied, text.size())));
  return {std::move(out), chain.slashed};
}

}  // namespace detail

std::string redactLinesAfterMarkers(std::string_view text) {
  std::vector<redactEdit> edits;
  std::string out = detail::redactLinesAfterMarkers(text, edits);
  if (edits.empty()) return std::string(text);
  return out;
}

namespace detail {

std::string redactLinesAfterMarkers(std::string_view text, std::vector<redactEdit>& edits) {
  edits.clear();
  const redactAdjacency& adj = adjacency();
  if (adj.lineFollowers().empty()) return std::string();
  const redactEngine& engine = sharedRedactEngine();
  const auto& rules = redactionRules();
  std::string out;
  bool started = false;
  size_t a = 0;
  int w = markerBeforeWord(text, 0);
  while (w >= 0) {
    auto wp = static_cast<size_t>(w);
    size_t next_from = wp;
    if (wp >= a && adj.startsLine(text, wp)) {
      size_t d = commandLineEnd(text, wp);
      while (d < text.size()) {
        size_t nl = text.rfind('\n', d > 0 ? d - 1 : 0);
        if (nl == std::string_view::npos || nl <= wp) break;
        if (!ContainsCurl(text.substr(nl, d - nl))) break;
        size_t nd = commandLineEnd(text, nl + 1);
        if (nd <= d) break;
        d = nd;
      }
      std::string stretch(text.substr(wp, d - wp));
      for (int row : adj.lineFollowers()) {
        const redactionRule& rule = rules[static_cast<size_t>(row)];
        redactGate gate(stretch, true, engine);
        if (!gate.holds(*rule.needles)) continue;
        stretch = apply(gate, rule, *engine.rules[static_cast<size_t>(row)]);
      }
      out.append(text.substr(a, wp - a));
      edits.push_back({wp, d, out.size(), stretch.size()});
      out.append(stretch);
      a = d;
      started = true;
      next_from = d;
    }
    w = markerBeforeWord(text, std::max(next_from, a));
  }
  if (!started) {
    edits.clear();
    return std::string();
  }
  out.append(text.substr(a));
  return out;
}

}  // namespace detail

}  // namespace wispen::morvellanobserve
