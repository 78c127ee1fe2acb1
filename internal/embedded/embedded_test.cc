#include "internal/embedded/embedded.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::embedded {
namespace {

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Minimal headers each format's reader accepts, padded past 100 bytes.
std::string Elf(uint16_t machine) {
  std::string b(128, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;  // 64-bit
  b[5] = 1;  // little-endian
  b[6] = 1;  // version
  Put16(b, 16, 2);
  Put16(b, 18, machine);
  return b;
}
std::string Pe(uint16_t machine) {
  std::string b(256, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x80);
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  Put16(b, 0x84, machine);
  return b;
}
std::string Macho(uint32_t cputype) {
  std::string b(128, '\0');
  Put32(b, 0, 0xFEEDFACF);  // little-endian 64-bit magic as stored
  Put32(b, 4, cputype);
  return b;
}

class EmbeddedTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::ResetHookBinary(); }
  // Presents `bytes` as hooks.bin (nullopt: no entry) on the host `os`/`arch`.
  std::shared_ptr<MemoryFileSet> Present(std::optional<std::string> bytes,
                                         HostWords host = {"linux", "amd64"}) {
    std::map<std::string, std::string, std::less<>> files{{"hooks.bin.README", "note"}};
    if (bytes) files["hooks.bin"] = *bytes;
    auto set = std::make_shared<MemoryFileSet>(std::move(files));
    files_.emplace(Files, [set] { return std::shared_ptr<const FileSet>(set); });
    host_.emplace(Host, [host] { return host; });
    detail::ResetHookBinary();
    return set;
  }

 private:
  std::optional<testutil::Override<std::function<std::shared_ptr<const FileSet>()>>> files_;
  std::optional<testutil::Override<std::function<HostWords()>>> host_;
};

TEST_F(EmbeddedTest, HookHandlerBytesEqualTheBuiltHandler) {
#ifdef WISPEN_EMBED_HOOKS
  std::string built = testutil::ReadFileOrDie(WISPEN_HOOKS_BINARY);
  ASSERT_GT(built.size(), 1000u);
  EXPECT_EQ(built.substr(0, 4), "\x7f" "ELF");
  EXPECT_TRUE(HookHandlerBytes() == built);
  EXPECT_TRUE(HasEmbeddedBinary());
  EXPECT_TRUE(HookBinary() == built);
  EXPECT_TRUE(ValidateArchitecture());
#else
  EXPECT_FALSE(HasEmbeddedBinary());
#endif
  auto readme = BuiltinFiles()->Read("hooks.bin.README");
  ASSERT_TRUE(readme);
  EXPECT_NE(readme->find("not kept in source control"), std::string::npos);
}

TEST_F(EmbeddedTest, PresenceLooksAtTheSizeOnly) {
  struct Case {
    std::optional<std::string> bytes;
    bool present;
  };
  const Case cases[] = {{std::nullopt, false}, {std::string(100, 'x'), false},
                        {std::string(101, 'x'), true}};
  for (const Case& c : cases) {
    auto set = Present(c.bytes);
    EXPECT_EQ(HasEmbeddedBinary(), c.present) << (c.bytes ? c.bytes->size() : 0);
    EXPECT_EQ(set->reads(), 0);
  }
}

TEST_F(EmbeddedTest, ValidateArchitectureMessages) {
  const std::string mismatch_tail =
      " \u2014 this is a build error, please report it at " WISPEN_ISSUE_TRACKER;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    HostWords host;
    std::string error;  // empty: fits
  };
  const HostWords linux_amd64{"linux", "amd64"};
  const HostWords linux_arm64{"linux", "arm64"};
  const HostWords windows{"windows", "amd64"};
  const HostWords darwin{"darwin", "arm64"};
  const Case cases[] = {
      {"absent", std::nullopt, linux_amd64, "embedded binary too small to validate"},
      {"empty", std::string(), linux_amd64, "embedded binary too small to validate"},
      {"three bytes", std::string("\x7f" "EL"), linux_amd64,
       "embedded binary too small to validate"},
      {"text", std::string("#!/bin/sh\necho hooks\n"), linux_amd64,
       "embedded binary has unrecognized format (not Mach-O, ELF, or PE)"},
      {"truncated ELF header", Elf(62).substr(0, 40), linux_amd64,
       "embedded binary has unrecognized format (not Mach-O, ELF, or PE)"},
      {"ELF amd64 on linux/amd64", Elf(62), linux_amd64, ""},
      {"ELF arm64 on linux/arm64", Elf(183), linux_arm64, ""},
      {"ELF arm64 on linux/amd64", Elf(183), linux_amd64,
       "architecture mismatch: embedded hooks binary is linux/arm64 but this CLI is linux/amd64" +
           mismatch_tail},
      {"ELF i386 on linux/amd64", Elf(3), linux_amd64,
       "architecture mismatch: embedded hooks binary is linux/unknown(0x3) but this CLI is "
       "linux/amd64" +
           mismatch_tail},
      {"PE on linux", Pe(0x8664), linux_amd64,
       "embedded binary is a Windows PE binary but runtime OS is linux"},
      {"Mach-O on linux", Macho(0x01000007), linux_amd64,
       "embedded binary is a macOS Mach-O binary but runtime OS is linux"},
      {"ELF on windows", Elf(62), windows,
       "embedded binary is a Linux ELF binary but runtime OS is windows"},
      {"Mach-O on windows", Macho(0x0100000C), windows,
       "embedded binary is a macOS Mach-O binary but runtime OS is windows"},
      {"PE amd64 on windows", Pe(0x8664), windows, ""},
      {"PE arm64 on windows/amd64", Pe(0xAA64), windows,
       "architecture mismatch: embedded hooks binary is windows/arm64 but this CLI is "
       "windows/amd64" +
           mismatch_tail},
      {"PE i386 on windows/amd64", Pe(0x14C), windows,
       "architecture mismatch: embedded hooks binary is windows/unknown(0x14c) but this CLI is "
       "windows/amd64" +
           mismatch_tail},
      {"Mach-O arm64 on darwin/arm64", Macho(0x0100000C), darwin, ""},
      {"ELF on darwin", Elf(183), darwin,
       "embedded binary is a Linux ELF binary but runtime OS is darwin"},
  };
  for (const Case& c : cases) {
    Present(c.bytes, c.host);
    Status st = ValidateArchitecture();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(EmbeddedTest, HookBinaryIsReadOnceAcrossCallsAndThreads) {
  auto set = Present(Elf(62));
  std::vector<std::thread> threads;
  std::vector<std::string_view> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = HookBinary(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ValidateArchitecture());
  EXPECT_TRUE(ValidateArchitecture());
  EXPECT_EQ(set->reads(), 1);
  for (std::string_view s : seen) EXPECT_EQ(s.data(), seen[0].data());
  EXPECT_EQ(seen[0], Elf(62));
}

}  // namespace
}  // namespace wispen::embedded
