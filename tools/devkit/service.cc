// devkit subcommands for the service layer:
//   service OP --kind K (--user|--system) [--program P --config C]
//           [--systemd-init yes|no] [--platform linux|darwin] [--root DIR]
//   job (inventory|session-sync|updater) OP --kind K (--user|--system)
//       [--program P] [--log-path L] [--env NAME=VALUE]... and the same switches
//   forwarder OP --spec (cloud|sentinel|netd) [--user|--system] [--kind K]
//             [--program P --config C] [--env NAME=VALUE]... and the same switches
// Each prints what the operation returns; errors go to standard error.
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/service/service.h"
#include "lib/sys/standin/platform.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

namespace service = endpoint::service;

struct Options {
  std::string op;
  std::string job;
  std::optional<std::string> kind;
  std::optional<bool> user;
  std::string program, config, log_path, root;
  std::optional<bool> systemd_init;
  std::string platform;
  std::map<std::string, std::string> env;
};

Result<Options> Parse(std::span<const std::string> args, bool job) {
  Options o;
  size_t i = 0;
  if (job) {
    if (i >= args.size()) return errors::New("want a job: inventory, session-sync or updater");
    o.job = args[i++];
    if (o.job != "inventory" && o.job != "session-sync" && o.job != "updater") {
      return errors::Errorf("unknown job \"{}\"; want inventory, session-sync or updater", o.job);
    }
  }
  if (i >= args.size()) return errors::New("want an operation");
  o.op = args[i++];
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", a);
      return args[++i];
    };
    if (a == "--user" || a == "--system") {
      o.user = a == "--user";
      continue;
    }
    auto v = value();
    if (!v) return v.error();
    if (a == "--kind") {
      o.kind = *v;
    } else if (a == "--program") {
      o.program = *v;
    } else if (a == "--config") {
      o.config = *v;
    } else if (a == "--log-path") {
      o.log_path = *v;
    } else if (a == "--root") {
      o.root = *v;
    } else if (a == "--platform") {
      if (*v != "linux" && *v != "darwin") return errors::New("--platform wants linux or darwin");
      o.platform = *v;
    } else if (a == "--systemd-init") {
      if (*v != "yes" && *v != "no") return errors::New("--systemd-init wants yes or no");
      o.systemd_init = *v == "yes";
    } else if (a == "--env") {
      size_t eq = v->find('=');
      if (eq == std::string::npos || eq == 0) return errors::New("--env wants NAME=VALUE");
      o.env[v->substr(0, eq)] = v->substr(eq + 1);
    } else {
      return errors::Errorf("unknown flag {}", a);
    }
  }
  if (!o.kind) return errors::New("--kind is required");
  if (!o.user) return errors::New("want exactly one of --user or --system");
  return o;
}

// Applies the switches for the life of the subcommand.
class Switches {
 public:
  explicit Switches(const Options& o) {
    if (o.systemd_init) {
      bool init = *o.systemd_init;
      saved_init_ = service::systemdIsInit;
      service::systemdIsInit = [init] { return init; };
    }
    if (!o.platform.empty()) {
      std::string p = o.platform;
      saved_platform_ = sys::standin::Platform;
      sys::standin::Platform = [p] { return p; };
    }
    if (!o.root.empty()) {
      namespace fs = std::filesystem;
      saved_dirs_ = {service::SystemdSystemDir, service::LaunchDaemonsDir,
                     service::LaunchdSystemLogDir, service::UsersRoot};
      fs::path r(o.root);
      service::SystemdSystemDir = (r / "etc/systemd/system").string();
      service::LaunchDaemonsDir = (r / "Library/LaunchDaemons").string();
      service::LaunchdSystemLogDir = (r / "Library/Logs/Wispen").string();
      service::UsersRoot = (r / "Users").string();
    }
  }
  ~Switches() {
    if (saved_init_) service::systemdIsInit = *saved_init_;
    if (saved_platform_) sys::standin::Platform = *saved_platform_;
    if (!saved_dirs_.empty()) {
      service::SystemdSystemDir = saved_dirs_[0];
      service::LaunchDaemonsDir = saved_dirs_[1];
      service::LaunchdSystemLogDir = saved_dirs_[2];
      service::UsersRoot = saved_dirs_[3];
    }
  }
  Switches(const Switches&) = delete;
  Switches& operator=(const Switches&) = delete;

 private:
  std::optional<std::function<bool()>> saved_init_;
  std::optional<std::function<std::string()>> saved_platform_;
  std::vector<std::string> saved_dirs_;
};

Status Print(Result<std::string> r, std::ostream& out) {
  if (!r) return r.error();
  out << *r << "\n";
  return {};
}

}  // namespace

Status RunService(std::span<const std::string> args, std::istream&, std::ostream& out) {
  auto o = Parse(args, false);
  if (!o) return o.error();
  auto kind = service::ParseKind(*o->kind);
  if (!kind) return kind.error();
  Switches sw(*o);
  service::Manager m{*o->user, *kind};
  const std::string& op = o->op;
  if (op == "write-unit") return Print(m.WriteUnit(o->program, o->config), out);
  if (op == "unit-path") return Print(m.UnitPath(), out);
  if (op == "load") return m.Load();
  if (op == "unload") return m.Unload();
  if (op == "restart") return m.Restart();
  if (op == "status") {
    out << service::StatusJSON(m.Status()) << "\n";
    return {};
  }
  if (op == "collector-log") {
    out << service::CollectorLogJSON(m.CollectorLog()) << "\n";
    return {};
  }
  if (op == "linger") {
    out << service::LingerOutcomeJSON(m.EnableLingerIfNeeded()) << "\n";
    return {};
  }
  return errors::Errorf("unknown operation \"{}\"", op);
}

Status RunJob(std::span<const std::string> args, std::istream&, std::ostream& out) {
  auto o = Parse(args, true);
  if (!o) return o.error();
  auto kind = service::ParseKind(*o->kind);
  if (!kind) return kind.error();
  Switches sw(*o);
  const std::string& op = o->op;
  if (o->job == "updater") {
    service::UpdaterManager u{*kind};
    if (op == "write-unit") return Print(u.WriteUnit(o->program), out);
    if (op == "unit-path") return Print(u.UnitPath(), out);
    if (op == "load") return u.Load();
    if (op == "unload") return u.Unload();
    if (op == "remove-units") {
      u.RemoveUnits();
      return {};
    }
    if (op == "unit-paths") {
      for (const auto& p : u.UnitPaths()) out << p << "\n";
      return {};
    }
    if (op == "status") {
      out << service::StatusJSON(u.Status()) << "\n";
      return {};
    }
    return errors::Errorf("unknown operation \"{}\"", op);
  }
  std::unique_ptr<service::ScheduledJob> job;
  if (o->job == "inventory") {
    job = std::make_unique<service::InventoryManager>(*o->user, *kind, o->env);
  } else {
    job = std::make_unique<service::SessionSyncManager>(*o->user, *kind, o->env);
  }
  if (op == "write-unit") return Print(job->WriteUnit(o->program, o->log_path), out);
  if (op == "unit-path") return Print(job->UnitPath(), out);
  if (op == "load") return job->Load();
  if (op == "unload") return job->Unload();
  if (op == "remove-units") {
    job->RemoveUnits();
    return {};
  }
  if (op == "unit-paths") {
    for (const auto& p : job->UnitPaths()) out << p << "\n";
    return {};
  }
  if (op == "status") {
    out << service::StatusJSON(job->Status()) << "\n";
    return {};
  }
  return errors::Errorf("unknown operation \"{}\"", op);
}

Status RunForwarder(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.empty()) return errors::New("want an operation");
  Options o;
  o.op = args[0];
  std::string spec_name;
  std::vector<std::string> env;
  bool user = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--user" || a == "--system") {
      user = a == "--user";
      continue;
    }
    if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", a);
    const std::string& v = args[++i];
    if (a == "--spec") {
      spec_name = v;
    } else if (a == "--kind") {
      o.kind = v;
    } else if (a == "--program") {
      o.program = v;
    } else if (a == "--config") {
      o.config = v;
    } else if (a == "--root") {
      o.root = v;
    } else if (a == "--env") {
      env.push_back(v);
    } else if (a == "--platform") {
      if (v != "linux" && v != "darwin") return errors::New("--platform wants linux or darwin");
      o.platform = v;
    } else if (a == "--systemd-init") {
      if (v != "yes" && v != "no") return errors::New("--systemd-init wants yes or no");
      o.systemd_init = v == "yes";
    } else {
      return errors::Errorf("unknown flag {}", a);
    }
  }
  service::ForwarderSpec spec;
  if (spec_name == "cloud") {
    spec = service::MorvellanForwarderSpec();
  } else if (spec_name == "sentinel") {
    spec = service::SentinelForwarderSpec();
  } else if (spec_name == "netd") {
    spec = endpoint::netd::Spec();
  } else {
    return errors::New("--spec wants cloud, sentinel or netd");
  }
  if (spec_name == "sentinel") spec.Env = env;
  service::Kind kind;
  if (o.kind) {
    auto k = service::ParseKind(*o.kind);
    if (!k) return k.error();
    kind = *k;
  }
  Switches sw(o);
  service::ForwarderManager m{user, kind, spec};
  const std::string& op = o.op;
  if (op == "write-unit") return Print(m.WriteUnit(o.program, o.config), out);
  if (op == "unit-path") return Print(m.UnitPath(), out);
  if (op == "unit-current") {
    auto current = m.UnitCurrent(o.program, o.config);
    if (!current) return current.error();
    out << (*current ? "true" : "false") << "\n";
    return {};
  }
  if (op == "load") return m.Load();
  if (op == "restart") return m.Restart();
  if (op == "unload") return m.Unload();
  if (op == "remove-units") {
    m.RemoveUnits();
    return {};
  }
  if (op == "status") {
    out << service::StatusJSON(m.Status()) << "\n";
    return {};
  }
  return errors::Errorf("unknown operation \"{}\"", op);
}

}  // namespace wispen::devkit
