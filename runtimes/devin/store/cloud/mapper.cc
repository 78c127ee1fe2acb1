// Devin Cloud sessions and messages as events: a session start, one prompt or
// agent message per message (each with a dedup id), and a session end.
#include <fmt/core.h>

#include <set>

#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/devin/store/cloud/devincloud.h"

namespace wispen::devincloud {

std::string_view CloudHarness() {
  return runtimes::catalog::Describe(runtimes::catalog::Runtime::kDevinCli).cloud_harness;
}

namespace mo = morvellanobserve;
using json::Value;

namespace {

std::string Folded(std::string_view status) {
  return unicode::ToLower(sys::TrimSpace(status));
}

Value Strings(const std::vector<std::string>& items) {
  std::vector<Value> out;
  for (const auto& s : items) out.push_back(Value::String(s));
  return Value::Array(std::move(out));
}

mo::Event baseEvent(const Session& s, std::string action, std::string category,
                    std::string message, int64_t at) {
  const std::string repo = repoFromPullRequests(s.pull_requests);
  mo::RunInfo run;
  run.provider = std::string(kProvider);
  run.run_id = s.session_id;
  run.actor = s.user_id;
  run.repository = repo;
  mo::HarnessInfo harness;
  harness.name = std::string(CloudHarness());
  harness.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), "info", harness, "",
                             std::move(message), "cloud", run, "inferred");
  e.session = mo::SessionInfo{s.session_id, ""};
  if (!repo.empty()) e.repository = repo;
  if (at > 0) {
    e.timestamp = mo::FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
  }
  return e;
}

mo::Event sessionLifecycleEvent(const Session& s, bool ended) {
  mo::Event e = baseEvent(s, ended ? "session.ended" : "session.started", "session",
                          ended ? "Devin Cloud session ended" : "Devin Cloud session started",
                          ended ? s.updated_at : s.created_at);
  Value d = Value::Object();
  d.Set("status", Value::String(s.status));
  d.Set("status_detail", Value::String(s.status_detail));
  d.Set("acus_consumed", Value::Double(s.acus_consumed));
  d.Set("url", Value::String(s.url));
  if (!s.title.empty()) d.Set("title", Value::String(s.title));
  if (!s.tags.empty()) d.Set("tags", Strings(s.tags));
  if (s.parent_session_id && !s.parent_session_id->empty()) {
    d.Set("parent_session_id", Value::String(*s.parent_session_id));
  }
  if (!s.child_session_ids.empty()) d.Set("child_session_ids", Strings(s.child_session_ids));
  if (ended && s.created_at > 0 && s.updated_at >= s.created_at) {
    d.Set("duration_seconds", Value::Int(s.updated_at - s.created_at));
  }
  if (!s.pull_requests.empty()) {
    std::vector<Value> prs;
    for (const PullRequest& pr : s.pull_requests) {
      Value p = Value::Object();
      p.Set("url", Value::String(pr.url));
      p.Set("number", Value::Int(pr.number));
      prs.push_back(std::move(p));
    }
    d.Set("pull_requests", Value::Array(std::move(prs)));
  }
  e.raw[std::string(CloudHarness())] = std::move(d);
  return e;
}

Value OneMessage(std::string_view role, const std::string& text) {
  Value part = Value::Object();
  part.Set("type", Value::String("text"));
  part.Set("content", Value::String(text));
  Value m = Value::Object();
  m.Set("role", Value::String(std::string(role)));
  m.Set("parts", Value::Array({std::move(part)}));
  return Value::Array({std::move(m)});
}

}  // namespace

bool IsTerminal(std::string_view status) {
  const std::string s = Folded(status);
  return s == "finished" || s == "expired" || s == "suspended";
}

bool IsFinal(std::string_view status) {
  const std::string s = Folded(status);
  return s == "finished" || s == "expired";
}

std::string parseRepoFromPRURL(std::string_view url) {
  std::string_view u = sys::TrimSpace(url);
  if (u.empty()) return "";
  if (size_t at = u.find("://"); at != std::string_view::npos) u.remove_prefix(at + 3);
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (true) {
    size_t slash = u.find('/', at);
    parts.push_back(u.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() < 3 || parts[1].empty() || parts[2].empty()) return "";
  return fmt::format("{}/{}", parts[1], parts[2]);
}

std::string repoFromPullRequests(const std::vector<PullRequest>& prs) {
  for (const PullRequest& pr : prs) {
    if (std::string repo = parseRepoFromPRURL(pr.url); !repo.empty()) return repo;
  }
  return "";
}

std::vector<MappedEvent> MapSession(const std::vector<Message>& messages, const Session& s) {
  std::vector<MappedEvent> out;
  out.reserve(messages.size() + 1);
  out.push_back({s.session_id + ":started", sessionLifecycleEvent(s, false)});
  std::set<std::string> given;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    std::string id(sys::TrimSpace(m.event_id));
    if (id.empty() || given.contains(id)) {
      id = fmt::format("{}:msg:{}:{}", s.session_id, i, m.created_at);
    }
    given.insert(id);
    mo::Event e;
    if (unicode::ToLower(m.source) == "user") {
      e = baseEvent(s, "prompt.submitted", "prompt", "Devin Cloud user prompt", m.created_at);
      e.prompt = mo::PromptInfo{"", m.message};
      e.content = mo::RetainedContent(m.message, 4096);
      if (e.content) {
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->input = mo::GenAIInputInfo{OneMessage("user", m.message)};
      }
    } else {
      e = baseEvent(s, "agent.message", "session", m.message, m.created_at);
      e.content = mo::RetainedContent(m.message, 2048);
      if (e.content) {
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->output = mo::GenAIOutputInfo{OneMessage("assistant", m.message), ""};
      }
    }
    out.push_back({std::move(id), std::move(e)});
  }
  return out;
}

mo::Event EndedEvent(const Session& s) { return sessionLifecycleEvent(s, true); }

}  // namespace wispen::devincloud
