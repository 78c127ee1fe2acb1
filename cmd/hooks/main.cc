// wispen-hooks: the hook handler that agent runtimes run on every hook with
// their JSON payload on standard input. A thin entry: the handler's frame
// lives in internal/hookhandler, shared with the devkit, and the runtimes'
// own code reaches it through internal/hookhandler/dispatch.
#include <malloc.h>

#include <string>
#include <vector>

#include "internal/hookhandler/dispatch/dispatch.h"
#include "internal/hookhandler/hookhandler.h"
#include "lib/sys/account.h"

#if defined(WISPEN_HOOKS_STATIC) && defined(__GLIBC__)
// The start of a static program in the GNU C library asks the kernel for the
// program's own path (a readlink of /proc/self/exe, some 12 us in a fresh
// process, most of it procfs setting up the new process's entries) only to
// expand $ORIGIN in the library search paths of the program itself, which a
// static program has none of; the libraries it may open by name later are
// found without it. This definition takes the place of the library's and
// answers as it does when the path cannot be read.
extern "C" const char* _dl_get_origin(void) { return reinterpret_cast<const char*>(-1); }
#endif

int main(int argc, char** argv) {
  // A hook lives for a few milliseconds: memory it frees stays with it for
  // its next allocations rather than going back to the kernel, whose fresh
  // pages it would fault in again.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#ifdef WISPEN_HOOKS_STATIC
  // The static C library would load the system's account lookup modules,
  // built for the shared one, into the handler; it reads /etc/passwd and
  // asks getent for the rest instead.
  wispen::sys::FilesOnlyAccountLookup();
#endif
  wispen::hookhandler::ArmDeadline();
  std::vector<std::string> args(argv + 1, argv + argc);
  return wispen::hookhandler::dispatch::Main(args, WISPEN_HOOKS_VERSION);
}
