#include "pkg/morvellanobserve/redact/redact_assigned.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "pkg/morvellanobserve/redact/recurring.h"
#include "pkg/morvellanobserve/redact/redact_seeded.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

// The quoting of groups 2 to 7, in the order of the quote forms.
constexpr valueKind kQuotedKinds[] = {valueDoubleQuoted, valueDoubleQuoted, valueNone,
                                      valueSingleQuoted, valueNone,         valueNone};

// The bytes the unquoted value run after a quoted key stops at.
constexpr char kUnquotedStops[] = "\"'`\\ \t\n\f\r,{}[]";

// Adds the values of group `g` of `m` worth capturing to `captured`, as
// views of `text`.
void Capture(std::string_view text, const regex::Regex& pattern, const regex::Match& m, int g,
             valueKind kind, std::vector<std::string_view>& captured) {
  auto sub = substitution(kind, text, pattern, m, g);
  if (sub.whole) return;
  auto vs = static_cast<size_t>(m[static_cast<size_t>(2 * g)]);
  auto ve = static_cast<size_t>(m[static_cast<size_t>(2 * g + 1)]);
  // A bare reference in code ("process.env.X") is kept by the rules and is
  // no literal whose copies need hiding.
  if (kind == valueBare && isCodeReference(text.substr(vs, ve - vs))) return;
  size_t end1 = sub.replaceEnd >= 0 ? static_cast<size_t>(sub.replaceEnd) : ve;
  std::string_view first = text.substr(vs, end1 - vs);
  std::string_view second;
  if (sub.tail >= 0 && static_cast<size_t>(sub.tail) > vs) {
    second = text.substr(vs, static_cast<size_t>(sub.tail) - vs);
  }
  for (std::string_view c : {first, second}) {
    if (c.size() > 7 && c != "[REDACTED]" && !isAuthScheme(c)) captured.push_back(c);
  }
}

// Sorts views into byte order by their first eight bytes first, kept beside
// each view: over a long text the comparisons then rarely read the text.
void SortViews(std::vector<std::string_view>& views) {
  std::vector<std::pair<uint64_t, std::string_view>> keyed;
  keyed.reserve(views.size());
  for (std::string_view v : views) {
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) {
      k <<= 8;
      if (i < v.size()) k |= static_cast<uint8_t>(v[i]);
    }
    keyed.emplace_back(k, v);
  }
  // A shorter view reads as zero bytes past its end; ties are settled by the
  // views themselves, so the order is byte order exactly.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  for (size_t i = 0; i < keyed.size(); ++i) views[i] = keyed[i].second;
}

// The assignment rule's values in the gate's text, as views of it, in byte
// order without repeats; `quoted_key` tells whether a quoted key was met.
std::vector<std::string_view> GatherAssigned(redactGate& gate, bool& quoted_key) {
  quoted_key = false;
  const redactionRule& rule = assignedRule();
  redactEngine& engine = sharedRedactEngine();
  std::vector<std::string_view> found;
  if (!gate.holds(*rule.needles)) return found;
  std::string_view text = gate.text();
  const regex::Regex& pattern = rule.pattern();
  const regex::Regex& unquoted = compiledPattern(R"(([^"'`\\\s,{}\[\]]+))");
  // The values are gathered as views and sorted once the walk is done: a
  // text dense with assignments captures one per line, and adding them in
  // order costs far less than a search for each.
  ruleMatches(gate, rule, *engine.assigned, [&](const regex::Match& m) {
    for (int g = 1; 2 * g + 1 < static_cast<int>(m.size()); ++g) {
      int gs = m[static_cast<size_t>(2 * g)];
      if (gs < 0) continue;
      int ge = m[static_cast<size_t>(2 * g + 1)];
      valueKind kind = (g == 1 || g == 8) ? valueBare
                       : g <= 7           ? kQuotedKinds[g - 2]
                                          : valueNone;
      bool key_quoted = false;
      if (g == 8) {
        std::string_view key = text.substr(static_cast<size_t>(m[0]),
                                           static_cast<size_t>(gs - m[0]));
        key_quoted = key.find_first_of("\"'`") != std::string_view::npos;
        quoted_key |= key_quoted;
      }
      if (keptLabel(text, static_cast<size_t>(ge))) gate.hid = true;
      // A bare value that is itself a label with its own operator names the
      // secret that follows; it is no secret to hide elsewhere.
      if (kind == valueBare && !key_quoted &&
          labelledValue(text, static_cast<size_t>(gs), static_cast<size_t>(ge))) {
        continue;
      }
      if (key_quoted) {
        // After a quoted key the value is JSON-like: it ends before a closing
        // brace or bracket (and the other bytes the unquoted run stops at),
        // so that a later bare copy of it is found and hidden too.
        auto run_end = static_cast<size_t>(gs);
        while (run_end < static_cast<size_t>(ge) &&
               std::string_view(kUnquotedStops).find(text[run_end]) == std::string_view::npos) {
          ++run_end;
        }
        auto re = static_cast<int>(run_end);
        regex::Match one = {gs, re, gs, re};
        Capture(text, unquoted, one, 1, valueBare, found);
      } else {
        Capture(text, pattern, m, g, kind, found);
      }
    }
    return true;
  });
  SortViews(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace

bool captureAssigned(redactGate& gate, std::set<std::string>& captured) {
  bool quoted_key = false;
  std::vector<std::string_view> found = GatherAssigned(gate, quoted_key);
  auto hint = captured.end();
  for (std::string_view v : found) hint = std::next(captured.emplace_hint(hint, v));
  return quoted_key;
}

namespace {

// mergeCaptured for `found` already in byte order without repeats.
void MergeSorted(std::vector<std::string>& captured, const std::vector<std::string_view>& found) {
  if (found.empty()) return;
  if (captured.empty()) {
    captured.reserve(found.size());
    for (std::string_view v : found) captured.emplace_back(v);
    return;
  }
  std::vector<std::string> merged;
  merged.reserve(captured.size() + found.size());
  size_t i = 0, j = 0;
  while (i < captured.size() || j < found.size()) {
    if (j == found.size() || (i < captured.size() && std::string_view(captured[i]) < found[j])) {
      merged.push_back(std::move(captured[i++]));
    } else if (i == captured.size() || found[j] < std::string_view(captured[i])) {
      merged.emplace_back(found[j++]);
    } else {
      merged.push_back(std::move(captured[i++]));
      ++j;
    }
  }
  captured.swap(merged);
}

}  // namespace

bool captureAssigned(redactGate& gate, std::vector<std::string>& captured) {
  bool quoted_key = false;
  MergeSorted(captured, GatherAssigned(gate, quoted_key));
  return quoted_key;
}

void mergeCaptured(std::vector<std::string>& captured, std::vector<std::string_view> found) {
  SortViews(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  MergeSorted(captured, found);
}

std::pair<std::string, bool> replaceAssigned(std::string_view text,
                                             const std::set<std::string>& captured) {
  if (captured.empty()) return {std::string(text), false};
  std::vector<std::string> values(captured.begin(), captured.end());
  std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();  // the set is in byte order already
  });
  std::string out = replaceLiterals(text, values, "[REDACTED]");
  bool changed = out != text;
  return {std::move(out), changed};
}

}  // namespace wispen::morvellanobserve
