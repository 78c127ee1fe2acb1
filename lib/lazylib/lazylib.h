#pragma once

// Shared libraries that few runs use, loaded on the first call of one of
// their functions rather than when the program starts: every start of
// `wispen` and `wispen-hooks` pays for each library the program lists (its
// loading, relocation and initialisers), and most starts call neither zlib
// nor ICU. zlib.cc and icu.cc define the functions of those libraries that
// the tree calls; each forwards to the library loaded with dlopen. Callers
// include <zlib.h> or ICU's headers and call them as usual, and their folder
// depends on this one instead of linking the library.
//
// When zlib cannot be loaded, its stream set-up functions fail with
// Z_VERSION_ERROR (as zlib does for a mismatched library). ICU cannot be
// done without: a missing ICU ends the program with a message naming it.
// Depends on nothing of ours.

#include <string>

namespace wispen::lazylib {

// A library opened on first use; each handle stays loaded for the rest of
// the process.
class Library {
 public:
  explicit Library(const char* soname);
  bool ok() const { return handle_ != nullptr && error_.empty(); }
  // Why it could not be loaded or a symbol was missing; "" otherwise.
  const std::string& error() const { return error_; }
  // Binds `out` to the library's function `name`; null (and an error) when
  // it is missing.
  template <typename F>
  void Bind(const char* name, F& out) {
    out = reinterpret_cast<F>(Symbol(name));
  }

 private:
  void* Symbol(const char* name);
  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

// Loads zlib if it is not loaded yet; true when it is usable.
bool LoadZlib();
// Loads ICU's common library if it is not loaded yet; true when it is usable.
bool LoadIcu();

}  // namespace wispen::lazylib
