// `wispen endpoint proxy`: switches the macOS network proxy wispen-netd on
// and off, shows its status and (hidden) brings it up to date; with the
// one-line proxy status of `endpoint status` and the reconcile report of
// `endpoint install` and `endpoint repair`.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "internal/endpoint/lifecycle/install.h"
#include "internal/endpoint/netd/netd.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The group `proxy` with enable, disable, status and the hidden reconcile.
std::unique_ptr<cli::Command> newEndpointProxyCommand();

// The refusal shared by enable, disable and reconcile, before any change:
// not macOS, user mode, or no system privileges. `verb` is "enabling",
// "disabling" or "reconciling".
errors::Status requireSystemNetd(const std::string& verb);

// The one-line proxy status.
std::string netdStatusLine(const endpoint::netd::Status& status);

// Nothing for no result or a skipped one; with a warning "Warning: " and the
// message on `err`; otherwise the message on `out`. Each a line.
void reportNetd(cli::Writer& out, cli::Writer& err,
                const std::optional<endpoint::netd::ReconcileResult>& result);
void reportNetd(cli::Writer& out, cli::Writer& err,
                const std::optional<endpoint::lifecycle::NetdReconcileResult>& result);

// Replaceable values the handlers call.
inline std::function<Result<endpoint::netd::EnableResult>(const std::string&)> netdEnable =
    endpoint::netd::Enable;
inline std::function<errors::Status()> netdDisable = endpoint::netd::Disable;
inline std::function<Result<endpoint::netd::ReconcileResult>(const std::string&, bool, bool)>
    netdReconcile = endpoint::netd::Reconcile;
inline std::function<endpoint::netd::Status()> netdReadStatus = endpoint::netd::ReadStatus;
bool defaultStdinIsTerminal();
inline std::function<bool()> stdinIsTerminal = defaultStdinIsTerminal;
inline std::function<bool()> onMacOS = endpoint::netd::onMacOS;
// Where the enable prompt reads its answer (standard input).
std::istream& defaultProxyConfirmInput();
inline std::function<std::istream&()> proxyConfirmInput = defaultProxyConfirmInput;

}  // namespace wispen::cmd
