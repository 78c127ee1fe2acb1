#include "cmd/lenses/lenses.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <istream>

#include "cmd/cmd_detail.h"
#include "cmd/commands.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/dashboard/dashboard.h"
#include "cmd/endpoint/install/confirm.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/lenses/lenses_detail.h"
#include "cmd/version.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/lensstore/lensstore.h"
#include "internal/telemetry/telemetry.h"
#include "lib/http/listener.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace lensescmd {

using detail::flagBool;

// A generous read cap for lint: an oversized lens still gets its size finding.
constexpr uint64_t kLintReadCap = 256ull << 20;

// User mode when --user is set and --system is not: --system wins.
bool lensUserMode(const cli::Command& c) { return flagBool(c, "user") && !flagBool(c, "system"); }

void addModeFlags(cli::Command& c) {
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths");
}

Status readLensFile(const std::filesystem::path& path, std::string& bytes) {
  auto read = sys::ReadRegularFile(path, kLintReadCap);
  if (!read) return read.error();
  bytes = std::move(*read);
  return {};
}

}  // namespace lensescmd

namespace {

namespace db = endpoint::dashboard;
namespace srv = endpoint::dashboard::server;
namespace fs = std::filesystem;
using morvellanobserve::LensManifestV1;

using detail::flagBool;

using detail::flagString;

bool inCI() {
  return telemetry::IsCIEnvironment([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

json::Value manifestValue(const LensManifestV1& m) {
  auto v = json::Parse(json::Marshal(m));
  return v ? *v : json::Value::Object();
}

// ---- list, add, remove, show ----

Status runList(cli::Command& c, const std::vector<std::string>&) {
  auto builtin = db::BuiltinLenses();
  if (!builtin) return builtin.error();
  const fs::path dir = lensstore::Dir(lensescmd::lensUserMode(c));
  auto listing = lensstore::List(dir);
  if (!listing) return listing.error();
  struct Entry {
    std::string id, title, description;
    int64_t version = 0;
    std::string source, path;
  };
  std::vector<Entry> entries;
  for (const auto& l : *builtin) entries.push_back({l.id, l.title, l.description, l.version, "builtin", ""});
  for (const auto& l : listing->lenses) {
    entries.push_back({l.Manifest.id, l.Manifest.title, l.Manifest.description, l.Manifest.version, "store",
                       l.Path.string()});
  }
  cli::Writer& err = c.ErrOrStderr();
  for (const auto& p : listing->problems) {
    err.Write(fmt::format("warning: {} is not a valid lens and is ignored: {}\n", p.Path.string(), p.Err.Message()));
  }
  cli::Writer& out = c.OutOrStdout();
  if (flagBool(c, "json")) {
    json::Value list = json::Value::Array();
    for (const auto& e : entries) {
      json::Value row = json::Value::Object();
      row.Set("id", json::Value::String(e.id));
      row.Set("title", json::Value::String(e.title));
      if (!e.description.empty()) row.Set("description", json::Value::String(e.description));
      row.Set("version", json::Value::Int(e.version));
      row.Set("source", json::Value::String(e.source));
      if (!e.path.empty()) row.Set("path", json::Value::String(e.path));
      list.Append(std::move(row));
    }
    json::Value doc = json::Value::Object();
    doc.Set("lenses", std::move(list));
    doc.Set("store", json::Value::String(dir.string()));
    return writeIndentedJSON(out, doc);
  }
  for (const auto& e : entries) {
    out.Write(fmt::format("{:<24} v{:<4} {:<8} {}\n", e.id, e.version, e.source, e.title));
  }
  out.Write(fmt::format("\n{} lens(es). Store: {}\n", entries.size(), dir.string()));
  return {};
}

Status runAdd(cli::Command& c, const std::vector<std::string>& args) {
  auto ids = db::BuiltinLensIDs();
  if (!ids) return ids.error();
  const fs::path dir = lensstore::Dir(lensescmd::lensUserMode(c));
  const std::string typed = args[0];
  lensstore::Confirm confirm;
  if (!flagBool(c, "yes")) {
    confirm = [&c, typed](const LensManifestV1& m) { return confirmLensInstall(c.ErrOrStderr(), typed, m); };
  }
  auto installed = lensstore::Install(dir, typed, *ids, flagBool(c, "force"), confirm);
  if (!installed) return installed.error();
  const LensManifestV1& m = installed->lens.Manifest;
  const std::string path = installed->lens.Path.string();
  std::string line;
  if (installed->replaced < 0) {
    line = fmt::format("replaced an invalid file with {} v{} ({})\n", m.id, m.version, path);
  } else if (installed->replaced == 0) {
    line = fmt::format("installed {} v{} ({})\n", m.id, m.version, path);
  } else {
    line = fmt::format("updated {} v{} -> v{} ({})\n", m.id, installed->replaced, m.version, path);
  }
  c.OutOrStdout().Write(line);
  return {};
}

Status runRemove(cli::Command& c, const std::vector<std::string>& args) {
  auto removed = lensstore::Remove(lensstore::Dir(lensescmd::lensUserMode(c)), args[0]);
  if (!removed) return removed.error();
  c.OutOrStdout().Write(fmt::format("removed {} ({})\n", args[0], removed->string()));
  return {};
}

Status runLensShow(cli::Command& c, const std::vector<std::string>& args) {
  const std::string& id = args[0];
  LensManifestV1 builtin;
  json::Value doc = json::Value::Object();
  if (db::BuiltinLensManifest(id, &builtin)) {
    doc.Set("manifest", manifestValue(builtin));
    doc.Set("source", json::Value::String("builtin"));
    return writeIndentedJSON(c.OutOrStdout(), doc);
  }
  const fs::path dir = lensstore::Dir(lensescmd::lensUserMode(c));
  auto read = lensstore::Read(dir, id);
  if (!read) return errors::Wrap(read.error(), "no lens {:?}", id);
  auto path = lensstore::PathFor(dir, id);
  if (!path) return errors::Wrap(path.error(), "no lens {:?}", id);
  doc.Set("manifest", manifestValue(read->manifest));
  doc.Set("path", json::Value::String(path->string()));
  doc.Set("source", json::Value::String("store"));
  return writeIndentedJSON(c.OutOrStdout(), doc);
}

// ---- spec, lint, data, preview ----

Status runSpec(cli::Command& c, const std::vector<std::string>&) {
  if (flagBool(c, "example")) {
    for (const auto& f : db::EmbeddedLensFiles()) {
      if (f.name == "lenses/activity.lens.html") {
        c.OutOrStdout().Write(f.bytes);
        return {};
      }
    }
    return errors::New("the built-in activity lens is missing from this build");
  }
  c.OutOrStdout().Write(LensSpecText());
  return {};
}

Status runLint(cli::Command& c, const std::vector<std::string>& args) {
  cli::Writer& out = c.OutOrStdout();
  const bool as_json = flagBool(c, "json");
  int64_t errs = 0, warns = 0;
  json::Value files = json::Value::Array();
  for (const std::string& path : args) {
    std::string bytes;
    if (Status st = lensescmd::readLensFile(path, bytes); !st) return st;
    std::vector<lensstore::LintFinding> findings = lensstore::Lint(bytes);
    for (const auto& f : findings) {
      if (f.Severity == "error") {
        ++errs;
      } else {
        ++warns;
      }
      if (as_json) continue;
      if (f.Line <= 0) {
        out.Write(fmt::format("{}: {}: {}\n", path, f.Severity, f.Message));
      } else {
        out.Write(fmt::format("{}:{}: {}: {}\n", path, f.Line, f.Severity, f.Message));
      }
    }
    if (as_json) {
      auto list = json::Parse(lensstore::EncodeLintFindings(findings));
      json::Value row = json::Value::Object();
      row.Set("path", json::Value::String(path));
      row.Set("findings", list && list->is_array() ? *list : json::Value::Array());
      files.Append(std::move(row));
    }
  }
  if (as_json) {
    json::Value doc = json::Value::Object();
    doc.Set("errors", json::Value::Int(errs));
    doc.Set("files", std::move(files));
    doc.Set("warnings", json::Value::Int(warns));
    if (Status st = writeIndentedJSON(out, doc); !st) return st;
  } else {
    out.Write(fmt::format("{} error(s), {} warning(s) in {} file(s).\n", errs, warns, args.size()));
  }
  if (errs > 0) return errors::New(fmt::format("{} lint error(s)", errs));
  if (flagBool(c, "strict") && warns > 0) return errors::New(fmt::format("{} lint warning(s) with --strict", warns));
  return {};
}

}  // namespace

extern "C" const char wispen_lens_spec_start[];
extern "C" const char wispen_lens_spec_end[];

std::string_view LensSpecText() {
  return std::string_view(wispen_lens_spec_start, static_cast<size_t>(wispen_lens_spec_end - wispen_lens_spec_start));
}

bool defaultLensStdinIsTerminal() { return sys::IsTerminal(STDIN_FILENO); }
std::istream& defaultLensConfirmInput() { return cli::StandardInput(); }

Status confirmLensInstall(cli::Writer& err, std::string_view path, const LensManifestV1& manifest) {
  if (!lensStdinIsTerminal() || inCI()) return errors::New(std::string(kLensNeedsYes));
  err.Write(
      "A lens sees the full content of every trace it is shown: prompts, responses, command\n"
      "output and diffs. The dashboard's sandbox keeps it away from Wispen and the dashboard and blocks\n"
      "ordinary network requests, but it cannot stop every way a browser can send data out (WebRTC,\n"
      "resource hints). Install only lenses whose code you trust.\n");
  err.Write(fmt::format("Install {} ({} v{}) from {}? [y/N] ", manifest.title, manifest.id, manifest.version, path));
  if (!confirmNo(lensConfirmInput())) return errors::New("not installed");
  return {};
}

std::unique_ptr<cli::Command> NewLensesCommand() {
  auto group = std::make_unique<cli::Command>("lenses", "Manage lenses: single-file views of a trace in the local dashboard");
  group->long_help =
      "Manage the local lens store (~/.wispen/endpoint/lenses).\n"
      "\n"
      "A lens is one HTML file that renders one trace. The dashboard (`wispen endpoint dashboard`)\n"
      "shows lenses as tabs on a session's page. Each runs in a sandboxed frame with no access to\n"
      "Wispen or the dashboard and no ordinary network APIs, and gets the trace through\n"
      "window.wispen.getTrace(). A lens is code trusted with the traces it is shown.\n"
      "\n"
      "Built-in lenses ship with Wispen; the store holds the ones you add. The file format is\n"
      "printed by `wispen lenses spec`.";

  auto list = std::make_unique<cli::Command>("list", "List built-in and installed lenses");
  list->args = cli::ArbitraryArgs();
  list->silence_usage = true;
  lensescmd::addModeFlags(*list);
  list->Flags().Bool("json", 0, false, "Print JSON");
  list->run = runList;
  group->AddCommand(std::move(list));

  auto add = std::make_unique<cli::Command>("add <file>", "Install a lens file into the store");
  add->long_help =
      "Check a lens file against the lens format and copy it into the store under its manifest id.\n"
      "\n"
      "A lens sees the full content of every trace it is shown and is trusted code: the sandbox\n"
      "keeps it away from Wispen and the dashboard but cannot stop every way a browser can send\n"
      "data out. add asks for confirmation on a terminal and needs --yes without one.\n"
      "\n"
      "Replacing an installed lens needs a higher manifest version, or --force. A built-in lens's\n"
      "id cannot be used. The dashboard picks the lens up on its next page load.";
  add->args = cli::ExactArgs(1);
  add->silence_usage = true;
  lensescmd::addModeFlags(*add);
  add->Flags().Bool("force", 0, false, "Replace an installed lens even when the new version is not higher");
  add->Flags().Bool("yes", 0, false, "Install without asking; you trust this lens with the traces it is shown");
  add->run = runAdd;
  group->AddCommand(std::move(add));

  auto remove = std::make_unique<cli::Command>("remove <id>", "Remove an installed lens by id");
  remove->args = cli::ExactArgs(1);
  remove->silence_usage = true;
  lensescmd::addModeFlags(*remove);
  remove->run = runRemove;
  group->AddCommand(std::move(remove));

  auto show = std::make_unique<cli::Command>("show <id>", "Print a lens's manifest and where it comes from");
  show->args = cli::ExactArgs(1);
  show->silence_usage = true;
  lensescmd::addModeFlags(*show);
  show->run = runLensShow;
  group->AddCommand(std::move(show));

  auto spec = std::make_unique<cli::Command>(
      "spec", "Print the lens specification (or, with --example, a complete example lens)");
  spec->long_help =
      "Print the lens format: the file format, the data window.wispen.getTrace() returns, the\n"
      "sandbox rules and the style tokens. Wispen carries it, so it works offline.\n"
      "\n"
      "With --example, print a complete lens to start from (the built-in activity lens).";
  spec->args = cli::NoArgs();
  spec->silence_usage = true;
  spec->Flags().Bool("example", 0, false, "Print a complete example lens instead of the spec");
  spec->run = runSpec;
  group->AddCommand(std::move(spec));

  auto lint = std::make_unique<cli::Command>("lint <file>...", "Check lens files against the spec");
  lint->long_help =
      "Check lens files against the lens format (`wispen lenses spec`).\n"
      "\n"
      "Errors (an oversized file, a missing or invalid manifest) stop a lens from running.\n"
      "Warnings flag code the sandbox will block or the format forbids: HTML parsing of trace\n"
      "content, network requests, resources loaded by URL, browser storage, navigation,\n"
      "viewport-height layouts and a lens that never calls getTrace().\n"
      "\n"
      "Exits non-zero on errors, or on warnings with --strict.";
  lint->args = cli::MinimumNArgs(1);
  lint->silence_usage = true;
  lint->Flags().Bool("strict", 0, false, "Fail on warnings too");
  lint->Flags().Bool("json", 0, false, "Print JSON");
  lint->run = runLint;
  group->AddCommand(std::move(lint));

  lensescmd::addLensDataCommands(*group);
  return group;
}

}  // namespace wispen::cmd
