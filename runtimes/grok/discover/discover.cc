// Grok Build: its hooks and how much of its committed sessions has been
// collected.
#include "runtimes/grok/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/grok/install/grok.h"
#include "runtimes/grok/store/store.h"

namespace wispen::runtimes::grok::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::hookLogStatus;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

StatusMessage grokCollectionStatus(bool installed, const std::string& sessions_dir,
                                   const std::string& agent_host_dir) {
  groksession::ProgressResult r =
      groksession::Progress(sessions_dir, agent_host_dir, groksession::DefaultStatePath());
  return hookLogStatus(installed, {r.collected, r.total, r.error},
                       {"Grok Build", "committed", "grok"});
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kGrokBuild);
  const std::string home = homeDir();
  if (sys::TrimSpace(home).empty()) {
    Set(h, kMissing, "Grok Build directory could not be resolved: no home directory");
    return h;
  }
  const std::string grok = Join(home, ".grok");
  const std::string sessions = Join(grok, "sessions");
  const std::string agent_host = Join(grok, "agent-host");
  if (!h.Detected) h.Detected = dirExists(grok);
  hooks::GrokStatus s = hooks::GrokHookStatus(hooks::Level(hooks::kLevelUser), "", false);
  if (s.installed) {
    h.ConfigPath = s.path;
  } else {
    h.ConfigPath = dirExists(sessions) || !dirExists(agent_host) ? sessions : agent_host;
  }
  Set(h, grokCollectionStatus(s.installed, sessions, agent_host));
  return h;
}

}  // namespace wispen::runtimes::grok::discover
