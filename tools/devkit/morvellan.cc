// `wispen-devkit morvellan files ...`: the cloud connection files and the
// metadata-hash key, one operation per call.
#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/endpoint/connect.h"
#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/enroll.h"
#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/endpoint/morvellan/state.h"
#include "internal/endpoint/morvellan/status.h"
#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "internal/morvellan/morvellan.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace {

constexpr std::string_view kFilesUsage =
    "usage: morvellan files OP [--user|--system] [ARGS], OP one of connected, incomplete, "
    "save-enrollment, load-enrollment, write-secrets KEY, read-device-key, write-install-id ID, "
    "read-install-id, mark-pending RFC3339 true|false, clear-pending, remove-state "
    "[--keep-credentials], ensure-key --log-path L, read-key PATH, settle-key --log-path L";

struct FilesArgs {
  std::optional<bool> user_mode;
  bool keep_credentials = false;
  std::string log_path;
  std::vector<std::string> positional;
};

Result<FilesArgs> ParseFilesArgs(std::span<const std::string> args) {
  FilesArgs f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--user" || a == "--system") {
      const bool user = a == "--user";
      if (f.user_mode && *f.user_mode != user) return errors::New("pass --user or --system, not both");
      f.user_mode = user;
    } else if (a == "--keep-credentials") {
      f.keep_credentials = true;
    } else if (a == "--log-path") {
      if (i + 1 >= args.size()) return errors::New(std::string(kFilesUsage));
      f.log_path = args[++i];
    } else if (a.starts_with("--")) {
      return errors::New(std::string(kFilesUsage));
    } else {
      f.positional.push_back(a);
    }
  }
  return f;
}

std::string Bool(bool b) { return b ? "true\n" : "false\n"; }

}  // namespace

Status RunMorvellanFiles(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  namespace mv = morvellan;
  if (args.empty()) return errors::New(std::string(kFilesUsage));
  const std::string op = args[0];
  auto f = ParseFilesArgs(args.subspan(1));
  if (!f) return f.error();
  auto want = [&](size_t n) -> Status {
    if (f->positional.size() != n) return errors::New(std::string(kFilesUsage));
    return {};
  };
  if (op == "read-key") {
    if (Status st = want(1); !st) return st;
    auto key = mv::ReadMetadataHashKey(f->positional[0]);
    if (!key) return key.error();
    out << *key << "\n";
    return {};
  }
  if (!f->user_mode) return errors::Errorf("morvellan files {}: pass --user or --system", op);
  const bool user = *f->user_mode;
  if (op == "connected" || op == "incomplete") {
    if (Status st = want(0); !st) return st;
    out << Bool(op == "connected" ? mv::Connected(user) : mv::ConnectIncomplete(user));
    return {};
  }
  if (op == "save-enrollment") {
    if (Status st = want(0); !st) return st;
    mv::Enrollment e;
    auto input = sys::ReadStream(in);
    if (!input) return input.error();
    if (Status st = mv::DecodeEnrollment(*input, e); !st) return st;
    return mv::SaveEnrollment(user, e);
  }
  if (op == "load-enrollment") {
    if (Status st = want(0); !st) return st;
    auto e = mv::LoadEnrollment(user);
    if (!e) return e.error();
    auto text = mv::EnrollmentText(*e);
    if (!text) return text.error();
    out << *text;
    return {};
  }
  if (op == "write-secrets") {
    if (Status st = want(1); !st) return st;
    return mv::WriteSecrets(user, f->positional[0]);
  }
  if (op == "read-device-key") {
    if (Status st = want(0); !st) return st;
    auto key = mv::ReadDeviceKey(user);
    if (!key) return key.error();
    out << *key << "\n";
    return {};
  }
  if (op == "write-install-id") {
    if (Status st = want(1); !st) return st;
    return mv::WriteInstallID(user, f->positional[0]);
  }
  if (op == "read-install-id") {
    if (Status st = want(0); !st) return st;
    out << mv::ReadInstallID(user) << "\n";
    return {};
  }
  if (op == "mark-pending") {
    if (Status st = want(2); !st) return st;
    auto t = sys::ParseRFC3339(f->positional[0]);
    if (!t) return errors::Errorf("{:?} is not an RFC 3339 time", f->positional[0]);
    const std::string& flag = f->positional[1];
    if (flag != "true" && flag != "false") return errors::New(std::string(kFilesUsage));
    return mv::markConnectPending(user, *t, flag == "true");
  }
  if (op == "clear-pending") {
    if (Status st = want(0); !st) return st;
    return mv::clearConnectPending(user);
  }
  if (op == "remove-state") {
    if (Status st = want(0); !st) return st;
    return mv::RemoveState(user, f->keep_credentials);
  }
  if (op == "ensure-key" || op == "settle-key") {
    if (Status st = want(0); !st) return st;
    if (f->log_path.empty()) return errors::New(std::string(kFilesUsage));
    return op == "ensure-key" ? mv::EnsureMetadataHashKey(user, f->log_path)
                              : mv::SettleMetadataHashKeyAccess(user, f->log_path);
  }
  return errors::New(std::string(kFilesUsage));
}

Status RunMorvellanSecureURL(std::span<const std::string> args, std::istream&, std::ostream& out) {
  for (const std::string& a : args) out << Bool(endpoint::morvellan::IsSecureURL(a));
  return {};
}

namespace {

// --name VALUE pairs and the bare switches named.
Result<std::map<std::string, std::string>> NamedFlags(std::span<const std::string> args,
                                                     std::initializer_list<std::string_view> valued,
                                                     std::initializer_list<std::string_view> bare,
                                                     std::string_view usage) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool ok = false;
    for (std::string_view n : valued) {
      if (args[i] == n && i + 1 < args.size()) {
        out[args[i]] = args[i + 1];
        ++i;
        ok = true;
        break;
      }
    }
    for (std::string_view n : bare) {
      if (!ok && args[i] == n) {
        out[args[i]] = "true";
        ok = true;
      }
    }
    if (!ok) return errors::New(std::string(usage));
  }
  return out;
}

Result<int64_t> WholeNumber(const std::string& flag, const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return errors::Errorf("{} {:?} is not a whole number", flag, text);
  }
  return n;
}

}  // namespace

Status RunMorvellanStage(std::span<const std::string> args, std::istream&, std::ostream& out) {
  namespace em = endpoint::morvellan;
  constexpr std::string_view kUsage =
      "usage: morvellan stage --log L [--ledger FILE] [--lines FILE] [--since RFC3339] "
      "[--max-bytes N]";
  auto f = NamedFlags(args, {"--log", "--ledger", "--lines", "--since", "--max-bytes"}, {}, kUsage);
  if (!f) return f.error();
  const std::string log = (*f)["--log"];
  if (log.empty()) return errors::New(std::string(kUsage));
  auto files = endpoint::vectorcheckpoint::RetainedFiles(log);
  if (!files) return files.error();
  std::optional<em::forwardLedger> ledger;
  if (f->count("--ledger")) {
    auto bytes = sys::ReadFile(f->at("--ledger"));
    if (!bytes) return bytes.error();
    auto l = em::parseForwardLedger(*bytes);
    if (!l) return errors::Wrap(l.error(), "ledger {}", f->at("--ledger"));
    ledger = std::move(*l);
  }
  std::optional<std::filesystem::path> lines;
  if (f->count("--lines")) lines = f->at("--lines");
  std::optional<em::BackfillOptions> options;
  if (f->count("--since") || f->count("--max-bytes")) {
    options.emplace();
    if (f->count("--since")) {
      auto t = sys::ParseRFC3339(f->at("--since"));
      if (!t) return errors::Errorf("--since {:?} is not an RFC 3339 time", f->at("--since"));
      options->Since = *t;
    }
    if (f->count("--max-bytes")) {
      auto n = WholeNumber("--max-bytes", f->at("--max-bytes"));
      if (!n) return n.error();
      options->MaxBytes = *n;
    }
  }
  StreamWriter messages(out);
  auto r = em::stageConnection(log, *files, ledger ? &*ledger : nullptr, lines, options, &messages);
  if (!r) return r.error();
  out << em::BackfillResultJSON(*r) << "\n";
  return {};
}

Status RunMorvellanReportBackfill(std::span<const std::string> args, std::istream&, std::ostream&) {
  constexpr std::string_view kUsage =
      "usage: morvellan report-backfill (--user|--system) --ingest-url U --sessions N --events M";
  auto f = NamedFlags(args, {"--ingest-url", "--sessions", "--events"}, {"--user", "--system"},
                      kUsage);
  if (!f) return f.error();
  if (f->count("--user") == f->count("--system")) return errors::New(std::string(kUsage));
  auto sessions = WholeNumber("--sessions", (*f)["--sessions"]);
  if (!sessions) return sessions.error();
  auto events = WholeNumber("--events", (*f)["--events"]);
  if (!events) return events.error();
  endpoint::morvellan::ReportBackfill(context::Context::Background(), f->count("--user") > 0,
                                      (*f)["--ingest-url"], {*sessions, *events});
  return {};
}

Status RunMorvellanEnroll(std::span<const std::string> args, std::istream&, std::ostream& out) {
  namespace em = endpoint::morvellan;
  constexpr std::string_view kUsage =
      "usage: morvellan enroll-account --base-url U --token T --install-id I [--privacy-mode M] "
      "[--install-mode user|system] | morvellan enroll --base-url U --install-id I "
      "[--no-browser] [--opener PROGRAM] [--timeout DURATION]";
  if (args.empty()) return errors::New(std::string(kUsage));
  const bool account = args[0] == "enroll-account";
  auto f = account ? NamedFlags(args.subspan(1),
                                {"--base-url", "--token", "--install-id", "--privacy-mode",
                                 "--install-mode"},
                                {}, kUsage)
                   : NamedFlags(args.subspan(1),
                                {"--base-url", "--install-id", "--opener", "--timeout"},
                                {"--no-browser"}, kUsage);
  if (!f) return f.error();
  const std::string mode = f->count("--install-mode") ? f->at("--install-mode") : "user";
  if (mode != "user" && mode != "system") return errors::New(std::string(kUsage));
  em::DeviceInfo device = em::DescribeDevice((*f)["--install-id"], "devkit", mode == "user",
                                             (*f)["--privacy-mode"]);
  // The browser enrolment prints the address to open and then waits.
  StreamWriter progress(out, /*flush_each=*/true);
  Result<em::EnrollResult> r = errors::New("not run");
  if (account) {
    em::AccountEnrollOptions o;
    o.BaseURL = (*f)["--base-url"];
    o.AccessToken = (*f)["--token"];
    o.Device = device;
    r = em::EnrollAccount(context::Context::Background(), o);
  } else {
    em::EnrollOptions o;
    o.BaseURL = (*f)["--base-url"];
    o.Device = device;
    o.NoBrowser = f->count("--no-browser") > 0;
    o.Out = &progress;
    if (f->count("--opener")) {
      const std::string program = f->at("--opener");
      o.Opener = [program](const std::string& address) -> Status {
        sys::RunOptions run;
        run.argv = {program, address};
        run.deadline = std::chrono::seconds(10);
        sys::RunResult res = sys::RunProgram(run);
        if (!res.started()) return sys::ErrnoError(res.start_error, "run", program);
        if (!res.Succeeded()) return errors::Errorf("{} exited with status {}", program, res.ExitCode());
        return {};
      };
    }
    if (f->count("--timeout")) {
      auto n = WholeNumber("--timeout", f->at("--timeout").ends_with("s")
                                            ? f->at("--timeout").substr(0, f->at("--timeout").size() - 1)
                                            : f->at("--timeout"));
      if (!n) return errors::Errorf("--timeout {:?}: want whole seconds such as 30s", f->at("--timeout"));
      o.ApprovalTimeout = std::chrono::seconds(*n);
    }
    r = em::Enroll(context::Context::Background(), o);
  }
  if (!r) return r.error();
  out << em::EnrollResultDisplayJSON(*r) << "\n";
  return {};
}

// morvellan status (--user|--system) [--forwarder DIR] [--skip-check] [--line]:
// the cloud forwarding status as one JSON line, or its status line.
Status RunMorvellanStatus(std::span<const std::string> args, std::istream&, std::ostream& out) {
  namespace em = endpoint::morvellan;
  constexpr std::string_view kUsage =
      "usage: morvellan status (--user|--system) [--forwarder DIR] [--skip-check] [--line]";
  auto f = NamedFlags(args, {"--forwarder"}, {"--user", "--system", "--skip-check", "--line"},
                      kUsage);
  if (!f) return f.error();
  const bool user = f->count("--user") > 0;
  if (user == (f->count("--system") > 0)) return errors::New(std::string(kUsage));
  auto saved = em::NewForwarder;
  if (auto dir = f->find("--forwarder"); dir != f->end()) {
    const std::string folder = dir->second;
    em::NewForwarder = [folder](bool mode) { return em::NewDirectoryForwarder(folder, mode); };
  }
  const em::ManagedIngestStatus s = em::CloudStatus(user, std::nullopt, f->count("--skip-check") > 0);
  em::NewForwarder = saved;
  if (f->count("--line")) {
    out << cmd::managedIngestStatusLine(s) << "\n";
  } else {
    out << em::ManagedIngestStatusJSON(s) << "\n";
  }
  return {};
}

}  // namespace wispen::devkit
