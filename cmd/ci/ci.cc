#include "cmd/ci/ci.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "cmd/ci/ci_json.h"
#include "cmd/root.h"
#include "cmd/share/share.h"
#include "internal/ci/harness.h"
#include "internal/ci/process.h"
#include "lib/context/context.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

// The OTLP target words of the runtimes a CI job can configure (those with a
// CI row), in list order.
std::vector<std::string_view> CIHarnessWords() {
  std::vector<std::string_view> out;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.ci_otlp) out.push_back(d.otlp_target);
  });
  return out;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kValidationFailed = "Wispen CI telemetry validation failed";

// One set of flag values shared by the four commands.
struct ciFlags {
  std::string log_path;
  std::string harness = std::string(ci::DefaultHarness());
  bool json = false;
  int64_t min_events = 1;
  std::string base_dir;
  std::string collector;
  int64_t grpc_port = 4317;
  int64_t http_port = 4318;
  bool include_codex_spans = false;
  std::string work_dir;
  std::string content_retention;
  bool keep_artifacts = true;
  std::string forward;
  std::string forward_endpoint;
  std::vector<std::string> uploads;
  bool require_telemetry = true;
  std::string state_path;
  std::string github_env;
};

enum Cmd : unsigned { kExec = 1, kStart = 2, kFinish = 4, kValidate = 8 };

// Registers the flags a command takes, each mirrored into `f`.
void AddFlags(cli::Command& c, const std::shared_ptr<ciFlags>& f, unsigned which) {
  auto& fs = c.Flags();
  auto str = [&](const char* name, std::string ciFlags::*m, std::string usage, bool hidden) {
    auto& flag = fs.String(name, 0, (*f).*m, std::move(usage));
    flag.hidden = hidden;
    flag.on_set = [f, m](const cli::Flag& fl) { (*f).*m = fl.String(); };
  };
  auto integer = [&](const char* name, int64_t ciFlags::*m, std::string usage, bool hidden) {
    auto& flag = fs.Int(name, 0, (*f).*m, std::move(usage));
    flag.hidden = hidden;
    flag.on_set = [f, m](const cli::Flag& fl) { (*f).*m = fl.Int(); };
  };
  auto boolean = [&](const char* name, bool ciFlags::*m, std::string usage, bool hidden) {
    auto& flag = fs.Bool(name, 0, (*f).*m, std::move(usage));
    flag.hidden = hidden;
    flag.on_set = [f, m](const cli::Flag& fl) { (*f).*m = fl.Bool(); };
  };
  const unsigned all = kExec | kStart | kFinish | kValidate;
  auto in = [which](unsigned set) { return (which & set) != 0; };
  if (in(all)) {
    str("log-path", &ciFlags::log_path, "CI runtime JSONL log path", false);
    str("harness", &ciFlags::harness,
        "CI harness to configure (" + fmt::format("{}", fmt::join(CIHarnessWords(), ", ")) +
            ", or comma-separated)", false);
    boolean("json", &ciFlags::json, "Print result as JSON", false);
    integer("min-events", &ciFlags::min_events, "Minimum matching events required during validation",
            false);
  }
  if (in(kExec | kStart)) {
    str("base-dir", &ciFlags::base_dir,
        "CI session base directory (defaults to $RUNNER_TEMP/wispen or a temp directory)", true);
    str("collector", &ciFlags::collector, "Path to a wispen-otelcol binary", true);
    integer("otlp-grpc-port", &ciFlags::grpc_port, "Local OTLP gRPC port", true);
    integer("otlp-http-port", &ciFlags::http_port, "Local OTLP HTTP port", true);
    boolean("include-codex-spans", &ciFlags::include_codex_spans,
            "Include high-volume Codex spans for troubleshooting", true);
  }
  if (in(kExec)) {
    str("work-dir", &ciFlags::work_dir, "Working directory for the child command", true);
    str("content-retention", &ciFlags::content_retention,
        "Deprecated no-op; Wispen always captures full content subject to redaction and size "
        "limits",
        true);
    boolean("keep-artifacts", &ciFlags::keep_artifacts,
            "Keep CI runtime log and collector config after exit", false);
  }
  if (in(kExec | kStart | kFinish)) {
    str("forward", &ciFlags::forward,
        "Optionally forward events to a customer-managed SIEM: splunk or falcon (token read from "
        "the environment)",
        false);
    str("forward-endpoint", &ciFlags::forward_endpoint,
        "SIEM HEC endpoint URL for --forward (token comes from WISPEN_CI_*_HEC_TOKEN)", false);
  }
  if (in(kExec | kFinish)) {
    auto& up = fs.StringArray("upload", 0, {},
                              "Upload final CI runtime JSONL after validation: s3 or gcs "
                              "(repeatable)");
    up.on_set = [f](const cli::Flag& fl) { f->uploads = fl.StringSlice(); };
    boolean("require-telemetry", &ciFlags::require_telemetry,
            "Fail the command when telemetry validation fails; set false to warn only", false);
  }
  if (in(kStart | kFinish)) {
    str("state-path", &ciFlags::state_path, "CI session state path", true);
  }
  if (in(kStart)) {
    str("github-env", &ciFlags::github_env, "Path to GITHUB_ENV for exporting telemetry variables",
        true);
  }
}

// Runs `body` under a context cancelled on SIGINT and SIGTERM; the handlers
// are removed when it returns.
template <class F>
Status WithSignalContext(F&& body) {
  auto [ctx, stop] = shareSignalContext(context::Context::Background());
  struct Guard {
    shareSignalStop& s;
    ~Guard() {
      if (s) s();
    }
  } guard{stop};
  return body(ctx);
}

template <class T>
void PrintJSON(cli::Writer& out, const T& value) {
  out.Write(json::Marshal(value));
  out.Write("\n");
}

ci::ProvisionOptions ProvisionFrom(const ciFlags& f) {
  ci::ProvisionOptions o;
  o.BaseDir = f.base_dir;
  o.LogPath = f.log_path;
  o.WorkDir = f.work_dir;
  o.Collector = f.collector;
  o.GRPCPort = f.grpc_port;
  o.HTTPPort = f.http_port;
  o.Harness = f.harness;
  o.KeepArtifacts = f.keep_artifacts;
  o.IncludeCodexSpans = f.include_codex_spans;
  o.Forward = f.forward;
  o.ForwardEndpoint = f.forward_endpoint;
  o.Uploads = f.uploads;
  return o;
}

struct Finished {
  ci::ValidationResult validation;
  std::vector<ci::UploadResult> uploads;
  std::string artifact_message;
  Status status;
};

// Validates the session's log from its start on, uploads it when the
// validation passed (or failures only warn) and reports the outcome.
Finished FinishSession(cli::Command& c, ci::Session& s, const ciFlags& f) {
  Finished r;
  r.validation = ci::Validate(s.LogPath, f.min_events, s.Harness, ci::StartedAtTime(&s));
  r.artifact_message = fmt::format("Wispen CI artifacts: log={} config={}", s.LogPath, s.ConfigPath);
  const bool failed = r.validation.Status == "fail";
  if ((!failed || !f.require_telemetry) && !s.Uploads.empty()) {
    auto ctx = context::Context::WithTimeout(context::Context::Background(), 120s);
    auto [results, st] = ci::UploadArtifacts(s, ctx);
    r.uploads = std::move(results);
    if (!st) {
      c.ErrOrStderr().Print("Wispen CI upload failed: {}\n", st.error());
      r.status = errors::Wrap(st.error(), "Wispen CI upload failed");
      return r;
    }
    std::string targets;
    for (const auto& u : r.uploads) {
      if (u.Target.empty()) continue;
      targets += (targets.empty() ? "" : ",") + u.Target;
    }
    if (!r.uploads.empty()) r.artifact_message += " uploads=" + targets;
  }
  if (failed) {
    if (f.require_telemetry) {
      c.ErrOrStderr().Print("{}\n", kValidationFailed);
      r.status = Error(std::string(kValidationFailed));
    } else {
      c.ErrOrStderr().Print(
          "Warning: {} (continuing because --require-telemetry=false)\n", kValidationFailed);
    }
  }
  return r;
}

// Ends the process with the wrapped program's status once everything is
// printed. When the exit routine is replaced (tests) it returns, and so does
// this, with an exit-status error the root does not print.
Status ExitWith(cli::Command& c, int code) {
  exitProcess(code);
  c.silence_errors = true;
  c.Root().silence_errors = true;
  return errors::ExitStatus(code);
}

Status RunExec(cli::Command& c, const ciFlags& f, const std::vector<std::string>& args) {
  if (!f.content_retention.empty() || c.Flags().Lookup("content-retention")->changed) {
    c.ErrOrStderr().Print(
        "Flag --content-retention has been deprecated, Wispen now always captures full content; "
        "this flag is ignored\n");
  }
  return WithSignalContext([&](const context::Context& ctx) -> Status {
    auto provisioned = ci::Provision(ProvisionFrom(f));
    if (!provisioned) return provisioned.error();
    ci::Session& s = *provisioned;
    cli::Writer& out = c.OutOrStdout();
    cli::Writer& err = c.ErrOrStderr();
    if (auto st = ci::Start(&s, ctx, &out, &err); !st) return st.error();
    auto code = ci::RunChild(&s, ctx, args, &out, &err);
    auto stop_ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
    if (auto st = ci::Stop(&s, stop_ctx); !st) {
      err.Print("Warning: collector stop: {}\n", st.error());
    }
    if (!code) return code.error();
    Finished fin = FinishSession(c, s, f);
    ciExecResult result{s, *code, fin.validation, fin.uploads, fin.artifact_message};
    if (!fin.status) {
      if (f.json) PrintJSON(out, result);
      if (*code != 0) return ExitWith(c, *code);
      return fin.status;
    }
    const bool failed = fin.validation.Status == "fail";
    if (!f.keep_artifacts && !failed && *code == 0 && f.base_dir.empty() && f.log_path.empty()) {
      std::error_code ec;
      fs::remove_all(s.BaseDir, ec);
      if (ec) {
        err.Print("Warning: artifact cleanup: remove {}: {}\n", s.BaseDir, ec.message());
      } else {
        result.ArtifactMessage = "Wispen CI artifacts cleaned";
      }
    }
    if (f.json) {
      PrintJSON(out, result);
    } else {
      printCIValidation(out, result.Validation);
      out.Print("{}\n", result.ArtifactMessage);
    }
    if (*code != 0) return ExitWith(c, *code);
    return {};
  });
}

Status RunStart(cli::Command& c, ciFlags f) {
  if (!c.Flags().Lookup("harness")->changed) f.harness = ci::DefaultHarnessList();
  return WithSignalContext([&](const context::Context& ctx) -> Status {
    ci::ProvisionOptions o = ProvisionFrom(f);
    o.WorkDir.clear();
    o.Uploads.clear();
    auto provisioned = ci::Provision(o);
    if (!provisioned) return provisioned.error();
    ci::Session& s = *provisioned;
    cli::Writer& out = c.OutOrStdout();
    cli::Writer& err = c.ErrOrStderr();
    auto started = ci::StartDetached(&s, ctx, f.state_path, &out, &err);
    if (!started) return started.error();
    if (auto st = writeGitHubEnv(f.github_env, started->Exports); !st) {
      auto stop_ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
      (void)ci::StopDetached(&s, stop_ctx);
      if (!started->StatePath.empty()) {
        std::error_code ec;
        fs::remove(started->StatePath, ec);
      }
      return st.error();
    }
    if (f.json) {
      PrintJSON(out, ciStartJSON{started->session, started->Exports, started->StatePath,
                                 started->ArtifactMessage});
      return {};
    }
    out.Print("{}\n", started->ArtifactMessage);
    for (const auto& [k, v] : started->Exports) {
      if (k.rfind("WISPEN_CI_", 0) == 0 || ci::IsConfigDirVariable(k)) out.Print("{}={}\n", k, v);
    }
    return {};
  });
}

Status RunFinish(cli::Command& c, const ciFlags& f) {
  auto loaded = ci::LoadState(f.state_path);
  if (!loaded) return loaded.error();
  ci::Session& s = *loaded;
  s.Forward = f.forward;
  s.ForwardEndpoint = f.forward_endpoint;
  if (!f.uploads.empty()) {
    auto dests = ci::ResolveUploadDestinationsForSession(f.uploads, &s);
    if (!dests) return dests.error();
    s.Uploads = std::move(*dests);
  }
  auto stop_ctx = context::Context::WithTimeout(context::Context::Background(), 5s);
  if (auto st = ci::StopDetached(&s, stop_ctx); !st) {
    c.ErrOrStderr().Print("Warning: collector stop: {}\n", st.error());
  }
  Finished fin = FinishSession(c, s, f);
  cli::Writer& out = c.OutOrStdout();
  if (f.json) {
    PrintJSON(out, ciFinishResult{s, fin.validation, fin.uploads, fin.artifact_message});
  } else {
    printCIValidation(out, fin.validation);
    out.Print("{}\n", fin.artifact_message);
  }
  return fin.status;
}

Status RunValidate(cli::Command& c, const ciFlags& f) {
  std::string log = f.log_path.empty() ? ci::DefaultLogPath() : f.log_path;
  auto result = ci::Validate(log, f.min_events, f.harness, {});
  cli::Writer& out = c.OutOrStdout();
  if (f.json) {
    PrintJSON(out, result);
  } else {
    printCIValidation(out, result);
  }
  if (result.Status == "fail") return Error(std::string(kValidationFailed));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewCICommand() {
  auto group = std::make_unique<cli::Command>("ci", "Run ephemeral AI runtime telemetry collection in CI");
  group->long_help =
      "Run Wispen telemetry collection for a single CI job without installing a\n"
      "persistent endpoint service or modifying user harness configuration.";
  auto flags = std::make_shared<ciFlags>();

  auto exec = std::make_unique<cli::Command>(
      "exec [--harness " + std::string(CIHarnessWords().front()) + "] -- <command> [args...]",
                                             "Run a command with Claude Code telemetry captured for CI");
  exec->silence_usage = true;
  AddFlags(*exec, flags, kExec);
  exec->run = [flags](cli::Command& c, const std::vector<std::string>& args) {
    return RunExec(c, *flags, args);
  };

  auto start = std::make_unique<cli::Command>("start", "Start a detached Wispen CI telemetry session");
  start->silence_usage = true;
  AddFlags(*start, flags, kStart);
  start->run = [flags](cli::Command& c, const std::vector<std::string>&) {
    return RunStart(c, *flags);
  };

  auto finish = std::make_unique<cli::Command>(
      "finish", "Stop and validate a detached Wispen CI telemetry session");
  finish->silence_usage = true;
  AddFlags(*finish, flags, kFinish);
  finish->run = [flags](cli::Command& c, const std::vector<std::string>&) {
    return RunFinish(c, *flags);
  };

  auto validate = std::make_unique<cli::Command>("validate", "Validate CI runtime telemetry artifacts");
  validate->silence_usage = true;
  AddFlags(*validate, flags, kValidate);
  validate->run = [flags](cli::Command& c, const std::vector<std::string>&) {
    return RunValidate(c, *flags);
  };

  group->AddCommand(std::move(exec));
  group->AddCommand(std::move(start));
  group->AddCommand(std::move(finish));
  group->AddCommand(std::move(validate));
  return group;
}

}  // namespace wispen::cmd
