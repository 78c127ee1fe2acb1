// The handlers of `wispen traces` and the `endpoint traces` group (status,
// reindex, list, search, show, diff, reset). Light header: the command
// framework only; the shared routines behind them are in
// cmd/endpoint/traces/traces_detail.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

Status runTopLevelTraces(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesStatus(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesReindex(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesList(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesSearch(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesShow(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesDiff(cli::Command& cmd, const std::vector<std::string>& args);
Status runEndpointTracesReset(cli::Command& cmd, const std::vector<std::string>& args);

// "%d B" below 1024, else one decimal and the binary unit ("1.5 KiB"); the
// connect command prints sizes with it too.
std::string humanBytes(int64_t bytes);

}  // namespace wispen::cmd
