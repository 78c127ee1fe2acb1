#include "internal/endpoint/morvellan/standin_forwarder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/endpoint/morvellan/morvellan_detail.h"
#include "internal/endpoint/service/forwarder.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::endpoint::morvellan {

namespace {

using detail::Exists;

// Alive and not a zombie waiting for its parent.
bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, items[i]);
  }
  return out + "]";
}

struct Unit {
  std::string program, config;
  std::vector<std::string> args, env;
};

Result<Unit> ReadUnit(const std::filesystem::path& path) {
  auto text = sys::ReadFile(path);
  if (!text) return text.error();
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return errors::Errorf("{} is not a unit", path.string());
  Unit u;
  if (const json::Value* p = v->Find("program"); p && p->is_string()) u.program = p->text();
  if (const json::Value* c = v->Find("config"); c && c->is_string()) u.config = c->text();
  for (const char* key : {"args", "env"}) {
    if (const json::Value* l = v->Find(key); l && l->is_array()) {
      for (const json::Value& item : l->items()) {
        if (item.is_string())
          (std::string_view(key) == "args" ? u.args : u.env).push_back(item.text());
      }
    }
  }
  return u;
}

pid_t ReadPid(const std::filesystem::path& path) {
  auto text = sys::ReadFile(path);
  if (!text) return 0;
  return static_cast<pid_t>(std::atoi(text->c_str()));
}

}  // namespace

DirectoryForwarder::DirectoryForwarder(std::filesystem::path dir, std::string label,
                                       std::vector<std::string> args, std::vector<std::string> env)
    : dir_(std::move(dir)),
      label_(std::move(label)),
      args_(std::move(args)),
      env_(std::move(env)) {}

void DirectoryForwarder::Log(std::string_view op) const {
  std::error_code ec;
  std::filesystem::create_directories(Folder(), ec);
  std::ofstream(Folder() / "calls.log", std::ios::app) << op << "\n";
}

wispen::Status DirectoryForwarder::Fail(std::string_view op) const {
  const auto path = Folder() / ("fail-" + std::string(op));
  auto text = sys::ReadFile(path);
  if (!text) return {};
  return errors::New(std::string(sys::TrimSpace(*text)));
}

std::string DirectoryForwarder::Label() const {
  Log("label");
  return label_;
}

bool DirectoryForwarder::Supported() const {
  Log("supported");
  return true;
}

std::string DirectoryForwarder::UnsupportedReason() const {
  Log("unsupported-reason");
  return "";
}

Result<std::string> DirectoryForwarder::UnitPath() const {
  Log("unit-path");
  return (Folder() / "unit.json").string();
}

bool DirectoryForwarder::Installed() const {
  Log("installed");
  return Exists(Folder() / "unit.json");
}

Result<std::string> DirectoryForwarder::WriteUnit(const std::string& program,
                                                  const std::string& config_path) const {
  Log("write-unit");
  if (wispen::Status st = Fail("write-unit"); !st) return st.error();
  std::string text = "{\"program\":";
  json::AppendQuoted(text, program);
  text += ",\"config\":";
  json::AppendQuoted(text, config_path);
  text += ",\"args\":" + List(args_) + ",\"env\":" + List(env_) + "}\n";
  const auto path = Folder() / "unit.json";
  if (wispen::Status st = sys::WriteFile(path, text, 0644); !st) return st.error();
  return path.string();
}

Result<bool> DirectoryForwarder::UnitCurrent(const std::string& program,
                                             const std::string& config_path) const {
  Log("unit-current");
  auto unit = ReadUnit(Folder() / "unit.json");
  if (!unit) return unit.error();
  return unit->program == program && unit->config == config_path;
}

void DirectoryForwarder::Stop() const {
  const auto pid_path = Folder() / "pid";
  const pid_t pid = ReadPid(pid_path);
  if (pid > 0 && Alive(pid)) {
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Alive(pid)) ::kill(-pid, SIGKILL);
    while (Alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::unlink(pid_path.c_str());
}

wispen::Status DirectoryForwarder::Unload() const {
  Log("unload");
  if (wispen::Status st = Fail("unload"); !st) return st;
  Stop();
  return {};
}

void DirectoryForwarder::RemoveUnits() const {
  Log("remove-units");
  Stop();
  ::unlink((Folder() / "unit.json").c_str());
}

wispen::Status DirectoryForwarder::Load() const {
  Log("load");
  if (wispen::Status st = Fail("load"); !st) return st;
  auto unit = ReadUnit(Folder() / "unit.json");
  if (!unit) return unit.error();
  Stop();
  std::vector<std::string> argv = {unit->program, "--config", unit->config};
  argv.insert(argv.end(), unit->args.begin(), unit->args.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), unit->env.begin(), unit->env.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string out = (Folder() / "out").string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe", Folder());
  // Started twice removed, so that the service's process belongs to no
  // caller that could leave it a zombie.
  const pid_t middle = ::fork();
  if (middle < 0) return sys::ErrnoError(errno, "fork", unit->program);
  if (middle == 0) {
    ::close(fds[0]);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      const int in = ::open("/dev/null", O_RDONLY);
      const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in >= 0) ::dup2(in, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    const int32_t got = child;
    (void)!::write(fds[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(fds[1]);
  int32_t child = -1;
  const ssize_t n = ::read(fds[0], &child, sizeof child);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  if (n != sizeof child || child <= 0) return errors::Errorf("could not start {}", unit->program);
  return sys::WriteFile(Folder() / "pid", std::to_string(child) + "\n", 0644);
}

service::Status DirectoryForwarder::Status() const {
  Log("status");
  service::Status s;
  s.Label = label_;
  s.Loaded = Exists(Folder() / "unit.json");
  s.Running = Alive(ReadPid(Folder() / "pid"));
  s.Kind = "standin";
  return s;
}

std::unique_ptr<Forwarder> NewDirectoryForwarder(const std::filesystem::path& dir, bool) {
  const service::ForwarderSpec spec = service::MorvellanForwarderSpec();
  return std::make_unique<DirectoryForwarder>(dir, spec.Label, spec.Args, spec.Env);
}

}  // namespace wispen::endpoint::morvellan
