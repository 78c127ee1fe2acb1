#include "lib/lazylib/lazylib.h"

#include <dlfcn.h>

namespace wispen::lazylib {

Library::Library(const char* soname) : soname_(soname) {
  // RTLD_LAZY as the program's own libraries are bound; RTLD_LOCAL keeps the
  // library's symbols out of the global scope, so that they never stand in
  // for the forwarding definitions of this folder.
  handle_ = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : std::string("cannot load ") + soname;
  }
}

void* Library::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* p = dlsym(handle_, name);
  if (p == nullptr && error_.empty()) error_ = std::string(soname_) + ": no symbol " + name;
  return p;
}

}  // namespace wispen::lazylib
