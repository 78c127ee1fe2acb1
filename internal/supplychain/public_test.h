// Test stand-ins of the public addresses, shared by the package's tests.
#pragma once

#include <string>
#include <vector>

#include "internal/launchpkg/launchpkg.h"
#include "internal/supplychain/purl.h"
#include "lib/testutil/testutil.h"

namespace wispen::supplychain {

inline constexpr const char* kTestNpm = "https://npm.public.invalid";
inline constexpr const char* kTestYarn = "https://yarn.public.invalid";
inline constexpr const char* kTestPyPI = "https://pypi.public.invalid/simple";
inline constexpr const char* kTestPyPIFormer = "https://pypi-former.public.invalid/simple";
inline constexpr const char* kTestGoProxy = "https://goproxy.public.invalid";

inline PublicAddresses TestAddresses() {
  return {{kTestNpm, kTestYarn},
          {kTestPyPI, kTestPyPIFormer},
          kTestGoProxy,
          {"github.com", "gitlab.com", "bitbucket.org"},
          {"go.googlesource.com", "google.golang.org", "go.uber.org", "k8s.io", "sigs.k8s.io"},
          "golang.org",
          "gopkg.in"};
}

// Holds the stand-in addresses for the check and for registry discovery.
struct TestPublic {
  testutil::Override<PublicAddresses> addresses{Public, TestAddresses()};
  testutil::Override<std::vector<std::string>> registries{
      launchpkg::PublicRegistries,
      std::vector<std::string>{kTestNpm, kTestYarn, kTestPyPI, kTestPyPIFormer}};
};

}  // namespace wispen::supplychain
