// What every fuzz target shares: the check that stops a run when a property
// that must hold after any input does not, and the input's bytes as text.
// A target is one file defining LLVMFuzzerTestOneInput; the same file is
// built into a libFuzzer program (make fuzz) and into the replay test,
// which feeds it the kept corpora with the ordinary compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wispen::fuzz {

// Prints what did not hold (with the input being replayed, when there is
// one) and aborts, which libFuzzer reports as a finding and the replay
// test as a failure.
[[noreturn]] void Fail(const char* what, const char* file, int line);

// The name of the input being replayed ("" while fuzzing).
extern const char* current_input;

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace wispen::fuzz

#define WISPEN_FUZZ_REQUIRE(cond)                                      \
  do {                                                                 \
    if (!(cond)) ::wispen::fuzz::Fail(#cond, __FILE__, __LINE__);      \
  } while (0)
