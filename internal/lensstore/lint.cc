#include "internal/lensstore/lensstore.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <tuple>

#include "lib/json/mapping.h"
#include "lib/regex/regex.h"

namespace wispen::lensstore {

constexpr auto JsonFields(json::Tag<LintFinding>) {
  return json::List{json::Field{"line", &LintFinding::Line, json::kOmitEmpty},
                    json::Field{"severity", &LintFinding::Severity},
                    json::Field{"message", &LintFinding::Message}};
}

namespace {

struct Rule {
  std::string_view pattern;
  std::string_view message;
  // Texts one of which every match contains (lower-case for the rules that
  // ignore case), so most lines never reach the expression.
  std::array<std::string_view, 6> needles;
  bool fold = false;
};

// Patterns of code the lens frame refuses or that cannot work inside it.
// The first eleven are case-sensitive; the last four carry (?i).
constexpr std::array<Rule, 15> kRules{{
    {R"(\.(innerHTML|outerHTML)\s*[+]?=|insertAdjacentHTML\s*\()",
     "parses a string as HTML; trace content is untrusted, so build nodes with textContent",
     {"innerHTML", "outerHTML", "insertAdjacentHTML"}},
    {R"(document\.write(ln)?\s*\()",
     "uses document.write, which the lens frame refuses; build nodes with textContent",
     {"document.write"}},
    {R"(\beval\s*\(|\bnew\s+Function\s*\(|setTimeout\s*\(\s*["'`])",
     "evaluates a string as code, which the lens CSP blocks",
     {"eval", "Function", "setTimeout"}},
    {R"(\bfetch\s*\(|\bXMLHttpRequest\b|\bnew\s+WebSocket\b|\bnew\s+EventSource\b|\bsendBeacon\s*\()",
     "makes a network request, which the lens CSP blocks (connect-src 'none'); everything comes "
     "from getTrace()",
     {"fetch", "XMLHttpRequest", "WebSocket", "EventSource", "sendBeacon"}},
    {R"(\b(src|href|action|poster)\s*=\s*["']?\s*(https?:)?//)",
     "loads a resource by URL, which the lens CSP blocks; inline it or use a data: URI",
     {"//"}},
    {R"(url\(\s*["']?\s*(https?:)?//|@import\b)",
     "loads a stylesheet resource by URL, which the lens CSP blocks",
     {"url(", "@import"}},
    {R"(\b(localStorage|sessionStorage|indexedDB)\b|document\.cookie)",
     "uses browser storage, which an opaque-origin lens frame does not have; keep state in memory",
     {"localStorage", "sessionStorage", "indexedDB", "document.cookie"}},
    {R"(\b(window\.)?(parent|top|opener)\.(postMessage|document|location)\b|\blocation\.(href|assign|replace)\b)",
     "talks to or navigates a window; the host ignores window messages and closes a lens that "
     "navigates",
     {"parent.", "top.", "opener.", "location."}},
    {R"(\b100vh\b|(^|[^-\w])height\s*:\s*100%)",
     "sizes to the viewport; the frame grows to fit the document, so a viewport-height root never "
     "settles",
     {"100vh", "height"}},
    {R"(new\s+Worker\s*\(|new\s+SharedWorker\s*\(|serviceWorker)",
     "starts a worker, which the lens CSP blocks",
     {"Worker"}},
    {R"(\b(webkit)?RTC(PeerConnection|DataChannel)\b)",
     "uses WebRTC, which the lens frame removes; everything comes from getTrace()",
     {"RTC"}},
    {R"((?i)<\s*(iframe|frame|frameset|object|embed|portal|fencedframe)\b|createElement(NS)?\s*\([^)]*["'](\w+:)?(iframe|frame|object|embed|portal|fencedframe)["']|\bsrcdoc\b)",
     "creates a nested frame, which the lens frame refuses; a frame is a fresh page outside the "
     "lens's hardening",
     {"frame", "object", "embed", "portal", "srcdoc"}, true},
    {R"((?i)<\s*link\b|createElement(NS)?\s*\([^)]*["'](\w+:)?link["']|\b(preconnect|prefetch|prerender|dns-prefetch|modulepreload)\b)",
     "adds a <link> or resource hint, which the lens frame refuses: a lens loads nothing by URL, "
     "and hints like preconnect can start requests the CSP does not see",
     {"link", "preconnect", "prefetch", "prerender", "modulepreload"}, true},
    {R"((?i)\bspeculationrules\b)",
     "adds speculation rules, which the lens frame refuses: they can start requests the CSP does "
     "not see",
     {"speculationrules"}, true},
    {R"((?i)\bshadowrootmode\b)",
     "declares a shadow root in markup; keep the lens in its own document, where the lens "
     "frame's hardening can see it",
     {"shadowrootmode"}, true},
}};

constexpr std::string_view kNoGetTrace =
    "never calls window.wispen.getTrace(), so it has no trace to render and the dashboard will "
    "give up on it after 10 seconds";

// Compiled on first use; a pattern that does not compile is a broken
// built-in table.
const std::vector<regex::Regex>& compiledRules() {
  static const std::vector<regex::Regex> rules = [] {
    std::vector<regex::Regex> out;
    for (const Rule& rule : kRules) {
      auto re = regex::Regex::Compile(rule.pattern);
      if (!re) {
        fmt::print(stderr, "lens lint rule {:?} does not compile: {}\n", rule.pattern,
                   re.error().Message());
        std::abort();
      }
      out.push_back(std::move(*re));
    }
    return out;
  }();
  return rules;
}

// Whether the line holds one of the rule's needles.
bool mayMatch(const Rule& rule, std::string_view line, std::string_view lower) {
  std::string_view text = rule.fold ? lower : line;
  for (std::string_view needle : rule.needles) {
    if (needle.empty()) break;
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<LintFinding> Lint(std::string_view file) {
  std::vector<LintFinding> out;
  auto check = morvellanobserve::CheckLensFile(file);
  if (check.error) {
    std::string text = check.error->Message();
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      out.push_back(LintFinding{0, "error", text.substr(start, nl == std::string::npos ? nl : nl - start)});
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  const auto& rules = compiledRules();
  std::string lower;
  int64_t number = 0;
  size_t pos = 0;
  while (pos <= file.size()) {
    size_t nl = file.find('\n', pos);
    size_t end = nl == std::string_view::npos ? file.size() : nl;
    std::string_view line = file.substr(pos, end - pos);
    // A CR right before the LF belongs to the line end, not the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // Lines with bytes beyond ASCII go straight to the expressions: case
    // folding maps some of those characters onto ASCII letters.
    bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    lower.assign(line);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < rules.size(); ++i) {
      if (ascii && !mayMatch(kRules[i], line, lower)) continue;
      if (rules[i].MatchString(line)) {
        out.push_back(LintFinding{number, "warning", std::string(kRules[i].message)});
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (file.find("wispen.getTrace()") == std::string_view::npos) {
    out.push_back(LintFinding{0, "warning", std::string(kNoGetTrace)});
  }
  return out;
}

std::string EncodeLintFindings(const std::vector<LintFinding>& findings) {
  return json::Marshal(findings);
}

}  // namespace wispen::lensstore
