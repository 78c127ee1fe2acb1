// The steps of reading a payload that ask the runtimes' own code: the host
// that runs Claude Code's hooks as its own, whether another hook records the
// event already (the run then records nothing), and the note a runtime keeps
// of its payload; with the helpers the runtimes' checks share.
#include "internal/hookhandler/cloudshuttle/cloudshuttle.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::hookhandler {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
using detail::StringMember;

namespace {

using detail::Lower;

// The path cleaned and, when that works, with links followed.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path clean = fs::path(path).lexically_normal();
  fs::path real = fs::canonical(clean, ec);
  return ec ? clean.string() : real.string();
}

// Whether a hook command's executable is this very program.
bool ExecutableIsThisProgram(std::string_view command) {
  const std::string exe = hookcmd::Executable(command);
  if (exe.empty() || (exe.front() != '/' && exe.front() != '\\')) return false;
  const std::string self = SelfExecutable();
  if (self.empty()) return false;
  return Lower(Resolved(exe)) == Lower(Resolved(self));
}

}  // namespace

std::string envTrim(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

std::optional<json::Value> readJSONObjectFile(const fs::path& path) {
  auto text = sys::ReadRegularFile(path, 16 << 20);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

bool groupsRunThisProgram(const json::Value& file, std::string_view event,
                          std::string_view platform, std::string_view word) {
  const json::Value* groups = detail::Path(file, {"hooks", event});
  if (groups == nullptr || !groups->is_array()) return false;
  for (const json::Value& g : groups->items()) {
    if (!g.is_object()) continue;
    const std::string matcher(sys::TrimSpace(StringMember(g, "matcher")));
    if (!matcher.empty() && matcher != "*") continue;
    const json::Value* hooks = g.Find("hooks");
    if (hooks == nullptr || !hooks->is_array()) continue;
    for (const json::Value& h : hooks->items()) {
      if (!h.is_object()) continue;
      if (const json::Value* en = h.Find("enabled"); en != nullptr && !(en->is_bool() && en->AsBool()))
        continue;
      const std::string command = StringMember(h, "command");
      if (hookcmd::Runs(command, platform, word) && ExecutableIsThisProgram(command)) return true;
    }
  }
  return false;
}

std::string DefaultSelfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void ApplyHostOverride(const json::Value& payload) {
  RunState& run = Run();
  if (run.runtimes.claude_hooks_host == nullptr ||
      RuntimeOf(run.platform) != runtimes::catalog::FrameRuntime())
    return;
  if (const std::optional<runtimes::catalog::Runtime> host = run.runtimes.claude_hooks_host(payload))
    run.platform = runtimes::catalog::Platform(*host);
}

void ApplySkipChecks(const json::Value& payload) {
  RunState& run = Run();
  run.suppress_recording =
      run.runtimes.recorded_elsewhere != nullptr && run.runtimes.recorded_elsewhere(payload);
}

void NotePayload(const json::Value* payload) {
  const HookRules* rules = RulesOf(Run().platform);
  if (rules != nullptr && rules->note_payload != nullptr) rules->note_payload(payload);
}

// The replaceable entry points declared in handlers_detail.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> SelfExecutable = DefaultSelfExecutable;
std::function<Status(bool, std::chrono::seconds)> CloudUpload = [](bool force,
                                                                   std::chrono::seconds limit) {
  auto ctx = context::Context::WithTimeout(context::Context::Background(), limit);
  return cloudshuttle::MaybeUpload(ctx, force);
};
std::function<Status()> CloudResetFromEnv = [] { return cloudshuttle::ResetFromEnv(); };

}  // namespace wispen::hookhandler
