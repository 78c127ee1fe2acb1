// devkit dashboard: one dashboard view's JSON answer over a runtime log.
#include <iostream>
#include <string>

#include "cmd/dashboard/hook_source.h"
#include "cmd/version.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/inventory_views.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/dashboard/server/server.h"
#include "internal/endpoint/dashboard/traces.h"
#include "internal/lensstore/lensstore.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace db = endpoint::dashboard;

namespace {

// The answer of VIEW as the dashboard route serves it, with the route's
// default limit and its error texts.
Result<std::string> ReadView(std::string_view view, const std::filesystem::path& log, bool user_mode,
                             std::string_view qs) {
  if (view == "events") {
    auto r = db::ReadEvents(log, db::ParseQuery(qs, 500));
    if (!r) return r.error();
    return db::EncodeEventResult(*r);
  }
  if (view == "event") {
    auto r = db::FindEvent(log, db::QueryValue(qs, "id"));
    if (!r) return r.error();
    if (!*r) return errors::New("event not found");
    return db::EncodeEventRecord(**r);
  }
  if (view == "sessions") {
    auto r = db::ReadSessions(log, db::ParseQuery(qs, 500));
    if (!r) return r.error();
    return db::EncodeSessionResult(*r);
  }
  if (view == "session") {
    std::string id(sys::TrimSpace(db::QueryValue(qs, "id")));
    if (id.empty()) return errors::New("session id is required");
    auto r = db::ReadSessionDetail(log, id);
    if (!r) return r.error();
    if (!*r) return errors::New("session not found");
    return db::EncodeSessionDetail(**r);
  }
  if (view == "summary") {
    auto r = db::ReadSummary(log, db::ParseQuery(qs, 2000));
    if (!r) return r.error();
    return db::EncodeSummary(*r);
  }
  if (view == "detections") {
    auto r = db::BuildDetections(user_mode, "");
    if (!r) return r.error();
    return db::EncodeDetections(*r);
  }
  if (view == "findings") {
    auto r = db::RunScan(user_mode, log, "", db::QueryValue(qs, "session"), db::QueryValue(qs, "min_severity"));
    if (!r) return r.error();
    return r->json;
  }
  if (view == "traces") {
    auto r = db::ReadTraceList(log, db::ParseTraceQuery(qs, 500));
    if (!r) return r.error();
    return db::EncodeTraceList(*r);
  }
  if (view == "trace-search") {
    auto r = db::SearchTraces(log, db::ParseTraceQuery(qs, 500));
    if (!r) return r.error();
    return db::EncodeTraceSearch(*r);
  }
  if (view == "trace") {
    std::string id = db::QueryValue(qs, "id");
    if (sys::TrimSpace(id).empty()) return errors::New("trace id is required");
    auto r = db::ShowTrace(log, id, db::ParseTraceQuery(qs, 500));
    if (!r) return r.error();
    if (!*r) return errors::New("trace not found");
    return db::EncodeTraceShow(**r);
  }
  if (view == "trace-diff") {
    std::string a(sys::TrimSpace(db::QueryValue(qs, "a"))), b(sys::TrimSpace(db::QueryValue(qs, "b")));
    if (a.empty() || b.empty()) return errors::New("trace ids a and b are required");
    auto r = db::DiffTraces(log, a, b, user_mode);
    if (!r) return r.error();
    return db::EncodeTraceDiff(*r);
  }
  if (view == "last-agent-messages") {
    auto r = db::LastAgentMessages(log, db::ParseQuery(qs, 500));
    if (!r) return r.error();
    return db::EncodeLastAgentMessages(*r);
  }
  if (view == "hooks") {
    cmd::UseInstallerHookStatuses();
    return db::EncodeHookStatuses(db::hookStatuses(log.string(), user_mode));
  }
  if (view == "memory") {
    auto r = db::ReadMemory(log, db::parseMemoryQuery(qs));
    if (!r) return r.error();
    return db::EncodeMemoryResponse(*r);
  }
  if (view == "lens-data") {
    std::string trace(sys::TrimSpace(db::QueryValue(qs, "trace")));
    std::string session(sys::TrimSpace(db::QueryValue(qs, "session")));
    if (trace.empty() == session.empty()) return errors::New("exactly one of trace or session is required");
    db::LensProgramVersion = cmd::kBuildVersion;
    auto r = trace.empty() ? db::BuildSessionLensData(log, session, user_mode, "")
                           : db::BuildLensData(log, trace, user_mode, "");
    if (!r) return r.error();
    if (!r->second) return errors::New("trace not found");
    return db::EncodeLensData(r->first);
  }
  if (view == "lenses") {
    auto reg = db::NewLensRegistry({}, lensstore::Dir(user_mode));
    if (!reg) return reg.error();
    return db::EncodeLensList(reg->list());
  }
  return errors::Errorf(
      "unknown view {:?}: want events, event, sessions, session, summary, detections, findings, traces, "
      "trace-search, trace, trace-diff, last-agent-messages, hooks, memory, lens-data or lenses",
      std::string(view));
}

}  // namespace

namespace {

// dashboard serve [--addr ADDR] [--log-path PATH] [--user|--system] [--lens FILE]...:
// makes a launch token, serves until killed and prints the launch URL of "/"
// as soon as the listener is bound.
Status RunDashboardServe(std::span<const std::string> args, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: dashboard serve [--addr ADDR] [--log-path PATH] [--user|--system] [--lens FILE]...";
  namespace srv = endpoint::dashboard::server;
  srv::Options options;
  options.UserMode = true;
  bool mode_set = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--addr" && i + 1 < args.size()) {
      options.Addr = args[++i];
    } else if (a == "--log-path" && i + 1 < args.size()) {
      options.LogPath = args[++i];
    } else if (a == "--lens" && i + 1 < args.size()) {
      options.LensFiles.push_back(args[++i]);
    } else if ((a == "--user" || a == "--system") && !mode_set) {
      options.UserMode = a == "--user";
      mode_set = true;
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  cmd::UseInstallerHookStatuses();
  db::LensProgramVersion = cmd::kBuildVersion;
  auto token = srv::NewToken();
  if (!token) return token.error();
  options.Token = *token;
  options.Ready = [&out, token = *token](const std::string& addr) -> Status {
    out << srv::LaunchURL(addr, token, "/") << std::endl;
    return {};
  };
  return srv::ListenAndServe(std::move(options));
}

}  // namespace

// dashboard read VIEW --log PATH [--user|--system] [--query QS]
Status RunDashboardSwitch(std::span<const std::string>, std::istream&, std::ostream&);  // endpoint.cc

Status RunDashboard(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: dashboard read VIEW --log PATH [--user|--system] [--query QS]";
  if (!args.empty() && (args[0] == "gate" || args[0] == "status-line")) {
    return RunDashboardSwitch(args, in, out);
  }
  if (!args.empty() && args[0] == "serve") return RunDashboardServe(args.subspan(1), out);
  if (args.size() < 2 || args[0] != "read") return errors::New(std::string(kUsage));
  std::string view = args[1];
  std::string log, qs;
  bool have_log = false, user_mode = true, mode_set = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--log" && i + 1 < args.size()) {
      log = args[++i];
      have_log = true;
    } else if (a == "--query" && i + 1 < args.size()) {
      qs = args[++i];
    } else if ((a == "--user" || a == "--system") && !mode_set) {
      user_mode = a == "--user";
      mode_set = true;
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  if (!have_log) return errors::New(std::string(kUsage));
  auto answer = ReadView(view, log, user_mode, qs);
  if (!answer) return answer.error();
  out << *answer << "\n";
  return {};
}

}  // namespace wispen::devkit
