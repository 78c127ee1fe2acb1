// The report of `packages installed` (installed.cc builds it, report.cc
// prints it as a table or as JSON).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/intel/intel.h"
#include "internal/intelapi/intelapi.h"
#include "internal/supplychain/supplychain.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd::packagescmd {

namespace sc = supplychain;

struct installedIntel {
  std::string Basis, Status, Risk, Coverage, Guidance;
  bool NameOnly = false;
  std::string Match, Error;
};

struct installedRow {
  std::string Source, Kind, Name, Version, Verdict;
  std::vector<intel::InstalledSource> FoundIn;
  std::optional<sc::Result> Socket;
  std::optional<installedIntel> Intel;
};

struct installedReport {
  bool DryRun = false;
  std::string SocketRoute;
  std::vector<std::string> SentSocket;
  std::vector<intelapi::CheckItem> SentIntel;
  std::vector<installedRow> Results;
  std::vector<intel::Skipped> Skipped;
  std::vector<std::string> Errors;
};

void printInstalledDryRun(cli::Writer& out, const installedReport& r);
void printInstalledReport(cli::Writer& out, const installedReport& r);
Status writeInstalledJSON(cli::Writer& out, const installedReport& r);

}  // namespace wispen::cmd::packagescmd
