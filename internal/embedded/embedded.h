// Files carried inside the wispen executable: the hook handler program
// (hooks.bin) and its note (hooks.bin.README), with the checks the hook
// installer runs before writing the handler out. Nothing here is computed at
// start-up; the bytes live in read-only data and are copied out once, on
// first use. Depends only on lib/errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::embedded {

// The bytes of the wispen-hooks hook handler executable built with this
// wispen, exactly as the linker produced it (empty when the build left the
// handler out).
std::string_view HookHandlerBytes();

// A read-only set of files fixed when the executable was built.
class FileSet {
 public:
  virtual ~FileSet() = default;
  // The size of the entry `name` without reading it; nullopt when absent.
  virtual std::optional<uint64_t> Size(std::string_view name) const = 0;
  // The entry's bytes; fails when absent.
  virtual Result<std::string> Read(std::string_view name) const = 0;
};

// A file set held in memory, for tests that present other handlers. Counts
// the reads of its entries.
class MemoryFileSet : public FileSet {
 public:
  explicit MemoryFileSet(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::optional<uint64_t> Size(std::string_view name) const override;
  Result<std::string> Read(std::string_view name) const override;
  int reads() const { return reads_; }

 private:
  std::map<std::string, std::string, std::less<>> files_;
  mutable int reads_ = 0;
};

// The set built into this executable: "hooks.bin" (absent when the build
// left the handler out) and "hooks.bin.README".
std::shared_ptr<const FileSet> BuiltinFiles();
// Replaceable so tests can present any bytes.
inline std::function<std::shared_ptr<const FileSet>()> Files = BuiltinFiles;

// The operating-system and processor words of a host ("linux", "windows",
// "darwin"; "amd64", "arm64").
struct HostWords {
  std::string os;
  std::string arch;
};
// This build's own words.
HostWords BuildHost();
// Replaceable so tests can act as another host.
inline std::function<HostWords()> Host = BuildHost;

// True when the file set has a "hooks.bin" of more than 100 bytes. Looks at
// the entry's size only.
bool HasEmbeddedBinary();

// The handler's bytes: read from the file set once per process (concurrent
// first callers wait for that one read) and the same bytes returned ever
// after; empty when the read failed.
std::string_view HookBinary();

// Nil when the handler fits this host: its executable format (Mach-O, ELF
// or PE, tried in that order) must be the host's operating system's and its
// processor the host's. Errors: "embedded binary too small to validate",
// "embedded binary has unrecognized format (not Mach-O, ELF, or PE)",
// "embedded binary is a <system> <format> binary but runtime OS is <os>",
// and the architecture-mismatch error that names both pairs and where to
// report it.
Status ValidateArchitecture();

// The processor word of an ELF machine field, a PE machine field or a Mach-O
// CPU type: "amd64", "arm64" or "unknown(0x..)".
std::string ElfArch(uint16_t machine);
std::string PeArch(uint16_t machine);
std::string MachoArch(uint32_t cputype);

namespace detail {
// Forgets the cached handler bytes so a test's file set is read afresh.
void ResetHookBinary();
}  // namespace detail

}  // namespace wispen::embedded
