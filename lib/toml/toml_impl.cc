// The TOML reader's compiled part, built into the programs that read TOML
// rather than opened from its shared library: the reader throws its parse
// errors, and they must be caught (in toml.cc and the few other files that
// call the reader) by the C++ runtime that threw them. `wispen` links its
// runtime in, while the shared library brings a runtime of its own, whose
// exceptions that program cannot catch.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
