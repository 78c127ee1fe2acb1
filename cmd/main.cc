// wispen: the endpoint agent's one console executable. It only runs the
// command tree; every way out goes through Execute or exitProcess.
#include "cmd/dashboard/hook_source.h"
#include "cmd/end_process.h"
#include "cmd/root.h"
#include "internal/endpoint/dashboard/history/history.h"

// wispen ends every run through endProcess, which leaves with _exit: the
// destructors of the program's static objects never run, so registering
// them was cost alone (435 registrations at every start, 36,000 instructions
// before main and four pages of heap for their list). The program's own
// registrations are dropped here; the definition is hidden, so the libraries
// the program opens on first use still register theirs with the C library.
// Standard output and error are flushed by endProcess, not by destructors.
extern "C" __attribute__((visibility("hidden"))) int __cxa_atexit(void (*)(void*), void*,
                                                                  void*) noexcept {
  return 0;
}

// The construction of the standard streams that every object including
// <iostream> asks for at start (std::ios_base::Init), sent here by the link
// (cmd/CMakeLists.txt): the program names none of those streams (it writes
// through cli::Writer and reads a prompt's answer through
// cli::StandardInput), so there is nothing to build.
extern "C" __attribute__((visibility("hidden"))) void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}
extern "C" __attribute__((visibility("hidden"))) void __wrap__ZNSt8ios_base4InitD1Ev(void*) {}

int main(int argc, char** argv) {
  // Trace reads ask the local history first, and fold the log when it declines.
  wispen::endpoint::dashboard::history::InstallHistoryReads();
  // The dashboard's hook, memory and inventory views read through these.
  wispen::cmd::UseDashboardSources();
  wispen::cmd::Execute(argc, argv);
  wispen::cmd::endProcess(0);
}
