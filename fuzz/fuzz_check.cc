#include "fuzz/fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace wispen::fuzz {

const char* current_input = "";

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)%s%s\n", what, file, line,
               *current_input ? " on input " : "", current_input);
  std::abort();
}

namespace {

std::vector<std::filesystem::path>& RunFolders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

}  // namespace

std::filesystem::path RunFolder(std::string_view name) {
  namespace fs = std::filesystem;
  std::string tmpl =
      (fs::temp_directory_path() / ("wispen-fuzz-" + std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  // The list is made before the handler is registered, so it outlives it.
  std::vector<fs::path>& folders = RunFolders();
  if (folders.empty()) {
    std::atexit([] {
      for (const fs::path& f : RunFolders()) {
        std::error_code ec;
        fs::remove_all(f, ec);
      }
    });
  }
  folders.push_back(tmpl);
  return tmpl;
}

}  // namespace wispen::fuzz
