// `wispen cloud claude-web`: the setup script, and a run of it against a
// local release in a private mount namespace.
#include "runtimes/claude/cmd/web.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_testsupport.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"
#include "runtimes/claude/install/cloud.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace ts = selfupdate::testsupport;

TEST(ClaudeWebSetup, ScriptIsStrictShell) {
  testutil::Override keys{
      selfupdate::pinnedReleaseKeys,
      [] { return std::vector<std::string>{"00112233445566778899AABBCCDDEEFF00112233"}; }};
  auto web = RenderClaudeWebSetup("v1.3.60");
  ASSERT_TRUE(web) << web.error().Message();
  EXPECT_TRUE(web->starts_with("set -euo pipefail\n"));
}

// The Claude web script run for real: a curl stand-in serves a release from a
// local folder, gpgv checks the signature with a key made for the test, and
// /tmp is a private tmpfs of a mount namespace of the test's own, so the
// script's fixed paths touch nothing of this machine.
class ClaudeWebScriptRunTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (::geteuid() != 0 || !UnshareWorks()) {
      GTEST_SKIP() << "needs root and mount namespaces to give the script its own /tmp";
    }
    fixture_ = TempDir() / "fixture";
    fs::create_directories(fixture_ / "release");
    fs::create_directories(fixture_ / "bin");
    fs::create_directories(fixture_ / "repo");
    testutil::WriteFileOrDie(fixture_ / "wispen-cli", "");  // where the built wispen is bound
    ASSERT_TRUE(Succeeds({"git", "init", "-q", (fixture_ / "repo").string()}));
    // The stand-in maps each URL to the file of the same name.
    testutil::WriteFileOrDie(
        fixture_ / "bin" / "curl",
        "#!/bin/bash\n"
        "url=\"\" out=\"\"\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift 2;; -*) shift;;"
        " *) url=\"$1\"; shift;; esac; done\n"
        "echo \"$url\" >> /mnt/curl.log\n"
        "cp \"/mnt/release/${url##*/}\" \"$out\"\n");
    fs::permissions(fixture_ / "bin" / "curl", fs::perms::owner_all);
  }

  static bool Succeeds(std::vector<std::string> argv) {
    sys::RunOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    return sys::RunProgram(o).Succeeded();
  }

  static bool UnshareWorks() {
    return Succeeds({"unshare", "--mount", "--propagation", "private", "true"});
  }

  // Publishes the archive under the name the script asks for, with
  // checksums.txt signed by `signer`.
  void Publish(const std::string& archive, const ts::Keys::Key& signer, bool corrupt = false) {
    struct utsname u {};
    ::uname(&u);
    const std::string machine = u.machine;
    const std::string arch = machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
    const std::string name = "wispen_1.3.60_linux_" + arch + ".tar.gz";
    const std::string sums = crypto::Sha256Hex(archive) + "  " + name + "\n";
    testutil::WriteFileOrDie(fixture_ / "release" / name, corrupt ? archive + "x" : archive);
    testutil::WriteFileOrDie(fixture_ / "release" / "checksums.txt", sums);
    testutil::WriteFileOrDie(fixture_ / "release" / "checksums.txt.sig",
                             ts::Keys::Get().Sign(signer, sums));
    testutil::WriteFileOrDie(fixture_ / "release" / "wispen-release-key.gpg",
                             ts::Keys::Get().release().public_binary);
  }

  // Runs the script with the fixture at /mnt and a fresh tmpfs on /tmp; the
  // script's files under /tmp/wispen are listed into /mnt/after.txt.
  sys::RunResult RunScript(const std::string& script) {
    testutil::WriteFileOrDie(fixture_ / "setup.sh", script);
    const std::string inner =
        "set -e; mount --bind \"$FIXTURE\" /mnt; mount --bind \"$WISPEN_CLI\" /mnt/wispen-cli; "
        "mount -t tmpfs tmpfs /tmp; "
        "export PATH=/mnt/bin:$PATH WISPEN_CLOUD_REPO_DIR=/mnt/repo; "
        "set +e; bash /mnt/setup.sh; rc=$?; "
        "(cd /tmp && find wispen -type f | sort) > /mnt/after.txt; exit $rc";
    sys::RunOptions o;
    o.argv = {"unshare", "--mount", "--propagation", "private", "bash", "-c", inner};
    o.search_path = true;
    o.env =
        std::vector<std::string>{"FIXTURE=" + fixture_.string(), "PATH=" + sys::GetenvOr("PATH"),
                                 "HOME=" + Home().string(), "WISPEN_CLI=" + BuiltWispen()};
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    o.deadline = std::chrono::seconds(60);
    return sys::RunProgram(o);
  }

  static std::string BuiltWispen() { return std::string(WISPEN_BINARY_DIR) + "/cmd/wispen"; }

  // The release's CLI hands over to the built one, bound at /mnt/wispen-cli
  // before /tmp is covered (the build folder may itself lie under /tmp);
  // packing the whole executable would only cost time.
  std::string Archive() {
    EXPECT_TRUE(fs::exists(BuiltWispen())) << BuiltWispen();
    return ts::Tarball(
        {{"wispen", "#!/bin/sh\nexec /mnt/wispen-cli \"$@\"\n"}, {"wispen-hooks", "#!/bin/sh\n"}});
  }

  fs::path fixture_;
};

TEST_F(ClaudeWebScriptRunTest, InstallsHooksFromAVerifiedRelease) {
  testutil::Override pinned{
      selfupdate::pinnedReleaseKeys,
      [] { return std::vector<std::string>{ts::Keys::Get().release().fingerprint}; }};
  auto script = RenderClaudeWebSetup("v1.3.60");
  ASSERT_TRUE(script) << script.error().Message();
  const std::string archive = Archive();
  Publish(archive, ts::Keys::Get().release());
  sys::RunResult r = RunScript(*script);
  ASSERT_TRUE(r.Succeeded()) << r.output << r.error_output;
  EXPECT_EQ(r.output, "Wispen hooks installed at /mnt/repo/.claude/settings.local.json\n");
  EXPECT_EQ(testutil::ReadFileOrDie(fixture_ / "repo" / ".claude" / "settings.local.json"),
            endpoint::hooks::RenderClaudeWebHooks("/tmp/wispen/bin/wispen-hooks",
                                                  "/tmp/wispen/runtime.jsonl"));
  EXPECT_TRUE(testutil::ReadFileOrDie(fixture_ / "repo" / ".git" / "info" / "exclude")
                  .ends_with(".claude/settings.local.json\n.claude/settings.json\n"));

  // Signed by a key that is not pinned, or an archive that does not match its
  // signed digest: nothing is unpacked.
  for (bool corrupt : {false, true}) {
    Publish(archive, corrupt ? ts::Keys::Get().release() : ts::Keys::Get().other(), corrupt);
    r = RunScript(*script);
    EXPECT_EQ(r.ExitCode(), 1) << corrupt;
    EXPECT_NE(r.error_output.find("wispen release archive failed verification\n"),
              std::string::npos)
        << r.error_output;
    const std::string after = testutil::ReadFileOrDie(fixture_ / "after.txt");
    EXPECT_EQ(after.find("wispen/bin/"), std::string::npos) << after;
  }
}

}  // namespace
}  // namespace wispen::cmd
