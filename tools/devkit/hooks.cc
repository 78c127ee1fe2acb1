// devkit subcommands of the hook installers: `hooks (install|uninstall|status)
// --harness NAME [--level LEVEL] [--log-path PATH] [--system]`,
// `hooks cursor-cloud --binary-path PATH [--log-path PATH] [--safe-hooks]` and
// `hookcmd [--platform P] [--word W] -- LINE`.
#include <fmt/core.h>

#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"
#include "runtimes/amp/install/amp.h"
#include "runtimes/omp/install/omp.h"
#include "runtimes/pi/install/pi.h"
#include "runtimes/prime/install/prime.h"
#include "runtimes/senpi/install/senpi.h"
#include "runtimes/dsh/install/dsh.h"
#include "runtimes/muse/install/muse.h"
#include "runtimes/goose/install/goose.h"
#include "runtimes/kiro/install/kiro.h"
#include "runtimes/grok/install/grok.h"
#include "runtimes/vscode/install/vscode.h"
#include "runtimes/openhands/install/openhands.h"
#include "runtimes/antigravity/install/antigravity.h"
#include "runtimes/devin/install/devin.h"
#include "runtimes/crush/install/crush.h"
#include "runtimes/hermes/install/hermes.h"
#include "runtimes/cursor/install/cursor.h"
#include "runtimes/codex/install/codex.h"
#include "runtimes/auggie/install/auggie.h"
#include "runtimes/cortex/install/cortex.h"
#include "runtimes/factory/install/factory.h"
#include "runtimes/junie/install/junie.h"
#include "runtimes/qwen/install/qwen.h"
#include "runtimes/openclaw/install/openclaw.h"
#include "runtimes/cline/install/cline.h"
#include "runtimes/kilo/install/kilo.h"
#include "runtimes/opencode/install/opencode.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/claude/install/claude.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "runtimes/kimi/install/kimi.h"
#include "runtimes/vibe/install/vibe.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunHooksEmit(std::span<const std::string>, std::istream&, std::ostream&);  // hookemit.cc
Status RunHooksDiff(std::span<const std::string>, std::istream&, std::ostream&);  // hookemit.cc
Status RunHookTargetsCmd(std::span<const std::string>, std::istream&, std::ostream&);   // endpoint.cc
Status RunHookStatusesCmd(std::span<const std::string>, std::istream&, std::ostream&);  // endpoint.cc

namespace {

namespace hk = wispen::endpoint::hooks;
namespace hookcmd = wispen::morvellanobserve::hookcmd;

// One runtime's three operations, each giving its status record as JSON.
struct HookTarget {
  runtimes::catalog::Runtime runtime;
  Result<std::string> (*install)(const hk::Level&, const std::string&, bool);
  Result<std::string> (*uninstall)(const hk::Level&, const std::string&, bool);
  std::string (*status)(const hk::Level&, const std::string&, bool);
};

// The hook-file runtimes share one status record; each names its file under
// its own key.
template <auto Fn, const std::string_view& Key>
Result<std::string> FileOp(const hk::Level& l, const std::string& p, bool u) {
  auto s = Fn(l, p, u);
  if (!s) return s.error();
  return hk::EncodeHookFileStatus(*s, Key);
}
// The plug-in runtimes share the plug-in status record.
template <auto Fn>
Result<std::string> PluginOp(const hk::Level& l, const std::string& p, bool u) {
  auto s = Fn(l, p, u);
  if (!s) return s.error();
  return hk::EncodePluginStatus(*s);
}
template <auto Fn>
std::string PluginStatusOf(const hk::Level& l, const std::string& p, bool u) {
  return hk::EncodePluginStatus(Fn(l, p, u));
}

template <auto Fn, const std::string_view& Key>
std::string FileStatus(const hk::Level& l, const std::string& p, bool u) {
  return hk::EncodeHookFileStatus(Fn(l, p, u), Key);
}

// Runtimes with a status record of their own and its encoder.
template <auto Fn, auto Encode>
Result<std::string> EncodedOp(const hk::Level& l, const std::string& p, bool u) {
  auto s = Fn(l, p, u);
  if (!s) return s.error();
  return Encode(*s);
}
template <auto Fn, auto Encode>
std::string EncodedStatus(const hk::Level& l, const std::string& p, bool u) {
  return Encode(Fn(l, p, u));
}

using R = runtimes::catalog::Runtime;

// One row per runtime with a hook target; the target word is its descriptor's.
const HookTarget kTargets[] = {
    {R::kClaudeCode,
     [](const hk::Level& l, const std::string& p, bool u) -> Result<std::string> {
       auto s = hk::InstallClaude(l, p, u);
       if (!s) return s.error();
       return hk::EncodeClaudeStatus(*s);
     },
     [](const hk::Level& l, const std::string& p, bool u) -> Result<std::string> {
       auto s = hk::UninstallClaude(l, p, u);
       if (!s) return s.error();
       return hk::EncodeClaudeStatus(*s);
     },
     [](const hk::Level& l, const std::string& p, bool u) {
       return hk::EncodeClaudeStatus(hk::ClaudeHookStatus(l, p, u));
     }},
    {R::kCursor, FileOp<hk::InstallCursor, hk::kCursorPathKey>,
     FileOp<hk::UninstallCursor, hk::kCursorPathKey>,
     FileStatus<hk::CursorHookStatus, hk::kCursorPathKey>},
    {R::kDevinCli, FileOp<hk::InstallDevin, hk::kDevinPathKey>,
     FileOp<hk::UninstallDevin, hk::kDevinPathKey>,
     FileStatus<hk::DevinHookStatus, hk::kDevinPathKey>},
    {R::kDevinDesktop, FileOp<hk::InstallDevinDesktop, hk::kDevinPathKey>,
     FileOp<hk::UninstallDevinDesktop, hk::kDevinPathKey>,
     FileStatus<hk::DevinDesktopHookStatus, hk::kDevinPathKey>},
    {R::kVSCode, FileOp<hk::InstallVSCode, hk::kVSCodePathKey>,
     FileOp<hk::UninstallVSCode, hk::kVSCodePathKey>,
     FileStatus<hk::VSCodeHookStatus, hk::kVSCodePathKey>},
    {R::kGrokBuild, FileOp<hk::InstallGrok, hk::kGrokPathKey>, FileOp<hk::UninstallGrok, hk::kGrokPathKey>,
     FileStatus<hk::GrokHookStatus, hk::kGrokPathKey>},
    {R::kKiro, FileOp<hk::InstallKiro, hk::kKiroPathKey>, FileOp<hk::UninstallKiro, hk::kKiroPathKey>,
     FileStatus<hk::KiroHookStatus, hk::kKiroPathKey>},
    {R::kAntigravity, FileOp<hk::InstallAntigravity, hk::kAntigravityPathKey>,
     FileOp<hk::UninstallAntigravity, hk::kAntigravityPathKey>,
     FileStatus<hk::AntigravityHookStatus, hk::kAntigravityPathKey>},
    {R::kOpenHands, FileOp<hk::InstallOpenHands, hk::kOpenHandsPathKey>,
     FileOp<hk::UninstallOpenHands, hk::kOpenHandsPathKey>,
     FileStatus<hk::OpenHandsHookStatus, hk::kOpenHandsPathKey>},
    {R::kCodexCli, FileOp<hk::InstallCodex, hk::kCodexPathKey>,
     FileOp<hk::UninstallCodex, hk::kCodexPathKey>,
     FileStatus<hk::CodexHookStatus, hk::kCodexPathKey>},
    {R::kAuggie, FileOp<hk::InstallAuggie, hk::kAuggiePathKey>,
     FileOp<hk::UninstallAuggie, hk::kAuggiePathKey>,
     FileStatus<hk::AuggieHookStatus, hk::kAuggiePathKey>},
    {R::kCortexCode, FileOp<hk::InstallCortex, hk::kCortexPathKey>,
     FileOp<hk::UninstallCortex, hk::kCortexPathKey>,
     FileStatus<hk::CortexHookStatus, hk::kCortexPathKey>},
    {R::kFactory, FileOp<hk::InstallFactory, hk::kFactoryPathKey>,
     FileOp<hk::UninstallFactory, hk::kFactoryPathKey>,
     FileStatus<hk::FactoryHookStatus, hk::kFactoryPathKey>},
    {R::kJunie, FileOp<hk::InstallJunie, hk::kJuniePathKey>,
     FileOp<hk::UninstallJunie, hk::kJuniePathKey>,
     FileStatus<hk::JunieHookStatus, hk::kJuniePathKey>},
    {R::kQwenCode, FileOp<hk::InstallQwen, hk::kQwenPathKey>, FileOp<hk::UninstallQwen, hk::kQwenPathKey>,
     FileStatus<hk::QwenHookStatus, hk::kQwenPathKey>},
    {R::kAmp, FileOp<hk::InstallAmp, hk::kAmpPathKey>, FileOp<hk::UninstallAmp, hk::kAmpPathKey>,
     FileStatus<hk::AmpHookStatus, hk::kAmpPathKey>},
    {R::kSenpi, FileOp<hk::InstallOmo, hk::kOmoPathKey>, FileOp<hk::UninstallOmo, hk::kOmoPathKey>,
     FileStatus<hk::OmoHookStatus, hk::kOmoPathKey>},
    {R::kOhMyPi, FileOp<hk::InstallOmp, hk::kOmpPathKey>, FileOp<hk::UninstallOmp, hk::kOmpPathKey>,
     FileStatus<hk::OmpHookStatus, hk::kOmpPathKey>},
    {R::kPi, FileOp<hk::InstallPi, hk::kPiPathKey>, FileOp<hk::UninstallPi, hk::kPiPathKey>,
     FileStatus<hk::PiHookStatus, hk::kPiPathKey>},
    {R::kPrimeAgent, FileOp<hk::InstallPrime, hk::kPrimePathKey>,
     FileOp<hk::UninstallPrime, hk::kPrimePathKey>,
     FileStatus<hk::PrimeHookStatus, hk::kPrimePathKey>},
    {R::kCline, PluginOp<hk::InstallCline>, PluginOp<hk::UninstallCline>,
     PluginStatusOf<hk::ClineHookStatus>},
    {R::kKiloCode, PluginOp<hk::InstallKilo>, PluginOp<hk::UninstallKilo>,
     PluginStatusOf<hk::KiloHookStatus>},
    {R::kOpenCode, PluginOp<hk::InstallOpenCode>, PluginOp<hk::UninstallOpenCode>,
     PluginStatusOf<hk::OpenCodeHookStatus>},
    {R::kOpenClaw, PluginOp<hk::InstallOpenClaw>, PluginOp<hk::UninstallOpenClaw>,
     PluginStatusOf<hk::OpenClawHookStatus>},
    {R::kHermes, FileOp<hk::InstallHermes, hk::kHermesPathKey>,
     FileOp<hk::UninstallHermes, hk::kHermesPathKey>,
     FileStatus<hk::HermesHookStatus, hk::kHermesPathKey>},
    {R::kGoose, EncodedOp<hk::InstallGoose, hk::EncodeGooseStatus>,
     EncodedOp<hk::UninstallGoose, hk::EncodeGooseStatus>,
     EncodedStatus<hk::GooseHookStatus, hk::EncodeGooseStatus>},
    {R::kMuseCode, EncodedOp<hk::InstallMuse, hk::EncodeMuseStatus>,
     EncodedOp<hk::UninstallMuse, hk::EncodeMuseStatus>,
     EncodedStatus<hk::MuseHookStatus, hk::EncodeMuseStatus>},
    {R::kDeepSeekHarness, EncodedOp<hk::InstallDsh, hk::EncodeDshStatus>,
     EncodedOp<hk::UninstallDsh, hk::EncodeDshStatus>,
     EncodedStatus<hk::DshHookStatus, hk::EncodeDshStatus>},
    {R::kCrush, EncodedOp<hk::InstallCrush, hk::EncodeCrushStatus>,
     EncodedOp<hk::UninstallCrush, hk::EncodeCrushStatus>,
     EncodedStatus<hk::CrushHookStatus, hk::EncodeCrushStatus>},
    {R::kKimiCode, FileOp<hk::InstallKimi, hk::kKimiPathKey>, FileOp<hk::UninstallKimi, hk::kKimiPathKey>,
     FileStatus<hk::KimiHookStatus, hk::kKimiPathKey>},
    {R::kMistralVibe, FileOp<hk::InstallVibe, hk::kVibePathKey>, FileOp<hk::UninstallVibe, hk::kVibePathKey>,
     FileStatus<hk::VibeHookStatus, hk::kVibePathKey>},
};

Result<std::string> FlagValue(std::span<const std::string> args, size_t& i) {
  if (i + 1 >= args.size()) return errors::Errorf("flag needs an argument: {}", args[i]);
  return args[++i];
}

// The word of `hooks cursor-cloud`: Cursor's platform word and "-cloud".
std::string CursorCloudWord() {
  return std::string(runtimes::catalog::Platform(runtimes::catalog::Runtime::kCursor)) + "-cloud";
}

// `hooks cursor-cloud`: the hooks file of Cursor's cloud agents, unchanged.
Status RunCursorCloud(std::span<const std::string> args, std::ostream& out) {
  const std::string usage = fmt::format(
      "usage: hooks {} --binary-path PATH [--log-path PATH] [--safe-hooks]", CursorCloudWord());
  std::string binary, log_path;
  bool safe = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--binary-path" || a == "--log-path") {
      auto v = FlagValue(args, i);
      if (!v) return v.error();
      (a == "--binary-path" ? binary : log_path) = *v;
    } else if (a == "--safe-hooks") {
      safe = true;
    } else {
      return errors::Errorf("unknown argument {}; {}", a, usage);
    }
  }
  if (sys::TrimSpace(binary).empty()) return errors::New("--binary-path is required");
  auto text = hk::RenderCursorCloudHooks(binary, log_path, safe);
  if (!text) return text.error();
  out << *text;
  return {};
}

// `hooks render`: a managed extension's file text for the given paths, or a
// carried template (the Cline plug-in's too) rendered with the platform's marker.
Status RunRender(std::span<const std::string> args, std::ostream& out) {
  const char* usage =
      "usage: hooks render --harness NAME --binary-path PATH [--log-path PATH] "
      "[--config-path PATH] [--template FILE]";
  std::string harness, binary, log_path, config_path, template_file;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* slot = a == "--harness"       ? &harness
                        : a == "--binary-path" ? &binary
                        : a == "--log-path"    ? &log_path
                        : a == "--config-path" ? &config_path
                        : a == "--template"    ? &template_file
                                               : nullptr;
    if (slot == nullptr) return errors::Errorf("unknown argument {}; {}", a, usage);
    auto v = FlagValue(args, i);
    if (!v) return v.error();
    *slot = *v;
  }
  if (harness.empty() || binary.empty()) return errors::New(usage);
  using runtimes::catalog::Runtime;
  const auto named = runtimes::catalog::FindPlatform(harness);
  const bool kilo = named == Runtime::kKiloCode;
  if (named == Runtime::kOpenCode || kilo) {
    // Both render the one opencode template: a shell command line in place
    // of an argument vector, and Kilo Code's copy rebranded.
    std::string templ =
        hk::ExtensionTemplate(std::string(runtimes::catalog::Platform(Runtime::kOpenCode)));
    if (!template_file.empty()) {
      auto file = sys::ReadFile(template_file);
      if (!file) return file.error();
      templ = *file;
    }
    auto text = kilo
                    ? hk::renderKiloPluginTemplate(templ, binary, log_path, config_path)
                    : hk::renderOpenCodePluginTemplate(templ, binary, log_path, config_path);
    if (!text) return text.error();
    out << *text;
    return {};
  }
  hk::managedExtension ext;
  const hk::managedExtension* members[] = {&hk::AmpExtension(), &hk::OmoExtension(),
                                           &hk::OmpExtension(), &hk::PiExtension(),
                                           &hk::PrimeExtension()};
  for (const hk::managedExtension* m : members) {
    if (m->platform == harness) ext = *m;
  }
  if (ext.platform.empty()) {
    ext.platform = harness;
    ext.displayName = harness;
    ext.marker = "wispen-managed-" + harness + "-plugin:v1";
    ext.templateText = hk::ExtensionTemplate(harness);
    if (ext.templateText->empty() && template_file.empty()) {
      return errors::Errorf("unknown extension template \"{}\"", harness);
    }
  }
  if (!template_file.empty()) {
    auto text = sys::ReadFile(template_file);
    if (!text) return text.error();
    ext.templateText = *text;
  }
  auto text = ext.render(binary, log_path, config_path);
  if (!text) return text.error();
  out << *text;
  return {};
}

}  // namespace

Status RunHooks(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  const char* usage =
      "usage: hooks (install|uninstall|status) --harness NAME [--level LEVEL] [--log-path PATH] "
      "[--system]";
  if (args.empty()) return errors::New(usage);
  if (args[0] == CursorCloudWord()) return RunCursorCloud(args.subspan(1), out);
  const std::string& op = args[0];
  if (op == "emit") return RunHooksEmit(args.subspan(1), in, out);
  if (op == "diff") return RunHooksDiff(args.subspan(1), in, out);
  if (op == "targets") return RunHookTargetsCmd(args.subspan(1), in, out);
  if (op == "statuses") return RunHookStatusesCmd(args.subspan(1), in, out);
  if (op == "render") return RunRender(args.subspan(1), out);
  std::string harness, level = "user", log_path;
  bool user_mode = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--harness" || a == "--level" || a == "--log-path") {
      auto v = FlagValue(args, i);
      if (!v) return v.error();
      (a == "--harness" ? harness : a == "--level" ? level : log_path) = *v;
    } else if (a == "--system") {
      user_mode = false;
    } else {
      return errors::Errorf("unknown argument {}; {}", a, usage);
    }
  }
  if (harness.empty()) return errors::Errorf("--harness is required; {}", usage);
  const HookTarget* target = nullptr;
  for (const HookTarget& t : kTargets) {
    if (runtimes::catalog::HookTarget(t.runtime) == harness) target = &t;
  }
  if (target == nullptr) return errors::Errorf("unknown hook target \"{}\"", harness);
  std::string line;
  if (op == "install" || op == "uninstall") {
    auto r = (op == "install" ? target->install : target->uninstall)(level, log_path, user_mode);
    if (!r) return r.error();
    line = std::move(*r);
  } else if (op == "status") {
    line = target->status(level, log_path, user_mode);
  } else {
    return errors::New(usage);
  }
  out << line << "\n";
  return {};
}

Status RunHookcmd(std::span<const std::string> args, std::istream&, std::ostream& out) {
  const char* usage = "usage: hookcmd [--platform P] [--word W] -- LINE";
  std::string platform, word;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--platform" || a == "--word") {
      auto v = FlagValue(args, i);
      if (!v) return v.error();
      (a == "--platform" ? platform : word) = *v;
    } else {
      return errors::Errorf("unknown argument {}; {}", a, usage);
    }
  }
  if (i + 2 != args.size()) return errors::New(usage);
  const std::string& line = args[i + 1];
  json::Writer w;
  w.BeginObject();
  w.Key("fields");
  w.BeginArray();
  for (const std::string& f : hookcmd::Fields(line)) w.String(f);
  w.EndArray();
  w.Key("executable");
  w.String(hookcmd::Executable(line));
  w.Key("own");
  w.Bool(hookcmd::IsEndpointHook(line, platform));
  w.Key("runs");
  w.Bool(hookcmd::Runs(line, platform, word));
  w.EndObject();
  out << w.str() << "\n";
  return {};
}

}  // namespace wispen::devkit
