// devkit subcommands of the hook installers: `hooks (install|uninstall|status)
// --harness NAME [--level LEVEL] [--log-path PATH] [--system]`,
// `hooks cursor-cloud --binary-path PATH [--log-path PATH] [--safe-hooks]` and
// `hookcmd [--platform P] [--word W] -- LINE`.
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/hooks/special_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunHooksEmit(std::span<const std::string>, std::istream&, std::ostream&);  // hookemit.cc
Status RunHooksDiff(std::span<const std::string>, std::istream&, std::ostream&);  // hookemit.cc
Status RunHookTargetsCmd(std::span<const std::string>, std::istream&, std::ostream&);   // endpoint.cc
Status RunHookStatusesCmd(std::span<const std::string>, std::istream&, std::ostream&);  // endpoint.cc

namespace {

namespace eh = wispen::endpoint::hooks;
namespace hookcmd = wispen::morvellanobserve::hookcmd;

// One runtime's three operations, each giving its status record as JSON.
struct HookTarget {
  std::string_view name;
  Result<std::string> (*install)(const eh::Level&, const std::string&, bool);
  Result<std::string> (*uninstall)(const eh::Level&, const std::string&, bool);
  std::string (*status)(const eh::Level&, const std::string&, bool);
};

// The hook-file runtimes share one status record; each names its file under
// its own key.
template <auto Fn, const std::string_view& Key>
Result<std::string> FileOp(const eh::Level& l, const std::string& p, bool u) {
  auto s = Fn(l, p, u);
  if (!s) return s.error();
  return eh::EncodeHookFileStatus(*s, Key);
}
// The plug-in runtimes share the plug-in status record.
template <auto Fn>
Result<std::string> PluginOp(const eh::Level& l, const std::string& p, bool u) {
  auto s = Fn(l, p, u);
  if (!s) return s.error();
  return eh::EncodePluginStatus(*s);
}
template <auto Fn>
std::string PluginStatusOf(const eh::Level& l, const std::string& p, bool u) {
  return eh::EncodePluginStatus(Fn(l, p, u));
}

template <auto Fn, const std::string_view& Key>
std::string FileStatus(const eh::Level& l, const std::string& p, bool u) {
  return eh::EncodeHookFileStatus(Fn(l, p, u), Key);
}

// Runtimes with a status record of their own and its encoder.
template <auto Fn, auto Encode>
Result<std::string> EncodedOp(const eh::Level& l, const std::string& p, bool u) {
  auto s = Fn(l, p, u);
  if (!s) return s.error();
  return Encode(*s);
}
template <auto Fn, auto Encode>
std::string EncodedStatus(const eh::Level& l, const std::string& p, bool u) {
  return Encode(Fn(l, p, u));
}

const HookTarget kTargets[] = {
    {"claude",
     [](const eh::Level& l, const std::string& p, bool u) -> Result<std::string> {
       auto s = eh::InstallClaude(l, p, u);
       if (!s) return s.error();
       return eh::EncodeClaudeStatus(*s);
     },
     [](const eh::Level& l, const std::string& p, bool u) -> Result<std::string> {
       auto s = eh::UninstallClaude(l, p, u);
       if (!s) return s.error();
       return eh::EncodeClaudeStatus(*s);
     },
     [](const eh::Level& l, const std::string& p, bool u) {
       return eh::EncodeClaudeStatus(eh::ClaudeHookStatus(l, p, u));
     }},
    {"cursor", FileOp<eh::InstallCursor, eh::kCursorPathKey>,
     FileOp<eh::UninstallCursor, eh::kCursorPathKey>,
     FileStatus<eh::CursorHookStatus, eh::kCursorPathKey>},
    {"devin-cli", FileOp<eh::InstallDevin, eh::kDevinPathKey>,
     FileOp<eh::UninstallDevin, eh::kDevinPathKey>,
     FileStatus<eh::DevinHookStatus, eh::kDevinPathKey>},
    {"devin-desktop", FileOp<eh::InstallDevinDesktop, eh::kDevinPathKey>,
     FileOp<eh::UninstallDevinDesktop, eh::kDevinPathKey>,
     FileStatus<eh::DevinDesktopHookStatus, eh::kDevinPathKey>},
    {"vscode", FileOp<eh::InstallVSCode, eh::kVSCodePathKey>,
     FileOp<eh::UninstallVSCode, eh::kVSCodePathKey>,
     FileStatus<eh::VSCodeHookStatus, eh::kVSCodePathKey>},
    {"grok", FileOp<eh::InstallGrok, eh::kGrokPathKey>, FileOp<eh::UninstallGrok, eh::kGrokPathKey>,
     FileStatus<eh::GrokHookStatus, eh::kGrokPathKey>},
    {"kiro", FileOp<eh::InstallKiro, eh::kKiroPathKey>, FileOp<eh::UninstallKiro, eh::kKiroPathKey>,
     FileStatus<eh::KiroHookStatus, eh::kKiroPathKey>},
    {"antigravity", FileOp<eh::InstallAntigravity, eh::kAntigravityPathKey>,
     FileOp<eh::UninstallAntigravity, eh::kAntigravityPathKey>,
     FileStatus<eh::AntigravityHookStatus, eh::kAntigravityPathKey>},
    {"openhands", FileOp<eh::InstallOpenHands, eh::kOpenHandsPathKey>,
     FileOp<eh::UninstallOpenHands, eh::kOpenHandsPathKey>,
     FileStatus<eh::OpenHandsHookStatus, eh::kOpenHandsPathKey>},
    {"codex", FileOp<eh::InstallCodex, eh::kCodexPathKey>,
     FileOp<eh::UninstallCodex, eh::kCodexPathKey>,
     FileStatus<eh::CodexHookStatus, eh::kCodexPathKey>},
    {"auggie", FileOp<eh::InstallAuggie, eh::kAuggiePathKey>,
     FileOp<eh::UninstallAuggie, eh::kAuggiePathKey>,
     FileStatus<eh::AuggieHookStatus, eh::kAuggiePathKey>},
    {"cortex", FileOp<eh::InstallCortex, eh::kCortexPathKey>,
     FileOp<eh::UninstallCortex, eh::kCortexPathKey>,
     FileStatus<eh::CortexHookStatus, eh::kCortexPathKey>},
    {"factory", FileOp<eh::InstallFactory, eh::kFactoryPathKey>,
     FileOp<eh::UninstallFactory, eh::kFactoryPathKey>,
     FileStatus<eh::FactoryHookStatus, eh::kFactoryPathKey>},
    {"junie", FileOp<eh::InstallJunie, eh::kJuniePathKey>,
     FileOp<eh::UninstallJunie, eh::kJuniePathKey>,
     FileStatus<eh::JunieHookStatus, eh::kJuniePathKey>},
    {"qwen", FileOp<eh::InstallQwen, eh::kQwenPathKey>, FileOp<eh::UninstallQwen, eh::kQwenPathKey>,
     FileStatus<eh::QwenHookStatus, eh::kQwenPathKey>},
    {"amp", FileOp<eh::InstallAmp, eh::kAmpPathKey>, FileOp<eh::UninstallAmp, eh::kAmpPathKey>,
     FileStatus<eh::AmpHookStatus, eh::kAmpPathKey>},
    {"omo", FileOp<eh::InstallOmo, eh::kOmoPathKey>, FileOp<eh::UninstallOmo, eh::kOmoPathKey>,
     FileStatus<eh::OmoHookStatus, eh::kOmoPathKey>},
    {"omp", FileOp<eh::InstallOmp, eh::kOmpPathKey>, FileOp<eh::UninstallOmp, eh::kOmpPathKey>,
     FileStatus<eh::OmpHookStatus, eh::kOmpPathKey>},
    {"pi", FileOp<eh::InstallPi, eh::kPiPathKey>, FileOp<eh::UninstallPi, eh::kPiPathKey>,
     FileStatus<eh::PiHookStatus, eh::kPiPathKey>},
    {"prime", FileOp<eh::InstallPrime, eh::kPrimePathKey>,
     FileOp<eh::UninstallPrime, eh::kPrimePathKey>,
     FileStatus<eh::PrimeHookStatus, eh::kPrimePathKey>},
    {"cline", PluginOp<eh::InstallCline>, PluginOp<eh::UninstallCline>,
     PluginStatusOf<eh::ClineHookStatus>},
    {"kilo", PluginOp<eh::InstallKilo>, PluginOp<eh::UninstallKilo>,
     PluginStatusOf<eh::KiloHookStatus>},
    {"opencode", PluginOp<eh::InstallOpenCode>, PluginOp<eh::UninstallOpenCode>,
     PluginStatusOf<eh::OpenCodeHookStatus>},
    {"openclaw", PluginOp<eh::InstallOpenClaw>, PluginOp<eh::UninstallOpenClaw>,
     PluginStatusOf<eh::OpenClawHookStatus>},
    {"hermes", FileOp<eh::InstallHermes, eh::kHermesPathKey>,
     FileOp<eh::UninstallHermes, eh::kHermesPathKey>,
     FileStatus<eh::HermesHookStatus, eh::kHermesPathKey>},
    {"goose", EncodedOp<eh::InstallGoose, eh::EncodeGooseStatus>,
     EncodedOp<eh::UninstallGoose, eh::EncodeGooseStatus>,
     EncodedStatus<eh::GooseHookStatus, eh::EncodeGooseStatus>},
    {"muse", EncodedOp<eh::InstallMuse, eh::EncodeMuseStatus>,
     EncodedOp<eh::UninstallMuse, eh::EncodeMuseStatus>,
     EncodedStatus<eh::MuseHookStatus, eh::EncodeMuseStatus>},
    {"dsh", EncodedOp<eh::InstallDsh, eh::EncodeDshStatus>,
     EncodedOp<eh::UninstallDsh, eh::EncodeDshStatus>,
     EncodedStatus<eh::DshHookStatus, eh::EncodeDshStatus>},
    {"crush", EncodedOp<eh::InstallCrush, eh::EncodeCrushStatus>,
     EncodedOp<eh::UninstallCrush, eh::EncodeCrushStatus>,
     EncodedStatus<eh::CrushHookStatus, eh::EncodeCrushStatus>},
    {"kimi", FileOp<eh::InstallKimi, eh::kKimiPathKey>,
     FileOp<eh::UninstallKimi, eh::kKimiPathKey>,
     FileStatus<eh::KimiHookStatus, eh::kKimiPathKey>},
    {"vibe", FileOp<eh::InstallVibe, eh::kVibePathKey>,
     FileOp<eh::UninstallVibe, eh::kVibePathKey>,
     FileStatus<eh::VibeHookStatus, eh::kVibePathKey>},
};

Result<std::string> FlagValue(std::span<const std::string> args, size_t& i) {
  if (i + 1 >= args.size()) return errors::Errorf("flag needs an argument: {}", args[i]);
  return args[++i];
}

// `hooks cursor-cloud`: the hooks file of Cursor's cloud agents, unchanged.
Status RunCursorCloud(std::span<const std::string> args, std::ostream& out) {
  const char* usage = "usage: hooks cursor-cloud --binary-path PATH [--log-path PATH] [--safe-hooks]";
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
  auto text = eh::RenderCursorCloudHooks(binary, log_path, safe);
  if (!text) return text.error();
  out << *text;
  return {};
}

// `hooks render`: a managed extension's file text for the given paths, or a
// carried template ("cline" too) rendered with the platform's marker.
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
  if (harness == "opencode" || harness == "kilo") {
    // Both render the one opencode template: a shell command line in place
    // of an argument vector, and Kilo Code's copy rebranded.
    std::string templ = eh::ExtensionTemplate("opencode");
    if (!template_file.empty()) {
      auto file = sys::ReadFile(template_file);
      if (!file) return file.error();
      templ = *file;
    }
    auto text = harness == "kilo"
                    ? eh::renderKiloPluginTemplate(templ, binary, log_path, config_path)
                    : eh::renderOpenCodePluginTemplate(templ, binary, log_path, config_path);
    if (!text) return text.error();
    out << *text;
    return {};
  }
  eh::managedExtension ext;
  const eh::managedExtension* members[] = {&eh::AmpExtension(), &eh::OmoExtension(),
                                           &eh::OmpExtension(), &eh::PiExtension(),
                                           &eh::PrimeExtension()};
  for (const eh::managedExtension* m : members) {
    if (m->platform == harness) ext = *m;
  }
  if (ext.platform.empty()) {
    ext.platform = harness;
    ext.displayName = harness;
    ext.marker = "wispen-managed-" + harness + "-plugin:v1";
    ext.templateText = eh::ExtensionTemplate(harness);
    if (ext.templateText.empty() && template_file.empty()) {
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
  if (args[0] == "cursor-cloud") return RunCursorCloud(args.subspan(1), out);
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
    if (t.name == harness) target = &t;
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
