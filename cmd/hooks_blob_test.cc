// Reads the hook handler's bytes out of the built wispen executable, through
// its ELF symbol table, and compares them with the built wispen-hooks.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

const std::string kWispenBinary = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
const std::string kHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

template <class T>
T At(const std::string& file, uint64_t offset) {
  T v;
  if (offset + sizeof(T) > file.size()) {
    ADD_FAILURE() << "read past the end at " << offset;
    std::memset(&v, 0, sizeof v);
    return v;
  }
  std::memcpy(&v, file.data() + offset, sizeof v);
  return v;
}

// The bytes between two symbols of a 64-bit ELF file, located through the
// section that holds them.
std::optional<std::string> BytesBetween(const std::string& file, const std::string& start,
                                        const std::string& end) {
  const auto eh = At<Elf64_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  auto section = [&](size_t i) { return At<Elf64_Shdr>(file, eh.e_shoff + i * eh.e_shentsize); };
  std::optional<Elf64_Sym> first, last;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr strtab = section(sh.sh_link);
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      const auto sym = At<Elf64_Sym>(file, sh.sh_offset + off);
      const char* name = file.data() + strtab.sh_offset + sym.st_name;
      if (start == name) first = sym;
      if (end == name) last = sym;
    }
  }
  if (!first || !last || first->st_shndx != last->st_shndx) return std::nullopt;
  const Elf64_Shdr holder = section(first->st_shndx);
  const uint64_t offset = holder.sh_offset + (first->st_value - holder.sh_addr);
  const uint64_t size = last->st_value - first->st_value;
  if (offset + size > file.size()) return std::nullopt;
  return file.substr(offset, size);
}

TEST(HooksBlob, TheBuiltCliCarriesTheBuiltHandler) {
  const std::string wispen = testutil::ReadFileOrDie(kWispenBinary);
  const std::string hooks = testutil::ReadFileOrDie(kHooks);
  ASSERT_GT(hooks.size(), 1000u);
  auto carried = BytesBetween(wispen, "wispen_hooks_blob_start", "wispen_hooks_blob_end");
  ASSERT_TRUE(carried.has_value()) << "wispen has no wispen_hooks_blob symbols";
  EXPECT_EQ(carried->size(), hooks.size());
  EXPECT_TRUE(*carried == hooks) << "the carried bytes differ from the built wispen-hooks";
}

}  // namespace
}  // namespace wispen::cmd
