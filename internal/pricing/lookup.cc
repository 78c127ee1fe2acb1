// Model-name lookup: the spelling ladder over a name-to-rates map.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "internal/pricing/pricing.h"
#include "internal/pricing/pricing_detail.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::pricing {

namespace detail {

namespace {

constexpr std::array<std::string_view, 7> kRoutePrefixes = {"us-gov.", "global.", "apac.", "us.",
                                                            "eu.",     "au.",     "jp."};

struct SuffixPattern {
  std::string_view kind;
  regex::Regex re;
  // Longest match (0: unbounded) and the class of the last byte of a match:
  // ']' itself, '0' for a digit, 'a' for a lower-case letter.
  size_t max_len;
  char last_kind;
};

// Compiled once, on first use; the patterns are constants, so a failure is a
// broken build.
const std::vector<SuffixPattern>& SuffixPatterns() {
  static const std::vector<SuffixPattern> patterns = [] {
    std::vector<SuffixPattern> out;
    struct Spec {
      std::string_view kind, pattern;
      size_t max_len;
      char last_kind;
    };
    for (const Spec& spec :
         {Spec{"context_window", R"(\[[0-9]+[km]\]$)", 0, ']'},
          Spec{"date_snapshot", R"(([-@][0-9]{8}|-[0-9]{4}-[0-9]{2}-[0-9]{2})$)", 11, '0'},
          Spec{"effort_suffix", R"(-(minimal|low|medium|high|xhigh|thinking)$)", 9, 'a'}}) {
      const std::string_view kind = spec.kind;
      const std::string_view pattern = spec.pattern;
      auto re = regex::Regex::Compile(pattern);
      if (!re) {
        std::fprintf(stderr, "pricing: suffix pattern %s: %s\n", std::string(pattern).c_str(),
                     re.error().Message().c_str());
        std::abort();
      }
      out.push_back(SuffixPattern{kind, std::move(*re), spec.max_len, spec.last_kind});
    }
    return out;
  }();
  return patterns;
}

const regex::Regex& PlatformVersion() {
  static const regex::Regex re = [] {
    auto r = regex::Regex::Compile(R"(-v[0-9]+(:[0-9]+)?$)");
    if (!r) std::abort();
    return std::move(*r);
  }();
  return re;
}

// The name with the pattern's match at its end removed; the name itself when
// the pattern does not match. Each pattern is anchored at the end, so a
// cheap look at the last byte rules most names out, and a pattern of bounded
// length only needs the name's tail.
std::string StripSuffix(const regex::Regex& re, size_t max_len, char last_kind,
                        const std::string& name) {
  if (name.empty()) return name;
  const char last = name.back();
  const bool may = last_kind == ']'   ? last == ']'
                   : last_kind == '0' ? (last >= '0' && last <= '9')
                                      : (last >= 'a' && last <= 'z');
  if (!may) return name;
  const size_t from = max_len > 0 && name.size() > max_len ? name.size() - max_len : 0;
  auto m = re.FindIndex(std::string_view(name).substr(from));
  if (!m) return name;
  return name.substr(0, from + static_cast<size_t>(m->first));
}

// Among same-priced keys: the one equal to the name or its model part, else
// the shortest (the earliest in byte order among equals).
const std::string& preferredKey(const std::vector<std::string>& keys, std::string_view name) {
  const std::string part = modelPart(name);
  for (const std::string& k : keys) {
    if (k == name || k == part) return k;
  }
  const std::string* best = &keys.front();
  for (const std::string& k : keys) {
    if (k.size() < best->size()) best = &k;
  }
  return *best;
}

enum class Decision { kNone, kPriced, kAmbiguous };

Decision matchSpellings(const table& t, std::string_view name, Resolution* out) {
  // The rungs' spellings, each derived from the one before (as `spell` does).
  std::array<std::string, 4> spellings;
  spellings[0] = std::string(sys::TrimSpace(name));
  spellings[1] = modelPart(spellings[0]);
  spellings[2] = foldVersionDots(spellings[1]);
  spellings[3] = foldVersionDots(stripRoutePrefix(spellings[1]));
  for (int rung = 0; rung < 4; ++rung) {
    const std::string& s = spellings[static_cast<size_t>(rung)];
    if (s.empty()) continue;
    auto it = t.index[static_cast<size_t>(rung)].find(s);
    if (it == t.index[static_cast<size_t>(rung)].end() || it->second.empty()) continue;
    const std::vector<std::string>& list = it->second;
    const Rates& first = t.models.find(list.front())->second;
    bool same = true;
    for (size_t i = 1; i < list.size() && same; ++i) {
      same = SamePrice(first, t.models.find(list[i])->second);
    }
    out->match = std::string(kRungNames[static_cast<size_t>(rung)]);
    if (same) {
      out->key = preferredKey(list, name);
      out->rates = t.models.find(out->key)->second;
      return Decision::kPriced;
    }
    out->candidates = list;
    return Decision::kAmbiguous;
  }
  return Decision::kNone;
}

}  // namespace

std::string modelPart(std::string_view name) {
  return morvellanobserve::SplitModelProvider(name).model;
}

std::string foldVersionDots(std::string_view name) {
  std::string out(name);
  // Every dot between two digits becomes a dash ("1.2.3" to "1-2-3"): only
  // dots change, so each dot's neighbours read as they were.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t dot = out.find('.'); dot != std::string::npos; dot = out.find('.', dot + 1)) {
    if (dot > 0 && dot + 1 < out.size() && digit(out[dot - 1]) && digit(out[dot + 1])) out[dot] = '-';
  }
  return out;
}

std::string stripRoutePrefix(std::string_view name) {
  std::string_view rest = name;
  for (std::string_view p : kRoutePrefixes) {
    if (rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      break;
    }
  }
  constexpr std::string_view kAnthropic = "anthropic.";
  if (rest.size() >= 10 && rest.starts_with(kAnthropic)) {
    return StripSuffix(PlatformVersion(), 0, '0', std::string(rest.substr(kAnthropic.size())));
  }
  return std::string(name);
}

std::string spell(int rung, std::string_view name) {
  std::string_view trimmed = sys::TrimSpace(name);
  if (rung == 0) return std::string(trimmed);
  std::string s = modelPart(trimmed);
  if (rung == 3) s = stripRoutePrefix(s);
  if (rung >= 2) s = foldVersionDots(s);
  return s;
}

bool table::lookup(std::string_view name, Resolution* out) const {
  *out = Resolution{};
  out->model = std::string(name);
  std::string_view trimmed = sys::TrimSpace(name);
  if (trimmed.empty()) return false;
  switch (matchSpellings(*this, trimmed, out)) {
    case Decision::kPriced: return true;
    case Decision::kAmbiguous: return false;
    case Decision::kNone: break;
  }
  std::string current = modelPart(trimmed);
  for (;;) {
    bool changed = false;
    for (const SuffixPattern& p : SuffixPatterns()) {
      std::string next = StripSuffix(p.re, p.max_len, p.last_kind, current);
      if (next == current || next.empty()) continue;
      out->stripped.emplace_back(p.kind);
      current = std::move(next);
      changed = true;
      switch (matchSpellings(*this, current, out)) {
        case Decision::kPriced: return true;
        case Decision::kAmbiguous: return false;
        case Decision::kNone: break;
      }
    }
    if (!changed) break;
  }
  out->stripped.clear();
  return false;
}

table newTable(std::map<std::string, Rates, std::less<>> models) {
  table t;
  t.models = std::move(models);
  t.keys.reserve(t.models.size());
  for (const auto& [key, rates] : t.models) t.keys.push_back(key);  // std::map: byte order
  for (const std::string& key : t.keys) {
    // The rungs' spellings as `spell` makes them, each from the one before.
    std::array<std::string, 4> spellings;
    spellings[0] = std::string(sys::TrimSpace(key));
    spellings[1] = modelPart(spellings[0]);
    spellings[2] = foldVersionDots(spellings[1]);
    spellings[3] = foldVersionDots(stripRoutePrefix(spellings[1]));
    for (size_t rung = 0; rung < 4; ++rung) {
      if (!spellings[rung].empty()) t.index[rung][std::move(spellings[rung])].push_back(key);
    }
  }
  return t;
}

std::string quoteList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += textquote::Quote(names[i]);
  }
  return out;
}

}  // namespace detail

bool SamePrice(const Rates& a, const Rates& b) { return a.base == b.base && a.bands == b.bands; }

std::vector<std::string> Spellings(std::string_view name) {
  std::vector<std::string> out;
  for (int rung = 1; rung < 4; ++rung) {
    std::string s = detail::spell(rung, name);
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace wispen::pricing
