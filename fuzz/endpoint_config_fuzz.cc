// The endpoint configuration reader (internal/runtimelog/config Load), over
// a config.json a user or an older version wrote. The input is the file;
// after a NUL byte, the rest is the forward header secrets file beside it.
// Both modes' files live in a private folder (HOME and ProgramData). After
// any file: it loads or is refused with a message; a loaded configuration
// saves, and loads again to the same configuration.
// Seeds: fuzz/corpus/endpoint_config (configurations of the install tests).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"

namespace {

namespace fs = std::filesystem;

const fs::path& ConfigBase() {
  static const fs::path base = [] {
    fs::path b = wispen::fuzz::RunFolder("config");
    fs::create_directories(b / "home");
    fs::create_directories(b / "programdata");
    ::setenv("HOME", (b / "home").c_str(), 1);
    ::setenv("ProgramData", (b / "programdata").c_str(), 1);
    return b;
  }();
  return base;
}

void WriteConfigFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

WISPEN_FUZZ_TARGET(endpoint_config) {
  namespace cfg = wispen::runtimelog::config;
  namespace json = wispen::json;
  if (size > 65536) return 0;
  (void)ConfigBase();
  std::string_view input = wispen::fuzz::Text(data, size);
  const size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  for (bool user_mode : {true, false}) {
    std::error_code ec;
    fs::remove_all(cfg::BaseDir(user_mode), ec);
    WriteConfigFile(cfg::ConfigPath(user_mode), file);
    if (nul != std::string_view::npos) {
      WriteConfigFile(cfg::OTLPForwardSecretsPath(user_mode), input.substr(nul + 1));
    }
  }
  for (bool user_mode : {true, false}) {
    auto loaded = cfg::DefaultLoad(user_mode);
    if (!loaded) {
      WISPEN_FUZZ_REQUIRE(!loaded.error().Message().empty());
      continue;
    }
    // Saving writes the record's own mode's files; the other mode's are
    // left for its own turn.
    if (loaded->user_mode != user_mode) continue;
    auto saved = cfg::DefaultSave(*loaded);
    WISPEN_FUZZ_REQUIRE(saved.has_value());
    auto again = cfg::DefaultLoad(user_mode);
    WISPEN_FUZZ_REQUIRE(again.has_value());
    WISPEN_FUZZ_REQUIRE(json::Marshal(*again) == json::Marshal(*loaded));
    const auto* a = again->destinations ? &again->destinations->otlp_forward : nullptr;
    const auto* b = loaded->destinations ? &loaded->destinations->otlp_forward : nullptr;
    if (a && b && *a && *b) WISPEN_FUZZ_REQUIRE((*a)->headers == (*b)->headers);
  }
  return 0;
}
