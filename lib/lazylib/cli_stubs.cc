// The binder of the entry points in cli_stubs.S: the shared libraries that
// few commands of `wispen` use, opened when one of their functions is first
// called rather than when the program starts.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Indexed by the first field of cli_symbols.def.
constexpr const char* kLazyLibraries[] = {
    "libcpp-httplib.so.0.11", "libarchive.so.13",     "librnp.so.0",
    "libsqlite3.so.0",        "libzstd.so.1",         "libexpat.so.1",
    "libgmp.so.10",           "libtomlplusplus.so.3", "libcrypto.so.3",
};
constexpr size_t kLazyLibraryCount = sizeof(kLazyLibraries) / sizeof(kLazyLibraries[0]);

struct LazySlot {
  std::atomic<void*> function;
  const char* name;
  long library;
};

[[noreturn]] void LazyBindFailed(const char* what, const char* detail) {
  std::fprintf(stderr, "wispen: cannot load %s: %s\n", what, detail != nullptr ? detail : "");
  std::fflush(stderr);
  ::_exit(1);
}

void* LazyLibraryHandle(long library) {
  static std::mutex mu;
  static void* handles[kLazyLibraryCount] = {};
  if (library < 0 || static_cast<size_t>(library) >= kLazyLibraryCount) {
    LazyBindFailed("a library", "no such library index");
  }
  std::lock_guard<std::mutex> lock(mu);
  void*& handle = handles[library];
  if (handle == nullptr) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope: the
    // program's own entry points of the same names stay the ones it calls.
    handle = dlopen(kLazyLibraries[library], RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) LazyBindFailed(kLazyLibraries[library], dlerror());
  }
  return handle;
}

}  // namespace

// Called from the entry points with the symbol's slot; the function to jump
// to. A missing library or symbol ends the program with a message naming it:
// the command that needs it cannot go on without it.
extern "C" void* wispen_lazy_bind(LazySlot* slot) {
  void* fn = slot->function.load(std::memory_order_acquire);
  void* handle = LazyLibraryHandle(slot->library);
  void* real = dlsym(handle, slot->name);
  if (real == nullptr) LazyBindFailed(kLazyLibraries[slot->library], dlerror());
  // Another thread may have bound it meanwhile: both found the same function.
  slot->function.compare_exchange_strong(fn, real, std::memory_order_acq_rel);
  return real;
}
