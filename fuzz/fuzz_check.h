// What every fuzz target shares: the check that stops a run when a property
// that must hold after any input does not, and the input's bytes as text.
// A target is one file whose entry is WISPEN_FUZZ_TARGET(name); the same
// file is built into a libFuzzer program (make fuzz) and into the replay
// test, which feeds it the kept corpora with the ordinary compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace wispen::fuzz {

// Prints what did not hold (with the input being replayed, when there is
// one) and aborts, which libFuzzer reports as a finding and the replay
// test as a failure.
[[noreturn]] void Fail(const char* what, const char* file, int line);

// The name of the input being replayed ("" while fuzzing).
extern const char* current_input;

// A new private folder under the temporary folder, named after `name`, for
// the whole run: removed when the program exits (the replay test also
// removes its TMPDIR). Aborts when it cannot be made.
std::filesystem::path RunFolder(std::string_view name);

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace wispen::fuzz

#define WISPEN_FUZZ_REQUIRE(cond)                                      \
  do {                                                                 \
    if (!(cond)) ::wispen::fuzz::Fail(#cond, __FILE__, __LINE__);      \
  } while (0)

// WISPEN_FUZZ_TARGET(name) { ... }: the entry of the fuzz target `name`,
// given the input as `data` and `size`. In a libFuzzer program it is
// LLVMFuzzerTestOneInput; in the replay test (WISPEN_FUZZ_REPLAY), where
// every target's file is compiled into one program, it is
// WispenFuzz_<name>, which the replay test lists by name in its table of
// targets (fuzz/CMakeLists.txt generates the list).
#ifdef WISPEN_FUZZ_REPLAY
#define WISPEN_FUZZ_TARGET(name) \
  extern "C" int WispenFuzz_##name(const uint8_t* data, size_t size)
#else
#define WISPEN_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif
