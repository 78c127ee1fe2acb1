// devkit activity: one activity operation over a runtime log, its answer as
// one JSON line. The arguments are the activity tools' arguments as JSON.
#include <iostream>
#include <span>
#include <string>

#include "internal/endpoint/activity/activity.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace act = endpoint::activity;

namespace {

constexpr std::string_view kActivityUsage =
    "usage: activity (search|summarize|filters) --log PATH [--args JSON] | activity event --log "
    "PATH ID | "
    "activity inspect --log PATH";

// Fills the query from the tools' arguments: `limit` a number (a fraction
// is cut off), the filters trimmed texts, `since` and `until` RFC 3339 times.
Status QueryFromArguments(std::string_view text, act::ActivityQuery& q) {
  auto parsed = json::Parse(text);
  if (!parsed) return errors::Wrap(parsed.error(), "read --args");
  if (!parsed->is_object()) return errors::New("--args must be a JSON object");
  struct Text {
    std::string_view key;
    std::string* field;
  };
  const Text texts[] = {{"q", &q.Query},           {"harness", &q.Harness},   {"model", &q.Model},
                        {"action", &q.Action},     {"severity", &q.Severity}, {"category", &q.Category},
                        {"repository", &q.Repository}, {"session", &q.Session}, {"file", &q.File},
                        {"command", &q.Command},   {"mcp", &q.MCP},           {"approval", &q.Approval},
                        {"decision", &q.Decision}, {"policy", &q.Policy},     {"review", &q.Review},
                        {"wazuh_level", &q.WazuhLevel}};
  for (const auto& m : parsed->members()) {
    const json::Value& v = m.value;
    if (m.key == "limit") {
      auto d = v.AsDouble();
      if (!v.is_number() || !d) return errors::New("limit must be a number");
      q.Limit = static_cast<int64_t>(*d);
      continue;
    }
    if (m.key == "since" || m.key == "until") {
      if (!v.is_string()) return errors::New(m.key + " must be an RFC 3339 time");
      std::string_view t = sys::TrimSpace(v.text());
      if (t.empty()) continue;
      auto at = morvellanobserve::ParseTimestamp(t);
      if (!at) return errors::New(m.key + " must be an RFC 3339 time");
      (m.key == "since" ? q.Since : q.Until) = *at;
      continue;
    }
    bool known = false;
    for (const Text& t : texts) {
      if (m.key != t.key) continue;
      if (!v.is_string()) return errors::New(m.key + " must be a string");
      *t.field = std::string(sys::TrimSpace(v.text()));
      known = true;
    }
    if (!known) return errors::New("unknown argument " + m.key);
  }
  return {};
}

}  // namespace

Status RunActivity(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.empty()) return errors::New(std::string(kActivityUsage));
  const std::string op = args[0];
  std::string log, arguments, id;
  bool have_log = false, have_args = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--log" && i + 1 < args.size()) {
      log = args[++i];
      have_log = true;
    } else if (a == "--args" && i + 1 < args.size()) {
      arguments = args[++i];
      have_args = true;
    } else if (op == "event" && id.empty() && !a.starts_with("--")) {
      id = a;
    } else {
      return errors::New(std::string(kActivityUsage));
    }
  }
  if (!have_log) return errors::New(std::string(kActivityUsage));
  std::string answer;
  if (op == "event") {
    if (have_args || id.empty()) return errors::New(std::string(kActivityUsage));
    auto r = act::GetEvent(log, id);
    if (!r) return r.error();
    answer = act::EncodeGetEventResult(*r);
  } else if (op == "inspect") {
    if (have_args) return errors::New(std::string(kActivityUsage));
    auto r = act::InspectLog(log);
    if (!r) return r.error();
    answer = act::EncodeInspectResult(*r);
  } else if (op == "search" || op == "summarize" || op == "filters") {
    act::ActivityQuery q;
    if (have_args) {
      if (Status st = QueryFromArguments(arguments, q); !st) return st.error();
    }
    q.LogPath = log;
    if (op == "search") {
      auto r = act::Search(q);
      if (!r) return r.error();
      answer = act::EncodeSearchResult(*r);
    } else if (op == "summarize") {
      auto r = act::Summarize(q);
      if (!r) return r.error();
      answer = act::EncodeSummaryResult(*r);
    } else {
      auto r = act::ListFilters(q);
      if (!r) return r.error();
      answer = act::EncodeFilterValuesResult(*r);
    }
  } else {
    return errors::New(std::string(kActivityUsage));
  }
  out << answer << "\n";
  return {};
}

}  // namespace wispen::devkit
