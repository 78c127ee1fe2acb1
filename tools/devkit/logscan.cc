// devkit subcommands of the runtime-log scans and the OpenTelemetry
// integrations: `logscan (hook-coverage|WORD-usage|last|recent|since|first)`
// and `integrations (print-config|status) (cowork|openclaw|vscode)`. Times
// print in UTC as RFC 3339 with nine fraction digits.
#include <algorithm>
#include <istream>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/runtimelog/logscan/logscan.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/codex/cmd/devkit.h"
#include "runtimes/cowork/discover/status.h"
#include "runtimes/cowork/install/otel/otel.h"
#include "runtimes/openclaw/discover/status.h"
#include "runtimes/openclaw/install/otel/otel.h"
#include "runtimes/vscode/discover/status.h"
#include "runtimes/vscode/install/otel/otel.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace logscan = wispen::runtimelog::logscan;

namespace {

std::string LogscanUsage() {
  return "usage: logscan hook-coverage LOG NEEDLE NAME... | logscan " + cmd::DevkitCodexUsageOp() +
         " LOG | logscan last LOG HARNESS [METHOD] | logscan recent LOG HARNESS | logscan since "
         "LOG HARNESS RFC3339 | logscan first LOG";
}

std::string CoverageJSON(const logscan::HookCoverageResult& got) {
  std::vector<json::Member> members;
  if (got.From) {
    std::vector<json::Member> from;
    for (const auto& [id, at] : *got.From) {
      from.push_back({id, json::Value::String(logscan::FormatNanos(at))});
    }
    members.push_back({"from", json::Value::Object(std::move(from))});
  }
  if (got.Prompts) {
    std::vector<json::Member> prompts;
    for (const auto& [id, hashes] : *got.Prompts) {
      std::vector<json::Value> list;
      for (const std::string& h : hashes) list.push_back(json::Value::String(h));
      prompts.push_back({id, json::Value::Array(std::move(list))});
    }
    members.push_back({"prompts", json::Value::Object(std::move(prompts))});
  }
  return json::Encode(json::Value::Object(std::move(members)));
}

}  // namespace

Status RunLogscan(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.size() < 2) return errors::New(LogscanUsage());
  const std::string& op = args[0];
  const std::string& log = args[1];
  auto want = [&](size_t lo, size_t hi) { return args.size() >= lo && args.size() <= hi; };
  if (op == "hook-coverage" && args.size() >= 3) {
    std::vector<std::string> names(args.begin() + 3, args.end());
    out << CoverageJSON(logscan::HookCoverage(log, args[2], names)) << "\n";
    return {};
  }
  if (op == cmd::DevkitCodexUsageOp() && want(2, 2)) return cmd::RunDevkitCodexUsage(log, out);
  if (op == "last" && want(3, 4)) {
    logscan::LastEvent got = args.size() == 4
                                 ? logscan::LastHarnessEventByCollectionMethod(log, args[2], args[3])
                                 : logscan::lastHarnessEvent(log, args[2], "");
    out << logscan::FormatNanos(got.At) << (got.Found ? " found" : " not found") << "\n";
    return {};
  }
  if (op == "recent" && want(3, 3)) {
    out << (logscan::HasRecentHarnessEvent(log, args[2]) ? "true" : "false") << "\n";
    return {};
  }
  if (op == "since" && want(4, 4)) {
    auto since = morvellanobserve::DefaultParseTimestamp(args[3]);
    if (!since) return since.error();
    out << (logscan::HasHarnessEventSince(log, args[2], *since) ? "true" : "false") << "\n";
    return {};
  }
  if (op == "first" && want(2, 2)) {
    logscan::LastEvent got = logscan::FirstEventTime(log);
    out << (got.Found ? logscan::FormatNanos(got.At) : std::string("not found")) << "\n";
    return {};
  }
  return errors::New(LogscanUsage());
}

Status RunIntegrations(std::span<const std::string> args, std::istream&, std::ostream& out) {
  const char* usage =
      "usage: integrations print-config (cowork|openclaw|vscode) [--endpoint E] [--protocol P] "
      "[--headers H] [--resource-attributes A] [--service-name S] [--sample-rate R] "
      "[--flush-interval-ms N] [--capture-content] [--workspace W] | integrations status "
      "(cowork|openclaw|vscode) --log-path L [--endpoint E] [--workspace W]";
  if (args.size() < 2) return errors::New(usage);
  const std::string& op = args[0];
  const std::string& product = args[1];
  // The product is named by its runtime's folder word.
  using R = runtimes::catalog::Runtime;
  const bool cowork = product == runtimes::catalog::Folder(R::kClaudeCowork);
  const bool openclaw = product == runtimes::catalog::Folder(R::kOpenClaw);
  if (!cowork && !openclaw && product != runtimes::catalog::Folder(R::kVSCode)) {
    return errors::New(usage);
  }
  std::map<std::string, std::string> v;
  bool capture = false;
  bool log_given = false;
  const std::vector<std::string> valued =
      op == "status" ? std::vector<std::string>{"--log-path", "--endpoint", "--workspace"}
                     : std::vector<std::string>{"--endpoint", "--protocol", "--headers",
                                                "--resource-attributes", "--service-name",
                                                "--sample-rate", "--flush-interval-ms",
                                                "--workspace"};
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < args.size()) {
      v[a] = args[++i];
      if (a == "--log-path") log_given = true;
    } else if (op == "print-config" && a == "--capture-content") {
      capture = true;
    } else {
      return errors::Errorf("unknown argument {}; {}", a, usage);
    }
  }
  if (op == "print-config") {
    if (cowork) {
      out << runtimes::cowork::install::otel::PrintConfig(v["--endpoint"], v["--protocol"], v["--headers"],
                                               v["--resource-attributes"]);
    } else if (openclaw) {
      out << runtimes::openclaw::install::otel::PrintConfig(
          v["--endpoint"], v["--protocol"], v["--service-name"], v["--sample-rate"],
          v["--flush-interval-ms"], capture);
    } else {
      out << runtimes::vscode::install::otel::PrintConfig(v["--endpoint"], capture,
                                                          v["--workspace"]);
    }
    return {};
  }
  if (op == "status") {
    if (!log_given) return errors::New(usage);
    const std::string& log = v["--log-path"];
    if (cowork) {
      out << runtimes::cowork::discover::EncodeStatus(runtimes::cowork::discover::GetStatus(log)) << "\n";
    } else if (openclaw) {
      out << runtimes::openclaw::discover::EncodeStatus(runtimes::openclaw::discover::GetStatus(log))
          << "\n";
    } else {
      out << runtimes::vscode::discover::EncodeStatus(runtimes::vscode::discover::GetStatusForConfig(
                 log, v["--endpoint"], v["--workspace"]))
          << "\n";
    }
    return {};
  }
  return errors::New(usage);
}

}  // namespace wispen::devkit
