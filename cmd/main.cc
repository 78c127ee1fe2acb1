// wispen: the endpoint agent's one console executable. It only runs the
// command tree; every way out goes through Execute or exitProcess.
#include "cmd/dashboard/hook_source.h"
#include "cmd/end_process.h"
#include "cmd/root.h"
#include "internal/endpoint/dashboard/history/history.h"

int main(int argc, char** argv) {
  // Trace reads ask the local history first, and fold the log when it declines.
  wispen::endpoint::dashboard::history::InstallHistoryReads();
  // The dashboard's hook, memory and inventory views read through these.
  wispen::cmd::UseDashboardSources();
  wispen::cmd::Execute(argc, argv);
  wispen::cmd::endProcess(0);
}
