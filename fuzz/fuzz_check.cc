#include "fuzz/fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace wispen::fuzz {

const char* current_input = "";

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)%s%s\n", what, file, line,
               *current_input ? " on input " : "", current_input);
  std::abort();
}

}  // namespace wispen::fuzz
