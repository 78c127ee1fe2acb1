// `wispen endpoint integrations claude-cowork`: print the Cowork setup
// values, show whether Cowork events reach the runtime log, validate that
// they arrive, and set Cowork up against a public HTTPS collector or a
// temporary ngrok tunnel to the local OTLP/HTTP receiver behind a fresh
// Basic-auth credential that exists only in memory and on the terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "runtimes/cowork/cmd/tunnel.h"

namespace wispen::cmd {

// The handlers of print-config, status, setup and validate.
Status runEndpointCoworkPrintConfig(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointCoworkStatus(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointCoworkSetup(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointCoworkValidate(cli::Command& c, const std::vector<std::string>& args);

// The Cowork setup text, then the four values to copy, one a line.
void printCoworkSetup(cli::Writer& out, std::string_view endpoint, std::string_view protocol,
                      std::string_view headers, std::string_view resource_attributes);

// Opens the Cowork admin page; where no browser can be shown, says so on
// `out` and succeeds. Replaceable browser opener.
Status openCoworkAdmin(cli::Writer& out);
extern std::function<Status(const std::string&)> coworkOpenBrowser;

// Connects to 127.0.0.1:port within one second and closes at once.
Status requireLocalOTLPHTTP(int port);

// 24 characters: 18 random bytes in URL-safe base64 without padding.
Result<std::string> randomTunnelPassword();

// The setup's ngrok tunnel, in tunnel.h beside this file.
using runtimes::cowork::tunnel::ngrokTunnel;
using runtimes::cowork::tunnel::ngrokURLFromLine;
using runtimes::cowork::tunnel::ngrokURLWait;
using runtimes::cowork::tunnel::startNgrokTunnel;

// Adds the `claude-cowork` group (its descriptor's integration_command) and
// its commands to `wispen endpoint integrations`.
void RegisterCoworkIntegration(cli::Command& integrations);

}  // namespace wispen::cmd
