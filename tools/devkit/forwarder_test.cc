// The forwarder subcommand of the built wispen-devkit, its units checked by
// their formats' own readers: python3's plistlib and systemd-analyze.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

const std::string kDevkit = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";

struct Ran {
  int code = -1;
  std::string out, err;
};

class DevkitForwarder : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    bin_ = TempDir() / "bin";
    fs::create_directories(bin_);
    // systemctl answers every call with success and records it.
    testutil::WriteFileOrDie(
        bin_ / "systemctl",
        "#!/bin/sh\necho \"systemctl $*\" >> '" + (TempDir() / "calls").string() + "'\nexit 0\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
  }
  Ran Sh(const std::string& line) {
    fs::path script = TempDir() / "run.sh", out = TempDir() / "out", err = TempDir() / "err";
    testutil::WriteFileOrDie(script, "PATH='" + bin_.string() + "':/usr/bin:/bin:$PATH\n{ " + line +
                                         "\n} >'" + out.string() + "' 2>'" + err.string() +
                                         "' </dev/null\n");
    int status = std::system(("bash '" + script.string() + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
  Ran Devkit(const std::string& args) { return Sh("'" + kDevkit + "' forwarder " + args); }
  std::string PlistJSON(const std::string& path) {
    Ran r =
        Sh("python3 -c 'import json,plistlib,sys; "
           "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\")),sort_keys=True))' '" +
           path + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  fs::path bin_;
};

// `run --forwarder DIR` puts the Sentinel forwarder's service in the
// directory stand-in too.
TEST_F(DevkitForwarder, RunPutsTheSentinelForwarderInTheDirectoryStandIn) {
  const std::string services = (TempDir() / "services").string();
  const std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, "{\"event\":1}\n");
  const std::string run = "'" + kDevkit + "' run --forwarder '" + services +
                          "' -- endpoint sentinel forwarder ";
  Ran installed = Sh(
      "printf 'sec\\n' | " + run +
      "install --system --endpoint https://dce.example.test --dcr-immutable-id "
      "dcr-0123456789abcdef0123456789abcdef --tenant-id 72f988bf-86f1-41af-91ab-2d7cd011db47 "
      "--client-id 11111111-2222-3333-4444-555555555555 --client-secret-stdin --vector '" +
      std::string(WISPEN_FAKE_VECTOR) + "' --log-path '" + log + "'");
  EXPECT_EQ(installed.code, 0) << installed.err;
  EXPECT_TRUE(installed.out.starts_with("Sentinel forwarder installed.\n"
                                        "  Service: com.wispen.endpoint.sentinel-forwarder "
                                        "(running=true)\n"))
      << installed.out;
  EXPECT_TRUE(fs::exists(fs::path(services) / "com.wispen.endpoint.sentinel-forwarder" /
                         "unit.json"));
  Ran removed = Sh(run + "remove --system");
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Sentinel forwarder removed, with its settings and credential.\n");
  EXPECT_FALSE(fs::exists(fs::path(services) / "com.wispen.endpoint.sentinel-forwarder" /
                          "unit.json"));
}

TEST_F(DevkitForwarder, PlistsReadByPlistlib) {
  std::string root = (TempDir() / "root").string();
  Ran w = Devkit("write-unit --spec netd --system --platform darwin --root '" + root +
                 "' --program '/opt/wispen/bin/wispen-netd' --config '/var/lib/w&x/netd.json'");
  ASSERT_EQ(w.code, 0) << w.err;
  std::string plist = root + "/Library/LaunchDaemons/com.wispen.endpoint.netd.plist";
  EXPECT_EQ(w.out, plist + "\n");
  std::string logs = root + "/Library/Logs/Wispen/com.wispen.endpoint.netd";
  EXPECT_EQ(PlistJSON(plist),
            "{\"KeepAlive\": true, \"Label\": \"com.wispen.endpoint.netd\", \"ProgramArguments\": "
            "[\"/opt/wispen/bin/wispen-netd\", \"--config\", \"/var/lib/w&x/netd.json\"], "
            "\"RunAtLoad\": true, \"Sockets\": {\"Listener\": {\"SockFamily\": \"IPv4\", "
            "\"SockNodeName\": \"127.0.0.1\", \"SockServiceName\": \"8899\", \"SockType\": "
            "\"stream\"}}, \"StandardErrorPath\": \"" +
                logs + ".err\", \"StandardOutPath\": \"" + logs +
                ".out\", \"ThrottleInterval\": 10}\n");
  Ran current =
      Devkit("unit-current --spec netd --system --platform darwin --root '" + root +
             "' --program '/opt/wispen/bin/wispen-netd' --config '/var/lib/w&x/netd.json'");
  EXPECT_EQ(current.code, 0) << current.err;
  EXPECT_EQ(current.out, "true\n");
  Ran stale = Devkit("unit-current --spec netd --system --platform darwin --root '" + root +
                     "' --program /other --config '/var/lib/w&x/netd.json'");
  EXPECT_EQ(stale.out, "false\n");

  Ran s = Devkit("write-unit --spec sentinel --system --platform darwin --root '" + root +
                 "' --program /v --config /c --env AZURE_AUTHORITY_HOST=login.example --env BARE");
  ASSERT_EQ(s.code, 0) << s.err;
  std::string sj =
      PlistJSON(root + "/Library/LaunchDaemons/com.wispen.endpoint.sentinel-forwarder.plist");
  EXPECT_NE(sj.find("\"EnvironmentVariables\": {\"AZURE_AUTHORITY_HOST\": \"login.example\", "
                    "\"BARE\": \"\"}"),
            std::string::npos)
      << sj;
  EXPECT_NE(sj.find("[\"/v\", \"--config\", \"/c\", \"--graceful-shutdown-limit-secs\", \"10\"]"),
            std::string::npos)
      << sj;
}

TEST_F(DevkitForwarder, SystemdUnitsVerifyAndErrors) {
  std::string root = (TempDir() / "root").string();
  std::string program = (bin_ / "vector").string();
  testutil::WriteFileOrDie(program, "#!/bin/sh\nexit 0\n");
  ::chmod(program.c_str(), 0755);
  std::string common = "--system --kind systemd --systemd-init yes --root '" + root +
                       "' --program '" + program + "' --config /etc/wispen/vector.yaml";
  for (const char* spec : {"cloud", "sentinel"}) {
    Ran w = Devkit(std::string("write-unit --spec ") + spec + " " + common +
                   " --env AZURE_AUTHORITY_HOST=login.example");
    ASSERT_EQ(w.code, 0) << w.err;
    std::string unit = w.out.substr(0, w.out.size() - 1);
    Ran v = Sh("systemd-analyze verify '" + unit + "'");
    EXPECT_EQ(v.out + v.err, "") << unit;
    EXPECT_EQ(v.code, 0);
  }
  EXPECT_EQ(testutil::ReadFileOrDie(TempDir() / "calls"),
            "systemctl daemon-reload\nsystemctl daemon-reload\n");
  Ran path = Devkit("unit-path --spec cloud --user --kind systemd");
  EXPECT_EQ(path.out,
            (Home() / ".config/systemd/user/wispen-morvellan-forwarder.service").string() + "\n");
  Ran missing = Devkit("unit-current --spec cloud --user --kind systemd --program /p --config /c");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  Ran unsupported = Devkit("load --spec cloud --system --kind systemd --systemd-init no");
  EXPECT_EQ(unsupported.code, 1);
  EXPECT_NE(
      unsupported.err.find(
          "systemd is not PID 1 on this host, so the forwarder cannot be installed as a service"),
      std::string::npos)
      << unsupported.err;
  Ran unload = Devkit("unload --spec cloud --system --kind systemd --systemd-init no");
  EXPECT_EQ(unload.code, 0) << unload.err;
  Ran status = Devkit("status --spec netd --system --kind none");
  EXPECT_EQ(
      status.out,
      "{\"label\":\"com.wispen.endpoint.netd\",\"loaded\":false,\"running\":false,\"message\":"
      "\"the Morvellan forwarder needs launchd or systemd to stay running; on this host run "
      "Vector yourself with the config from `wispen endpoint morvellan install-pack`\","
      "\"kind\":\"none\"}\n");
  EXPECT_EQ(Devkit("status --spec nope").code, 1);
}

}  // namespace
}  // namespace wispen::devkit
