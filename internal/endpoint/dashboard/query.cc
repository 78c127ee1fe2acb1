// Event queries: URL parameters into one query, the per-record match, and
// the filters echoed back with every answer.
#include <algorithm>
#include <charconv>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::endpoint::dashboard {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding with "+" as a space; false on a broken escape.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Every key's first value, in a map.
std::map<std::string, std::string> FirstValues(std::string_view raw) {
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), value)) continue;
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}


int CompareInstant(const Time& a, const Time& b) { return detail::CompareTime(a, b); }

}  // namespace

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  auto values = FirstValues(raw_query);
  auto it = values.find(std::string(key));
  return it == values.end() ? std::string() : it->second;
}

EventQuery ParseQuery(std::string_view raw_query, int64_t default_limit) {
  EventQuery q;
  auto values = FirstValues(raw_query);
  auto get = [&](const char* key, std::string& field) {
    auto it = values.find(key);
    if (it != values.end() && !it->second.empty()) field = it->second;
  };
  std::string limit;
  get("limit", limit);
  q.limit = limit.empty() ? 0 : detail::ParseWhole(limit);
  if (q.limit == 0) q.limit = default_limit;
  get("q", q.text);
  get("harness", q.harness);
  get("model", q.model);
  get("action", q.action);
  get("severity", q.severity);
  get("category", q.category);
  get("repository", q.repository);
  get("session", q.session);
  get("trace", q.trace);
  get("file", q.file);
  get("command", q.command);
  get("mcp", q.mcp);
  get("approval", q.approval);
  get("decision", q.decision);
  get("policy", q.policy);
  get("review", q.review);
  get("wazuh_level", q.wazuh_level);
  get("session_state", q.session_state);
  get("cursor", q.cursor);  // the page cursor: not a runtime's name
  for (auto [key, field] : {std::pair{"since", &q.since}, std::pair{"until", &q.until}}) {
    std::string text;
    get(key, text);
    if (text.empty()) continue;
    if (auto t = morvellanobserve::DefaultParseTimestamp(text)) *field = *t;
  }
  return q;
}

bool ContainsFold(std::string_view field, std::string_view value) {
  std::string v = unicode::ToLower(sys::TrimSpace(value));
  if (v.empty()) return true;
  return unicode::ToLower(field).find(v) != std::string::npos;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return unicode::CanonString(a) == unicode::CanonString(b);
}

bool Truthy(std::string_view text) {
  std::string t = unicode::ToLower(sys::TrimSpace(text));
  return t == "1" || t == "yes" || t == "true" || t == "review" || t == "needs_review";
}

bool IsNeedsReview(const EventRecord& r) {
  const Event& e = r.event;
  if (e.severity == "high" || e.severity == "critical") return true;
  const std::string& a = e.event.action;
  if (a == "tool.failed" || a == "policy.blocked" || a == "approval.denied" || a == "endpoint.health_failed" ||
      a == "endpoint.tamper_detected")
    return true;
  if (e.approval && e.approval->decision == "denied") return true;
  return r.wazuh_level > 8;
}

namespace {

// Hands each searchable value of a record to `f`, in order.
template <class F>
void ForEachSearchField(const EventRecord& r, F&& f) {
  const Event& e = r.event;
  f(std::string_view(r.id));
  f(std::string_view(std::to_string(r.line)));
  f(std::string_view(std::to_string(r.wazuh_level)));
  for (const std::string* v :
       {&e.timestamp, &e.event.kind, &e.event.action, &e.event.category, &e.severity, &e.endpoint.hostname,
        &e.endpoint.os, &e.endpoint.agent_version, &e.user.name, &e.user.uid, &e.harness.name, &e.harness.version.str(),
        &e.harness.executable_path.str(), &e.harness.config_path.str(), &e.harness.profile.str(), &e.model, &e.repository, &e.branch,
        &e.message})
    f(std::string_view(*v));
  auto add = [&](std::initializer_list<const std::string*> values) {
    for (const std::string* v : values) f(std::string_view(*v));
  };
  if (e.session) add({&e.session->id, &e.session->working_directory});
  if (e.trace) add({&e.trace->id, &e.trace->span_id, &e.trace->parent_span_id});
  if (e.tool) add({&e.tool->name, &e.tool->command, &e.tool->path});
  if (e.file) {
    add({&e.file->path, &e.file->operation, &e.file->language, &e.file->diff_hash});
    f(std::string_view(std::to_string(e.file->diff_bytes)));
  }
  if (e.command) {
    f(std::string_view(e.command->command));
    f(std::string_view(std::to_string(e.command->duration_ms)));
    if (e.command->exit_code) f(std::string_view(std::to_string(*e.command->exit_code)));
  }
  if (e.mcp) add({&e.mcp->server, &e.mcp->tool});
  if (e.approval) add({&e.approval->decision, &e.approval->reason});
  if (e.policy) add({&e.policy->id, &e.policy->name, &e.policy->decision, &e.policy->enforcement, &e.policy->reason});
  if (e.prompt) f(std::string_view(e.prompt->text));
  if (e.content) {
    f(std::string_view(e.content->retention));
    if (e.content->included) f(std::string_view("content included"));
    if (e.content->redacted) f(std::string_view("redacted"));
    if (e.content->truncated) f(std::string_view("truncated"));
  }
  if (e.destination) add({&e.destination->type, &e.destination->mode, &e.destination->status});
  if (e.health) add({&e.health->component, &e.health->status, &e.health->reason});
  if (e.truncated) f(std::string_view("truncated"));
}

}  // namespace

std::vector<std::string> SearchFields(const EventRecord& r) {
  std::vector<std::string> out;
  ForEachSearchField(r, [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

bool MatchesFreeText(std::string_view text, const EventRecord& record) {
  std::string q = unicode::ToLower(sys::TrimSpace(text));
  std::vector<std::string_view> terms;
  {
    std::string_view rest = q;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!rest.empty()) {
      while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() && !space(rest[n])) ++n;
      if (n > 0) terms.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  if (terms.empty()) return true;
  // One buffer per thread: the text is rebuilt for every record read.
  thread_local std::string hay;
  hay.clear();
  bool first = true;
  bool ascii = true;
  ForEachSearchField(record, [&](std::string_view v) {
    if (!first) hay += '\0';
    first = false;
    size_t from = hay.size();
    hay += v;
    for (size_t i = from; i < hay.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(hay[i]);
      if (c >= 0x80) ascii = false;
      else if (c >= 'A' && c <= 'Z') hay[i] = static_cast<char>(c + 32);
    }
  });
  if (!ascii) hay = unicode::ToLower(hay);
  for (auto t : terms)
    if (hay.find(t) == std::string::npos) return false;
  return true;
}

namespace {

// The action filter is one action or a comma-separated list of them (the
// "Writes" preset asks for every action that changes a file). A single action
// is matched whole, blanks included, as it always was; the entries of a list
// are trimmed and blank ones skipped.
bool ActionFilterMatches(std::string_view action, std::string_view filter) {
  if (filter.find(',') == std::string_view::npos) return EqualsFold(action, filter);
  while (true) {
    size_t comma = filter.find(',');
    std::string_view one = sys::TrimSpace(filter.substr(0, comma));
    if (!one.empty() && EqualsFold(action, one)) return true;
    if (comma == std::string_view::npos) return false;
    filter.remove_prefix(comma + 1);
  }
}

}  // namespace

bool MatchesQuery(const EventRecord& r, const EventQuery& q) {
  const Event& e = r.event;
  if (!q.since.IsZero() && (r.parsed.IsZero() || CompareInstant(r.parsed, q.since) < 0)) return false;
  if (!q.until.IsZero() && (r.parsed.IsZero() || CompareInstant(r.parsed, q.until) > 0)) return false;
  if (!q.harness.empty() && !EqualsFold(morvellanobserve::NormalizeHarnessName(e.harness.name),
                                        morvellanobserve::NormalizeHarnessName(q.harness)))
    return false;
  if (!q.model.empty() && !ContainsFold(e.model, q.model)) return false;
  if (!q.action.empty() && !ActionFilterMatches(e.event.action, q.action)) return false;
  if (!q.severity.empty() && !EqualsFold(e.severity, q.severity)) return false;
  if (!q.category.empty() && !EqualsFold(e.event.category, q.category)) return false;
  if (!q.repository.empty() && !ContainsFold(e.repository, q.repository)) return false;
  if (!q.session.empty() && !(e.session && ContainsFold(e.session->id, q.session))) return false;
  if (!q.trace.empty() &&
      !(e.trace && (ContainsFold(e.trace->id, q.trace) || ContainsFold(e.trace->span_id, q.trace) ||
                    ContainsFold(e.trace->parent_span_id, q.trace))))
    return false;
  if (!q.file.empty() && !(e.file && ContainsFold(e.file->path, q.file))) return false;
  if (!q.command.empty()) {
    bool hit = (e.command && ContainsFold(e.command->command, q.command)) ||
               (e.tool && (ContainsFold(e.tool->name, q.command) || ContainsFold(e.tool->command, q.command)));
    if (!hit) return false;
  }
  if (!q.mcp.empty() && !(e.mcp && (ContainsFold(e.mcp->server, q.mcp) || ContainsFold(e.mcp->tool, q.mcp))))
    return false;
  if (!q.approval.empty() &&
      !(e.approval && (ContainsFold(e.approval->decision, q.approval) || ContainsFold(e.approval->reason, q.approval))))
    return false;
  if (!q.decision.empty()) {
    bool hit = (e.approval && ContainsFold(e.approval->decision, q.decision)) ||
               (e.policy && ContainsFold(e.policy->decision, q.decision));
    if (!hit) return false;
  }
  if (!q.policy.empty() &&
      !(e.policy && (ContainsFold(e.policy->id, q.policy) || ContainsFold(e.policy->name, q.policy) ||
                     ContainsFold(e.policy->decision, q.policy) || ContainsFold(e.policy->reason, q.policy))))
    return false;
  if (!q.review.empty() && Truthy(q.review) && !IsNeedsReview(r)) return false;
  if (!q.wazuh_level.empty() && std::to_string(r.wazuh_level) != q.wazuh_level) return false;
  if (!q.session_state.empty() &&
      !(e.session && !e.session->id.empty() && q.session_ids.count(e.session->id) > 0))
    return false;
  if (!q.text.empty() && !MatchesFreeText(q.text, r)) return false;
  return true;
}

std::optional<std::map<std::string, std::string>> ActiveFilters(const EventQuery& q) {
  std::map<std::string, std::string> out;
  auto put = [&](const char* key, const std::string& value) {
    std::string_view t = sys::TrimSpace(value);
    if (!t.empty()) out[key] = std::string(t);
  };
  put("harness", q.harness);
  put("model", q.model);
  put("action", q.action);
  put("severity", q.severity);
  put("category", q.category);
  put("repository", q.repository);
  put("session", q.session);
  put("trace", q.trace);
  put("file", q.file);
  put("command", q.command);
  put("mcp", q.mcp);
  put("approval", q.approval);
  put("decision", q.decision);
  put("policy", q.policy);
  put("review", q.review);
  put("wazuh_level", q.wazuh_level);
  put("session_state", q.session_state);
  if (!q.since.IsZero()) out["since"] = FormatTime(q.since, true);
  if (!q.until.IsZero()) out["until"] = FormatTime(q.until, true);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace detail {

int64_t ParseWhole(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (!negative) {
      if (v > (INT64_MAX - d) / 10) return INT64_MAX;
      v = v * 10 + d;
    } else {
      if (v < (INT64_MIN + d) / 10) return INT64_MIN;
      v = v * 10 - d;
    }
  }
  return v;
}

}  // namespace detail

}  // namespace wispen::endpoint::dashboard
