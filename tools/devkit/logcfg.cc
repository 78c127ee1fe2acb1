// devkit subcommands for the endpoint configuration and the local ingest
// client: `config save|load (--user|--system)` and
// `deliver --socket PATH --log PATH`.
#include <fcntl.h>
#include <unistd.h>

#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile/logfile.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

namespace config = runtimelog::config;
namespace localingest = morvellanobserve::localingest;

Result<bool> ModeFlag(std::span<const std::string> args) {
  if (args.size() != 1 || (args[0] != "--user" && args[0] != "--system")) {
    return errors::New("want exactly one of --user or --system");
  }
  return args[0] == "--user";
}

Status ConfigSave(bool user_mode, std::istream& in, std::ostream& out) {
  std::string text = ReadAll(in);
  config::Config cfg;
  if (auto s = json::Unmarshal(text, cfg); !s) return errors::Wrap(s.error(), "decode the config");
  cfg.user_mode = user_mode;
  // The header values never live in config.json; accept them here as
  // destinations.otlp_forward.headers so the secrets file can be exercised.
  if (auto doc = json::Parse(text); doc && cfg.destinations && cfg.destinations->otlp_forward) {
    const json::Value* d = doc->Find("destinations");
    const json::Value* o = d ? d->Find("otlp_forward") : nullptr;
    const json::Value* h = o ? o->Find("headers") : nullptr;
    if (h && h->is_object()) {
      for (const auto& m : h->members()) {
        if (!m.value.is_string()) return errors::Errorf("header {} is not a text", m.key);
        cfg.destinations->otlp_forward->headers[m.key] = m.value.text();
      }
    }
  }
  auto path = config::Save(cfg);
  if (!path) return path.error();
  out << path->string() << "\n";
  return {};
}

Status ConfigLoad(bool user_mode, std::ostream& out) {
  auto cfg = config::Load(user_mode);
  if (!cfg) return cfg.error();
  out << json::Marshal(*cfg, json::WriteOptions{.indent = true}) << "\n";
  return {};
}

// The writer's direct path in its smallest form: the log lock, then one
// append through the family's safe open.
Status AppendDirect(const std::string& log_path, const std::string& line) {
  std::filesystem::path log(log_path);
  auto modes = morvellanobserve::RuntimeLogModes(log);
  if (auto s = sys::MkdirAll(log.parent_path(), modes.dir_mode); !s) return s;
  auto lock = morvellanobserve::OpenRuntimeLogFile(log_path + ".lock", log, O_RDWR | O_CREAT);
  if (!lock) return lock.error();
  auto held = morvellanobserve::filelock::Exclusive(lock->fd());
  if (!held) return held.error();
  auto file = morvellanobserve::OpenRuntimeLogFile(log, log, O_WRONLY | O_APPEND | O_CREAT);
  if (!file) return file.error();
  std::string bytes = line + "\n";
  if (::write(file->fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return sys::ErrnoError(errno, "write", log);
  }
  return {};
}

}  // namespace

Status RunConfig(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty() || (args[0] != "save" && args[0] != "load")) {
    return errors::New("usage: config save|load (--user|--system)");
  }
  auto user = ModeFlag(args.subspan(1));
  if (!user) return user.error();
  if (args[0] == "save") return ConfigSave(*user, in, out);
  return ConfigLoad(*user, out);
}

Status RunDeliver(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  std::string socket, log;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (args[i] == "--log" && i + 1 < args.size()) {
      log = args[++i];
    } else {
      return errors::New("usage: deliver --socket PATH --log PATH");
    }
  }
  if (socket.empty() || log.empty()) return errors::New("usage: deliver --socket PATH --log PATH");
  localingest::Deliverer d;
  d.client.socket_path = socket;
  std::vector<Error> failures;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (sys::TrimSpace(line).empty()) continue;
    auto r = d.WriteOutcome(log, line, [&](const std::string& l) { return AppendDirect(log, l); });
    static constexpr const char* kNames[] = {"direct", "collector", "spooled"};
    out << kNames[static_cast<int>(r.outcome)];
    if (!r.status) {
      out << ": " << r.status.error().Message();
      failures.push_back(r.status.error());
    }
    out << "\n";
  }
  if (!failures.empty()) return errors::Join(std::move(failures));
  return {};
}

}  // namespace wispen::devkit
