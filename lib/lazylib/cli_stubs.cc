// The binder of the entry points in cli_stubs.S: the shared libraries that
// few commands of `wispen` use, opened when one of their functions is first
// called rather than when the program starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The HTTP engine module's bytes (lib/http's wispen-http-engine.so),
// assembled into the program by http_engine_image.S.
extern "C" const char wispen_http_engine_image_start[];
extern "C" const char wispen_http_engine_image_end[];

namespace {

// Indexed by the first field of cli_symbols.def. The first is the HTTP
// engine, which the program carries (OpenEngineModule).
constexpr const char* kLazyLibraries[] = {
    "the HTTP engine", "libarchive.so.13", "librnp.so.0",  "libsqlite3.so.0",
    "libzstd.so.1",    "libexpat.so.1",    "libgmp.so.10", "libcrypto.so.3",
};
constexpr long kEngineLibrary = 0;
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

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens the HTTP engine from the bytes the program carries: it is built
// beside cpp-httplib on the shared C++ runtime, so that what the library
// throws is caught by code of the same runtime (lib/http/engine.h). The
// bytes go to an anonymous memory file, sealed against change, which the
// loader opens by its descriptor; where the system refuses to run code from
// one, to a file in a new private folder under TMPDIR (or /tmp), removed
// once loaded. Null, with the reason in `why`, when neither loads.
void* OpenEngineModule(char* why, size_t why_size) {
  const char* image = wispen_http_engine_image_start;
  const size_t size = static_cast<size_t>(wispen_http_engine_image_end - image);
  why[0] = '\0';
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#ifdef MFD_EXEC
  flags |= MFD_EXEC;
#endif
  int fd = ::memfd_create("wispen-http-engine", flags);
#ifdef MFD_EXEC
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("wispen-http-engine", flags & ~MFD_EXEC);
#endif
  if (fd >= 0) {
    void* handle = nullptr;
    if (WriteAll(fd, image, size) &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
      if (handle == nullptr) std::snprintf(why, why_size, "%s", dlerror());
    }
    ::close(fd);
    if (handle != nullptr) return handle;
  }
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] != '/') tmp = "/tmp";
  char dir[4096];
  if (std::snprintf(dir, sizeof dir, "%s/wispen-engine-XXXXXX", tmp) >= static_cast<int>(sizeof dir) ||
      ::mkdtemp(dir) == nullptr) {
    if (why[0] == '\0') std::snprintf(why, why_size, "no private folder: %s", std::strerror(errno));
    return nullptr;
  }
  char file[4200];
  std::snprintf(file, sizeof file, "%s/wispen-http-engine.so", dir);
  void* handle = nullptr;
  fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
  if (fd >= 0) {
    const bool written = WriteAll(fd, image, size);
    ::close(fd);
    if (written) {
      handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
      if (handle == nullptr) std::snprintf(why, why_size, "%s", dlerror());
    }
    ::unlink(file);
  } else if (why[0] == '\0') {
    std::snprintf(why, why_size, "cannot write it to a private folder: %s", std::strerror(errno));
  }
  ::rmdir(dir);
  return handle;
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
    if (library == kEngineLibrary) {
      char why[512];
      handle = OpenEngineModule(why, sizeof why);
      if (handle == nullptr) LazyBindFailed(kLazyLibraries[library], why);
    } else {
      handle = dlopen(kLazyLibraries[library], RTLD_LAZY | RTLD_LOCAL);
      if (handle == nullptr) LazyBindFailed(kLazyLibraries[library], dlerror());
    }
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
