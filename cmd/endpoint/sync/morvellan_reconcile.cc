#include "cmd/endpoint/sync/morvellan_reconcile.h"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/endpoint/connect.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/path_flags.h"
#include "cmd/endpoint/sync/sessions.h"
#include "internal/endpoint/morvellan/reconcile.h"

namespace wispen::cmd {

namespace mv = endpoint::morvellan;

namespace {

Status runEndpointMorvellanReconcile(cli::Command& c, const std::vector<std::string>&) {
  const bool user = selectedUserMode();
  if (!user && !hasSystemPrivileges()) {
    return errors::Errorf("reconciling the system forwarder needs elevated privileges; {}",
                          elevationHint());
  }
  const std::string log_path = loadOrDefaultConfig().log_path;
  auto [r, st] = mv::ReconcileForwarder(user, log_path, nullptr, true, false);
  if (storedBool("json")) {
    c.OutOrStdout().Write(mv::ReconcileResultJSON(r) + "\n");
    return st;
  }
  if (!st) return st;
  if (!r.Warning.empty()) {
    c.ErrOrStderr().Write("Warning: " + mv::Message(r) + "\n");
    return {};
  }
  if (std::string msg = mv::Message(r); !msg.empty()) c.OutOrStdout().Write(msg + "\n");
  return {};
}

}  // namespace

void addMorvellanReconcile(cli::Command& morvellan) {
  auto c = std::make_unique<cli::Command>(
      "reconcile", "Internal: re-render a connected endpoint's Wispen Cloud forwarder config in "
                   "place");
  c->long_help =
      "Re-renders vector.toml for a connected endpoint from the pack this version carries,\n"
      "keeping the recorded ingest URL and privacy mode; Vector validates the new config before\n"
      "it replaces the old one. A running forwarder restarts, so it runs the Vector the package\n"
      "installed and reads the current runtime log, which the upgrade may have replaced. Nothing\n"
      "is enrolled, the device key is not touched, and no network request is made.";
  c->hidden = true;
  c->args = cli::NoArgs();
  c->silence_usage = true;
  c->run = runEndpointMorvellanReconcile;
  addEndpointPathFlags(*c);
  addStoredBool(*c, "json", "json", false, "Print output as JSON");
  morvellan.AddCommand(std::move(c));
}

}  // namespace wispen::cmd
