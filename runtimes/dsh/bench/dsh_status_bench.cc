// DeepSeek Harness hook status over a Harness home with ten profiles (each
// with its own bridge at the dsh version) and two patch layers, one of which
// mounts the bridge by path. The probe finds dsh as a package on disk, so no
// process is started.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/dsh/install/dsh.h"

namespace {

namespace fs = std::filesystem;
namespace eh = wispen::endpoint::hooks;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void Package(const fs::path& dir, const std::string& name, bool peer) {
  Write(dir / "package.json",
        "{\"name\":\"" + name + "\",\"version\":\"1.3.0\"" +
            (peer ? ",\"peerDependencies\":{\"@deepseek-ai/dsh-hook-protocol\":\"*\"}" : "") + "}");
}

void Bridge(const fs::path& base) {
  Package(base / "node_modules/@deepseek-ai/dsh-hooks-claude-code",
          "@deepseek-ai/dsh-hooks-claude-code", true);
  Package(base / "node_modules/@deepseek-ai/dsh-hook-protocol", "@deepseek-ai/dsh-hook-protocol",
          false);
}

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/wispen-dsh-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ProgramData", (root / "programdata").c_str(), 1);
    ::setenv("DSH_HOME", (root / "dh").c_str(), 1);
    const fs::path pkg = root / "global/lib/node_modules/@deepseek-ai/dsh";
    Package(pkg, "@deepseek-ai/dsh", false);
    Bridge(pkg);
    Write(pkg / "lib/bin.js", "#!/usr/bin/env node\n");
    fs::permissions(pkg / "lib/bin.js", fs::perms::owner_all);
    fs::create_directories(root / "bin");
    fs::create_symlink(pkg / "lib/bin.js", root / "bin/dsh");
    ::setenv("PATH", (root / "bin").c_str(), 1);
    const fs::path hooks = root / "dh/wispen-endpoint-hooks.json";
    for (int i = 0; i < 10; ++i) Bridge(root / "dh/profiles" / ("p" + std::to_string(i)));
    Bridge(root / "mount");
    Write(root / "dh/cordis.patch.yml",
          "# user entries\n- insert:\n    - id: other\n      name: some-plugin\n");
    Write(root / "dh/profiles/p3/cordis.patch.yml",
          "- name: " + (root / "mount/node_modules/@deepseek-ai/dsh-hooks-claude-code").string() +
              "\n  config:\n    configPath: " + hooks.string() + "\n");
    if (!eh::InstallDsh("user", "", true)) ::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

void BM_DshHookStatus(benchmark::State& state) {
  static Fixture fixture;
  for (auto _ : state) {
    eh::DshStatus s = eh::DshHookStatus("user", "", true);
    if (!s.Installed || !s.Active || s.Bridge->Profiles.size() != 10) {
      state.SkipWithError("unexpected status");
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DshHookStatus)->Unit(benchmark::kMicrosecond);

}  // namespace
