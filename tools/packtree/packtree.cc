// wispen-packtree: reads YAML files with the program's own YAML reader and
// writes each file's tree in the compact encoding, for the built-in rule
// pack to carry its trees instead of reading its YAML at every start.
//
//   wispen-packtree OUT_DIR FILE...
//
// Writes OUT_DIR/<file name>.tree for each FILE. A file that does not read
// as YAML is an error on standard error with exit status 1, so the build
// stops rather than carrying a pack that would not load.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/threatrules/parsed_tree.h"

namespace {

namespace fs = std::filesystem;

bool ReadAll(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes beside the target and renames, so an interrupted build never leaves
// a partial tree that a later build takes as current.
bool WriteAll(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wispen-packtree OUT_DIR FILE...\n");
    return 1;
  }
  fs::path out_dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    fs::path in = argv[i];
    std::string text;
    if (!ReadAll(in, text)) {
      std::fprintf(stderr, "wispen-packtree: read %s failed\n", in.c_str());
      return 1;
    }
    auto tree = wispen::yaml::ParseYaml(text);
    if (!tree) {
      std::fprintf(stderr, "wispen-packtree: %s: %s\n", in.c_str(), tree.error().Message().c_str());
      return 1;
    }
    std::string encoded = wispen::morvellanobserve::threatrules::EncodeTree(*tree);
    auto back = wispen::morvellanobserve::threatrules::DecodeTree(encoded);
    if (!back || !wispen::morvellanobserve::threatrules::SameTree(*back, *tree)) {
      std::fprintf(stderr, "wispen-packtree: %s: the encoded tree does not read back equal\n", in.c_str());
      return 1;
    }
    fs::path out = out_dir / (in.filename().string() + ".tree");
    if (!WriteAll(out, encoded)) {
      std::fprintf(stderr, "wispen-packtree: write %s failed\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
