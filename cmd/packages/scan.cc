// `packages scan`: every package the commands recorded in the runtime log
// installed, checked once each, newest install first, leaving out tool
// calls that were denied.
#include <fmt/core.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "cmd/cmd_detail.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/intel/text.h"
#include "cmd/packages/packages.h"
#include "cmd/cmdutil/timeflag.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/supplychain/supplychain_json.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace sc = supplychain;

namespace {

using detail::flagBool;
using detail::flagString;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// "2025-03-09 14:05" in local time; "-" for no time.
std::string localMinute(const sc::Time& t) {
  if (t.IsZero()) return "-";
  const time_t secs = std::chrono::system_clock::to_time_t(t.Point());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

void encodeSighting(json::Writer& w, const sc::Sighting& s) {
  json::EncodeTo(w, s);
}

}  // namespace

bool eventDenied(const morvellanobserve::Event& e) {
  const std::string& action = e.event.action;
  if (action == "policy.blocked" || action == "approval.denied") return true;
  if (e.approval) {
    const std::string d = Lower(e.approval->decision);
    return d == "deny" || d == "block" || d == "denied" || d == "reject" || d == "blocked" ||
           d == "rejected";
  }
  if (e.policy) {
    return sys::EqualFold(e.policy->decision, "deny") &&
           sys::EqualFold(e.policy->enforcement, "enforce");
  }
  return false;
}

bool deniedSoonAfter(const std::vector<std::chrono::system_clock::time_point>& denials,
                     std::chrono::system_clock::time_point run) {
  for (const auto& d : denials) {
    if (d >= run && d - run <= std::chrono::seconds(60)) return true;
  }
  return false;
}

std::vector<packagesScanRun> packagesScanRuns(
    const std::vector<endpoint::dashboard::logread::EventRecord>& records) {
  std::vector<packagesScanRun> runs;
  std::set<std::string> denied_calls;
  std::map<std::pair<std::string, std::string>, std::vector<std::chrono::system_clock::time_point>>
      denied_text;
  for (const auto& record : records) {
    const morvellanobserve::Event& e = record.event;
    if (!e.command || e.command->command.empty()) continue;
    packagesScanRun run;
    run.command = e.command->command;
    run.seen.When = record.parsed.IsZero() ? sc::Time() : sc::Time(record.parsed.ToTimePoint());
    run.seen.Harness = e.harness.name;
    if (e.session) {
      run.seen.Session = e.session->id;
      run.workingDir = e.session->working_directory;
    }
    if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call && !e.gen_ai->tool->call->id.empty()) {
      run.call = run.seen.Session + std::string(1, '\0') + e.gen_ai->tool->call->id;
    }
    if (eventDenied(e)) {
      if (!run.call.empty()) {
        denied_calls.insert(run.call);
      } else {
        denied_text[{run.seen.Session, run.command}].push_back(run.seen.When.Point());
      }
      continue;
    }
    if (e.event.action.starts_with("approval.") || e.event.action.starts_with("policy.")) continue;
    runs.push_back(std::move(run));
  }
  std::erase_if(runs, [&](const packagesScanRun& r) {
    if (!r.call.empty()) return denied_calls.contains(r.call);
    auto it = denied_text.find({r.seen.Session, r.command});
    return it != denied_text.end() && deniedSoonAfter(it->second, r.seen.When.Point());
  });
  return runs;
}

size_t limitScanPackages(std::vector<sc::Package>& packages, bool organization) {
  std::set<std::string> counted;
  size_t held = 0;
  for (sc::Package& p : packages) {
    if (p.PURL.empty() || !p.Skipped.empty()) continue;
    const bool counts = organization || (p.Ecosystem == "npm" && p.Exact);
    if (!counts) continue;
    if (counted.contains(p.PURL)) continue;
    if (counted.size() < kScanSendLimit) {
      counted.insert(p.PURL);
    } else {
      p.Skipped = "limit";
      ++held;
    }
  }
  return held;
}

namespace {

Status runPackagesScan(cli::Command& c, const std::vector<std::string>&) {
  auto gate = packagesGate(c);
  if (!gate) return gate.error();
  const auto now = sys::Now();
  auto since = parseTimeFlag("--since", flagString(c, "since"), now);
  if (!since) return since.error();
  auto until = parseTimeFlag("--until", flagString(c, "until"), now);
  if (!until) return until.error();
  const bool user_mode = flagBool(c, "user") && !flagBool(c, "system");
  const std::string log_path =
      endpoint::lifecycle::ResolveRuntimeLog(user_mode, flagString(c, "log-path")).EffectiveLogPath;
  endpoint::dashboard::EventQuery query;
  query.unlimited = true;
  if (*since) query.since = morvellanobserve::Time::FromTimePoint(**since);
  if (*until) query.until = morvellanobserve::Time::FromTimePoint(**until);
  query.harness = flagString(c, "harness");
  query.session = flagString(c, "session");
  auto read = endpoint::dashboard::ReadEvents(log_path, query);
  if (!read) return read.error();
  // The reader answers newest first; runs are found in append order.
  std::vector<endpoint::dashboard::logread::EventRecord> records = std::move(read->events);
  std::reverse(records.begin(), records.end());
  for (auto& r : records) {
    if (!r.has_parsed) endpoint::dashboard::logread::FillDerived(r);
  }
  std::vector<packagesScanRun> runs = packagesScanRuns(records);
  sc::Recorder recorder(currentPackageEnvironment());
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    recorder.Add(it->command, it->workingDir, it->call, it->seen.When.Point(), it->seen.Harness,
                 it->seen.Session);
  }
  std::optional<Error> strict_error;
  if (gate->Strict && recorder.IncompleteCommands > 0) {
    strict_error = errors::Error::FromErrno(
        0,
        fmt::format("{}: {} recorded commands were not read to their end, so a package they name "
                    "may not have been checked",
                    errPackagesCheckFailed.text, recorder.IncompleteCommands),
        &errPackagesCheckFailed);
  }
  std::vector<sc::Recorded> recorded = recorder.Recorded();
  cli::Writer& out = c.OutOrStdout();
  const bool json = flagBool(c, "json");
  if (recorded.empty()) {
    if (json) {
      if (auto st = writePackagesScanJSON(out, "", recorder.Commands, recorder.IncompleteCommands,
                                          {}, {});
          !st) {
        return st.error();
      }
    } else {
      out.Write(fmt::format(
          "No recorded command installed a package by name ({} commands read).\n"
          "An install from a manifest or lockfile (npm ci, pip install -r) names none and is not "
          "checked.\n",
          recorder.Commands));
    }
    if (strict_error) return *strict_error;
    return {};
  }
  auto client = newSocketClient();
  if (!client) return client.error();
  if (auto st = refuseAnonymousGate(*client, *gate); !st) return st.error();
  std::vector<sc::Package> packages;
  for (const sc::Recorded& r : recorded) packages.push_back(r.Package);
  const size_t held = limitScanPackages(packages, client->HasOrganization());
  auto checked = sc::Check(context::Context::Background(), *client, packages);
  if (!checked) return checked.error();
  if (json) {
    if (auto st = writePackagesScanJSON(out, checked->Route, recorder.Commands,
                                        recorder.IncompleteCommands, checked->Results, recorded);
        !st) {
      return st.error();
    }
  } else {
    printPackagesTable(out, checked->Results, {"INSTALLS", "LAST INSTALLED", "HARNESS", "SESSION"},
                       [&](size_t i) {
                         const sc::Recorded& r = recorded[i];
                         return std::vector<std::string>{
                             std::to_string(r.Installs), localMinute(r.Last.When),
                             termLine(orDash(r.Last.Harness), 24),
                             termLine(orDash(r.Last.Session), 40)};
                       });
    out.Write(fmt::format("{} distinct packages from {} recorded commands in {}.\n",
                          recorded.size(), recorder.Commands, termLine(log_path, 200)));
    if (held > 0) {
      out.Write(fmt::format(
          "{} packages past the {} this scan sends are unchecked (limit); narrow --since or "
          "--until to check them.\n",
          held, kScanSendLimit));
    }
    if (recorder.IncompleteCommands > 0) {
      out.Write(fmt::format(
          "{} recorded commands were not read to their end, so a package they name past that "
          "point may be missing.\n",
          recorder.IncompleteCommands));
    }
    printPackagesFooter(out, checked->Route, false);
  }
  if (auto st = packagesGateError(*gate, checked->Results); !st) return st.error();
  if (strict_error) return *strict_error;
  return {};
}

}  // namespace

Status writePackagesScanJSON(cli::Writer& out, std::string_view route, int64_t commands,
                             int64_t incomplete, const std::vector<sc::Result>& results,
                             const std::vector<sc::Recorded>& recorded) {
  json::Writer w;
  w.BeginObject();
  if (!route.empty()) {
    w.Key("route");
    w.String(route);
  }
  w.Key("commands");
  w.Int(commands);
  w.Key("incomplete_commands");
  w.Int(incomplete);
  w.Key("packages");
  w.BeginArray();
  for (size_t i = 0; i < results.size() && i < recorded.size(); ++i) {
    // The result's members, then the recorded counts and sightings.
    std::string one = sc::MarshalResult(results[i]);
    one.pop_back();
    json::Writer tail;
    tail.BeginObject();
    tail.Key("installs");
    tail.Int(recorded[i].Installs);
    tail.Key("first_seen");
    encodeSighting(tail, recorded[i].First);
    tail.Key("last_seen");
    encodeSighting(tail, recorded[i].Last);
    tail.EndObject();
    w.Raw(one + "," + tail.str().substr(1));
  }
  w.EndArray();
  w.EndObject();
  auto v = json::Parse(w.str());
  if (!v) return v.error();
  return writeIndentedJSON(out, *v);
}

std::unique_ptr<cli::Command> newPackagesScanCommand() {
  auto scan = std::make_unique<cli::Command>("scan",
                                             "Check the packages recorded agent commands installed");
  scan->long_help =
      "Check every package that the commands in the runtime log installed: what agents (and\n"
      "anything else wispen records) actually ran, after the fact. Each distinct package is\n"
      "checked once, with how many recorded commands installed it and when, where and in which\n"
      "session it was last installed.\n"
      "\n"
      "The log is the local runtime log, or --log-path, with the archives the local views read.\n"
      "--since and --until take a duration back from now (24h, 7d), a date (YYYY-MM-DD) or\n"
      "RFC3339. A tool call that was denied, by the user or by a policy, ran nothing and is left\n"
      "out.\n"
      "\n"
      "At most 1024 distinct package URLs are sent per run, the most recently installed first\n"
      "(without a token only exact npm releases are sent, so only they count). The rest are\n"
      "listed as unchecked (limit): narrow the window to check them. Levels, the Socket token and\n"
      "--fail-on, --fail-on-vuln and --strict are as for wispen packages check.";
  scan->args = cli::NoArgs();
  constexpr std::string_view kTimeHelp =
      "a duration back from now such as 24h or 7d, a date YYYY-MM-DD (local midnight), or RFC3339";
  scan->Flags().String("log-path", 0, "", "Runtime JSONL log path (defaults to the local runtime log)");
  scan->Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  scan->Flags().Bool("system", 0, false, "Use the system runtime log");
  scan->Flags().String("since", 0, "", fmt::format("Only read commands at or after this time: {}", kTimeHelp));
  scan->Flags().String("until", 0, "", fmt::format("Only read commands at or before this time: {}", kTimeHelp));
  scan->Flags().String("harness", 0, "", "Only read commands of this runtime");
  scan->Flags().String("session", 0, "", "Only read commands of this session");
  scan->Flags().String("fail-on", 0, "malware",
                       "Exit non-zero when a package is at or above this level (malware, error, "
                       "warn or none)");
  scan->Flags().String("fail-on-vuln", 0, "",
                       "Exit non-zero when a package has a vulnerability at or above this "
                       "severity (critical, high, medium or low)");
  scan->Flags().Bool("strict", 0, false, "Also exit non-zero when a package could not be checked");
  scan->Flags().Bool("json", 0, false, "Print the result as JSON");
  scan->run = runPackagesScan;
  scan->silence_usage = true;
  return scan;
}

}  // namespace wispen::cmd
