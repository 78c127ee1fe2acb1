// The collector's component listing, its capabilities and the check that it
// has every component the rendered configuration names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/endpoint/collector/collector.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/yaml/tree.h"

extern char** environ;

namespace wispen::endpoint::collector {

namespace {

using Clock = std::chrono::steady_clock;
using yaml::YamlNode;

constexpr size_t kMaxListingBytes = 1 << 20;

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000)) + 1;
}

wispen::Status ParseKindList(const YamlNode* n, std::string_view key, std::vector<std::string>& out) {
  if (n == nullptr || n->kind == YamlNode::Kind::kNull) return {};
  if (n->kind != YamlNode::Kind::kSequence) {
    return errors::Errorf("components: {} is not a list", key);
  }
  for (const auto& item : n->items) {
    if (item.kind == YamlNode::Kind::kNull) {
      out.emplace_back();
      continue;
    }
    if (item.kind != YamlNode::Kind::kMap) {
      return errors::Errorf("components: an entry of {} is not a map", key);
    }
    std::string name;
    if (const YamlNode* v = item.Find("name"); v && v->kind != YamlNode::Kind::kNull) {
      if (v->kind != YamlNode::Kind::kScalar) {
        return errors::Errorf("components: a name in {} is not a text", key);
      }
      name = v->text;
    }
    out.push_back(std::move(name));
  }
  return {};
}

}  // namespace

bool componentListing::has(std::string_view kind, std::string_view name) const {
  const std::vector<std::string>* list = nullptr;
  if (kind == "receiver") list = &Receivers;
  if (kind == "processor") list = &Processors;
  if (kind == "exporter") list = &Exporters;
  if (kind == "extension") list = &Extensions;
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

Result<componentListing> parseComponentListing(std::string_view yaml_text) {
  auto doc = yaml::ParseYaml(yaml_text);
  if (!doc) return doc.error();
  if (doc->kind != YamlNode::Kind::kMap) return errors::New("components: not a map");
  componentListing out;
  if (auto s = ParseKindList(doc->Find("receivers"), "receivers", out.Receivers); !s) {
    return s.error();
  }
  if (auto s = ParseKindList(doc->Find("processors"), "processors", out.Processors); !s) {
    return s.error();
  }
  if (auto s = ParseKindList(doc->Find("extensions"), "extensions", out.Extensions); !s) {
    return s.error();
  }
  if (auto s = ParseKindList(doc->Find("exporters"), "exporters", out.Exporters); !s) {
    return s.error();
  }
  return out;
}

ComponentRun defaultRunComponents(const std::string& path) {
  ComponentRun result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  sys::Fd read_end(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the program and anything it started can be
  // stopped together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::string arg0 = path;
  std::string arg1 = "components";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) return result;

  // The end of the program is seen through a process descriptor; the child
  // stays unreaped until the end so its group id cannot be reused.
  sys::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = Clock::now() + componentsDeadline;
  std::optional<Clock::time_point> collect_until;
  bool ended = false, killed = false, eof = false;
  auto check_ended = [&] {
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((w == 0 && info.si_pid == pid) || (w != 0 && errno != EINTR)) ended = true;
  };
  char buf[4096];
  while (!(eof && ended)) {
    if (!ended) check_ended();
    if (ended && !collect_until) collect_until = Clock::now() + componentsGrace;
    if (!ended && !killed && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      collect_until = Clock::now() + componentsGrace;
    }
    if (collect_until && Clock::now() >= *collect_until) break;
    if (eof) {
      // Output is complete; only the program's end is awaited.
      auto until = collect_until ? *collect_until : deadline;
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, MillisUntil(until));
      } else {
        ::usleep(2000);
      }
      continue;
    }
    pollfd p[2] = {{read_end.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    auto until = collect_until ? *collect_until : deadline;
    int timeout = pidfd ? MillisUntil(until) : std::min(MillisUntil(until), 20);
    int n = ::poll(p, pidfd ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      eof = true;
    } else if (got == 0) {
      eof = true;
    } else if (result.output.size() < kMaxListingBytes) {
      result.output.append(buf, static_cast<size_t>(got));
    }
  }
  // The group id stays the leader's until it is reaped, so this reaches
  // every process still in the group and nothing else.
  ::kill(-pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.exited_ok = ended && !killed && eof && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  return result;
}

std::pair<componentListing, bool> readComponents(const std::string& path) {
  ComponentRun run = runComponents(path);
  if (!run.exited_ok) return {{}, false};
  auto listing = parseComponentListing(run.output);
  if (!listing || listing->Processors.empty()) return {{}, false};
  return {std::move(*listing), true};
}

Capabilities capabilitiesOf(const componentListing& listing) {
  Capabilities caps;
  caps.excerpt_plan = listing.has("extension", "wispen_excerpt_plan");
  caps.command_output_plan = listing.has("extension", "wispen_command_output_plan");
  if (!kPeerLookupBuild) {
    caps.peer_lookup = false;
  } else if (!kPeerLookupFromListing) {
    caps.peer_lookup = true;
  } else {
    caps.peer_lookup = listing.has("extension", "wispen_peer_lookup");
  }
  return caps;
}

Capabilities capabilitiesFor(const std::string& path) {
  if (path.empty()) return capabilitiesOf(componentListing{});
  return capabilitiesOf(readComponents(path).first);
}

Capabilities capabilitiesForConfig(const config::Config& cfg) {
  auto path = ResolveBinary(cfg.collector.binary_path);
  if (!path) return capabilitiesFor("");
  return capabilitiesFor(*path);
}

bool defaultTakesExcerptPlan(const config::Config& cfg) {
  return capabilitiesForConfig(cfg).excerpt_plan;
}

wispen::Status CheckComponents(const std::string& path, const config::Config& cfg) {
  auto [listing, read] = readComponents(path);
  if (!read) return {};
  std::string doc_text = renderConfig(capabilitiesOf(listing), cfg);
  auto doc = yaml::ParseYaml(doc_text);
  if (!doc) return errors::Wrap(doc.error(), "render the collector config");
  if (doc->kind != YamlNode::Kind::kMap) {
    return errors::New("render the collector config: the document is not a map");
  }
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"receivers", "receiver"},
      {"processors", "processor"},
      {"exporters", "exporter"},
      {"extensions", "extension"},
  };
  std::vector<std::string> notes;
  for (const auto& [section, kind] : kinds) {
    std::set<std::string> missing;
    if (const YamlNode* m = doc->Find(section); m && m->kind == YamlNode::Kind::kMap) {
      for (const auto& [key, value] : m->members) {
        std::string_view type = key.text;
        type = type.substr(0, type.find('/'));
        if (!listing.has(kind, type)) {
          missing.insert(std::string(type));
        }
      }
    }
    for (const auto& type : missing) notes.push_back(fmt::format("{} {}", textquote::Quote(type), kind));
  }
  if (notes.empty()) return {};
  return errors::Errorf(
      "collector {} is older than this wispen CLI: it has no {}, which the collector config "
      "needs; use the {} from the same Wispen release, or pass --collector with one",
      path, fmt::join(notes, ", "), kBinaryName);
}

}  // namespace wispen::endpoint::collector
