// devkit subcommand `handoff opener`: the terminal opener a detached launch
// resolves to, from a described platform, environment and set of programs.
#include <algorithm>
#include <istream>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/handoff/detached.h"
#include "lib/json/mapping.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

struct OpenerInput {
  std::string os, mode, executable, spec_path, command_path, launch_id, plan_dir;
  std::map<std::string, std::string> env;
  std::vector<std::string> found;
};

constexpr auto JsonFields(json::Tag<OpenerInput>) {
  return json::List{json::Field{"os", &OpenerInput::os},
                    json::Field{"mode", &OpenerInput::mode},
                    json::Field{"executable", &OpenerInput::executable},
                    json::Field{"spec_path", &OpenerInput::spec_path},
                    json::Field{"command_path", &OpenerInput::command_path},
                    json::Field{"launch_id", &OpenerInput::launch_id},
                    json::Field{"plan_dir", &OpenerInput::plan_dir},
                    json::Field{"env", &OpenerInput::env},
                    json::Field{"found", &OpenerInput::found}};
}

struct OpenerOutput {
  std::string mode, terminal, program;
  std::vector<std::string> args;
  std::string tmux_session, attach;
  bool needs_script = false;
};

constexpr auto JsonFields(json::Tag<OpenerOutput>) {
  return json::List{json::Field{"mode", &OpenerOutput::mode},
                    json::Field{"terminal", &OpenerOutput::terminal},
                    json::Field{"program", &OpenerOutput::program},
                    json::Field{"args", &OpenerOutput::args},
                    json::Field{"tmux_session", &OpenerOutput::tmux_session},
                    json::Field{"attach", &OpenerOutput::attach},
                    json::Field{"needs_script", &OpenerOutput::needs_script}};
}

Status Opener(std::istream& in, std::ostream& out) {
  OpenerInput input;
  if (auto s = json::Unmarshal(ReadAll(in), input); !s) return s.error();
  handoff::DetachedOptions o;
  o.Mode = input.mode;
  o.OS = input.os;
  o.Executable = input.executable;
  o.LaunchDir = input.spec_path.substr(0, input.spec_path.rfind('/'));
  o.Getenv = [env = input.env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  o.LookPath = [found = input.found](std::string_view name) -> Result<std::string> {
    if (std::find(found.begin(), found.end(), name) != found.end()) {
      return "/fake/bin/" + std::string(name);
    }
    return errors::Errorf("{}: executable file not found in $PATH", name);
  };
  o = handoff::normalizeDetachedOptions(std::move(o));
  handoff::Plan plan;
  plan.Dir = input.plan_dir;
  handoff::detachedFiles files;
  files.ID = input.launch_id;
  files.SpecPath = input.spec_path;
  files.CommandPath = input.command_path;
  auto l = handoff::resolveLauncher(plan, o, files);
  if (!l) return l.error();
  OpenerOutput r{l->Mode, l->Terminal, l->Program, l->Args, l->TmuxSession, l->Attach,
                 l->NeedsScript};
  out << json::Marshal(r, json::WriteOptions{.indent = true}) << "\n";
  return {};
}

}  // namespace

Status RunHandoff(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() == 1 && args[0] == "opener") return Opener(in, out);
  return errors::New("usage: handoff opener < description");
}

}  // namespace wispen::devkit
