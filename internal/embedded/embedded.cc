#include "internal/embedded/embedded.h"

#include <fmt/core.h>

#include <mutex>

extern "C" {
extern const char wispen_hooks_blob_start[];
extern const char wispen_hooks_blob_end[];
extern const char wispen_hooks_readme_start[];
extern const char wispen_hooks_readme_end[];
}

#ifndef WISPEN_ISSUE_TRACKER
#define WISPEN_ISSUE_TRACKER "the project's issue tracker"
#endif

namespace wispen::embedded {

namespace {

constexpr std::string_view kHooksBin = "hooks.bin";
constexpr std::string_view kHooksReadme = "hooks.bin.README";

std::string_view ReadmeBytes() {
  return std::string_view(
      wispen_hooks_readme_start,
      static_cast<size_t>(wispen_hooks_readme_end - wispen_hooks_readme_start));
}

class BuiltinFileSet : public FileSet {
 public:
  std::optional<uint64_t> Size(std::string_view name) const override {
    auto bytes = Entry(name);
    if (!bytes) return std::nullopt;
    return bytes->size();
  }
  Result<std::string> Read(std::string_view name) const override {
    auto bytes = Entry(name);
    if (!bytes) return errors::Errorf("open {}: file does not exist", name);
    return std::string(*bytes);
  }

 private:
  static std::optional<std::string_view> Entry(std::string_view name) {
    if (name == kHooksBin) {
      std::string_view bytes = HookHandlerBytes();
      // A build without the handler carries no hooks.bin at all.
      if (bytes.empty()) return std::nullopt;
      return bytes;
    }
    if (name == kHooksReadme) return ReadmeBytes();
    return std::nullopt;
  }
};

// The load-once cache of HookBinary.
struct Cache {
  std::mutex mu;
  bool loaded = false;
  std::string bytes;
};

Cache& HookCache() {
  static Cache* cache = new Cache;
  return *cache;
}

uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                               static_cast<unsigned char>(b[at + 1]));
}
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
uint32_t Be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Be16(b, at)) << 16 | static_cast<uint32_t>(Be16(b, at + 2));
}

// Each reader accepts a header it can read whole and yields the processor
// word; nullopt means "not this format".
std::optional<std::string> ReadMacho(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const uint32_t be = Be32(b, 0);
  bool little;
  size_t header;
  switch (be) {
    case 0xFEEDFACE:
      little = false;
      header = 28;
      break;
    case 0xFEEDFACF:
      little = false;
      header = 32;
      break;
    case 0xCEFAEDFE:
      little = true;
      header = 28;
      break;
    case 0xCFFAEDFE:
      little = true;
      header = 32;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < header) return std::nullopt;
  return MachoArch(little ? Le32(b, 4) : Be32(b, 4));
}

std::optional<std::string> ReadElf(std::string_view b) {
  if (b.size() < 16 || b.substr(0, 4) != "\x7f" "ELF") return std::nullopt;
  const auto elf_class = static_cast<unsigned char>(b[4]);
  const auto data = static_cast<unsigned char>(b[5]);
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2) || b[6] != 1) {
    return std::nullopt;
  }
  const size_t header = elf_class == 1 ? 52 : 64;
  if (b.size() < header) return std::nullopt;
  return ElfArch(data == 1 ? Le16(b, 18) : Be16(b, 18));
}

std::optional<std::string> ReadPe(std::string_view b) {
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const uint32_t signature = Le32(b, 0x3C);
  // The signature and the 20-byte COFF file header after it.
  if (signature > b.size() || b.size() - signature < 24) return std::nullopt;
  if (b.substr(signature, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  return PeArch(Le16(b, signature + 4));
}

std::string Unknown(uint32_t value) { return fmt::format("unknown(0x{:x})", value); }

Error ArchMismatch(std::string_view binary_os, std::string_view binary_arch,
                   const HostWords& host) {
  return errors::New(fmt::format(
      "architecture mismatch: embedded hooks binary is {}/{} but this CLI is {}/{} \u2014 this is "
      "a build error, please report it at {}",
      binary_os, binary_arch, host.os, host.arch, WISPEN_ISSUE_TRACKER));
}

// A handler of `format_os`'s format must match the host's system first and
// its processor second.
Status CheckFormat(std::string_view format_os, std::string_view message, std::string_view arch,
                   const HostWords& host) {
  if (host.os != format_os) {
    return errors::New(fmt::format("embedded binary is a {} binary but runtime OS is {}", message,
                                   host.os));
  }
  if (arch != host.arch) return ArchMismatch(format_os, arch, host);
  return {};
}

}  // namespace

std::string_view HookHandlerBytes() {
  return std::string_view(wispen_hooks_blob_start,
                          static_cast<size_t>(wispen_hooks_blob_end - wispen_hooks_blob_start));
}

std::optional<uint64_t> MemoryFileSet::Size(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second.size();
}

Result<std::string> MemoryFileSet::Read(std::string_view name) const {
  ++reads_;
  auto it = files_.find(name);
  if (it == files_.end()) return errors::Errorf("open {}: file does not exist", name);
  return it->second;
}

std::shared_ptr<const FileSet> BuiltinFiles() {
  static const auto* const kSet = new std::shared_ptr<const FileSet>(new BuiltinFileSet);
  return *kSet;
}

HostWords BuildHost() {
#if defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__x86_64__)
  const char* arch = "amd64";
#else
  const char* arch = "unknown";
#endif
#if defined(__APPLE__)
  return {"darwin", arch};
#elif defined(_WIN32)
  return {"windows", arch};
#else
  return {"linux", arch};
#endif
}

bool HasEmbeddedBinary() {
  auto files = Files();
  if (!files) return false;
  auto size = files->Size(kHooksBin);
  return size && *size > 100;
}

std::string_view HookBinary() {
  Cache& cache = HookCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (!cache.loaded) {
    cache.loaded = true;
    auto files = Files();
    if (files) {
      auto bytes = files->Read(kHooksBin);
      if (bytes) cache.bytes = std::move(*bytes);
    }
  }
  return cache.bytes;
}

Status ValidateArchitecture() {
  std::string_view bytes = HookBinary();
  if (bytes.size() < 4) return errors::New("embedded binary too small to validate");
  const HostWords host = Host();
  if (auto arch = ReadMacho(bytes)) return CheckFormat("darwin", "macOS Mach-O", *arch, host);
  if (auto arch = ReadElf(bytes)) return CheckFormat("linux", "Linux ELF", *arch, host);
  if (auto arch = ReadPe(bytes)) return CheckFormat("windows", "Windows PE", *arch, host);
  return errors::New("embedded binary has unrecognized format (not Mach-O, ELF, or PE)");
}

std::string ElfArch(uint16_t machine) {
  if (machine == 62) return "amd64";
  if (machine == 183) return "arm64";
  return Unknown(machine);
}

std::string PeArch(uint16_t machine) {
  if (machine == 0x8664) return "amd64";
  if (machine == 0xAA64) return "arm64";
  return Unknown(machine);
}

std::string MachoArch(uint32_t cputype) {
  if (cputype == 0x01000007) return "amd64";
  if (cputype == 0x0100000C) return "arm64";
  return Unknown(cputype);
}

namespace detail {
void ResetHookBinary() {
  Cache& cache = HookCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.loaded = false;
  cache.bytes.clear();
  cache.bytes.shrink_to_fit();
}
}  // namespace detail

}  // namespace wispen::embedded
