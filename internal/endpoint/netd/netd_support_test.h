// Test support for the proxy control: a small Mac that answers the
// networksetup, scutil and security runs and records them, a launchctl that
// keeps one job's loaded state, and a fixture that puts them in place with
// the platform value "darwin".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/netd/netd_detail.h"
#include "internal/endpoint/service/service.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::netd::testing {

namespace fs = std::filesystem;

struct FakeProxy {
  std::string url;  // "" prints "(null)"
  bool enabled = false;
  bool web = false, secure = false, socks = false, discovery = false;
};

class FakeMac {
 public:
  std::vector<std::string> listing = {"An asterisk (*) denotes that a network service is disabled.",
                                      "Wi-Fi", "*Bluetooth PAN", "Ethernet"};
  std::map<std::string, FakeProxy> proxies = {
      {"Wi-Fi", {}}, {"Bluetooth PAN", {}}, {"Ethernet", {}}};
  std::map<std::string, std::string> keychain;  // sha1 -> cert path
  std::set<std::string> trusted;                // sha1
  // A command line starting with one of these fails with the given output.
  std::map<std::string, std::string> failing;
  std::vector<std::string> calls;
  std::vector<std::string> inputs;  // standard input of each scutil run
  std::string scutil_output;        // printed by every scutil run

  CommandOutput Run(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    for (const auto& [prefix, out] : failing) {
      if (line.starts_with(prefix)) return {out, errors::New("exit status 1")};
    }
    if (program == "networksetup") return Networksetup(args);
    if (program == "security") return Security(args);
    if (program == "scutil") return {scutil_output, std::nullopt};
    return service::RunTool(program, args);
  }

  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  static std::string YesNo(bool b) { return b ? "Yes" : "No"; }

  CommandOutput Networksetup(const std::vector<std::string>& a) {
    if (a[0] == "-listallnetworkservices") {
      std::string out;
      for (const auto& l : listing) out += l + "\n";
      return {out, std::nullopt};
    }
    auto it = proxies.find(a.size() > 1 ? a[1] : "");
    if (it == proxies.end()) {
      return {"** Error: The parameters were not valid.\n", errors::New("exit status 4")};
    }
    FakeProxy& p = it->second;
    if (a[0] == "-getautoproxyurl") {
      return {"URL: " + (p.url.empty() ? std::string("(null)") : p.url) +
                  "\nEnabled: " + YesNo(p.enabled) + "\n",
              std::nullopt};
    }
    if (a[0] == "-getwebproxy")
      return {"Enabled: " + YesNo(p.web) + "\nServer: \nPort: 0\n", std::nullopt};
    if (a[0] == "-getsecurewebproxy") return {"Enabled: " + YesNo(p.secure) + "\n", std::nullopt};
    if (a[0] == "-getsocksfirewallproxy")
      return {"Enabled: " + YesNo(p.socks) + "\n", std::nullopt};
    if (a[0] == "-getproxyautodiscovery") {
      return {std::string("Auto Proxy Discovery: ") + (p.discovery ? "On" : "Off") + "\n",
              std::nullopt};
    }
    if (a[0] == "-setautoproxyurl") {
      p.url = a[2];
      p.enabled = true;
      return {};
    }
    if (a[0] == "-setautoproxystate") {
      p.enabled = a[2] == "on";
      return {};
    }
    return {"unknown option\n", errors::New("exit status 1")};
  }

  CommandOutput Security(const std::vector<std::string>& a) {
    const CommandOutput missing{
        "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
        "keychain.\n",
        errors::New("exit status 44")};
    if (a[0] == "add-trusted-cert") {
      auto bytes = sys::ReadFile(a.back());
      if (!bytes) return {"Error reading file " + a.back() + "\n", errors::New("exit status 1")};
      std::string sha1(sys::TrimSpace(*bytes));
      keychain[sha1] = a.back();
      trusted.insert(sha1);
      return {};
    }
    if (a[0] == "remove-trusted-cert") {
      for (const auto& [sha1, path] : keychain) {
        if (path == a.back() && trusted.erase(sha1)) return {};
      }
      return {
          "SecTrustSettingsRemoveTrustSettings: The specified item could not be found in the "
          "keychain.\n",
          errors::New("exit status 1")};
    }
    if (a[0] == "delete-certificate") {
      if (keychain.erase(a[2])) {
        trusted.erase(a[2]);
        return {};
      }
      return missing;
    }
    if (a[0] == "find-certificate") {
      std::string out;
      for (const auto& [sha1, path] : keychain) {
        out += "SHA-256 hash: FFFF\nSHA-1 hash: " + sha1 +
               "\nkeychain: \"/Library/Keychains/System.keychain\"\n";
      }
      return {out, std::nullopt};
    }
    if (a[0] == "trust-settings-export") {
      if (trusted.empty())
        return {"SecTrustSettingsCreateExternalRepresentation: No Trust Settings were found.\n",
                errors::New("exit status 1")};
      std::string xml = "<plist><dict><key>trustList</key><dict>";
      for (const auto& s : trusted) xml += "<key>" + s + "</key><dict/>";
      xml += "</dict></dict></plist>\n";
      testutil::WriteFileOrDie(a.back(), xml);
      return {};
    }
    return {"unknown\n", errors::New("exit status 1")};
  }
};

// launchctl keeping one job: bootstrap loads it, bootout removes it.
struct FakeLaunchctl {
  bool loaded = false;
  bool starts = true;  // a loaded job runs
  std::vector<std::string> calls;
  service::ToolOutput Run(const std::vector<std::string>& a) {
    std::string line;
    for (const auto& x : a) line += (line.empty() ? "" : " ") + x;
    calls.push_back(line);
    const service::ToolOutput unknown{
        "Could not find service \"com.wispen.endpoint.netd\" in domain for system\n",
        errors::New("exit status 113")};
    if (a[0] == "bootstrap") loaded = true;
    if (a[0] == "bootout") {
      if (!loaded) return unknown;
      loaded = false;
    }
    if (a[0] == "print") {
      if (!loaded) return unknown;
      return {starts ? "state = running\n\tpid = 4242\n" : "state = waiting\n", std::nullopt};
    }
    if (a[0] == "kickstart" && !loaded) return unknown;
    return {};
  }
};

// A network preferences file with the given services' proxy dictionaries
// (identifier, then the inner XML of its Proxies dictionary).
inline std::string Preferences(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
      "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
      "<dict>\n  <key>NetworkServices</key>\n  <dict>\n";
  for (const auto& [id, proxies] : services) {
    xml += "    <key>" + id + "</key>\n    <dict>\n      <key>Proxies</key>\n      <dict>" +
           proxies + "</dict>\n    </dict>\n";
  }
  xml += "  </dict>\n</dict>\n</plist>\n";
  return xml;
}

class NetdTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    daemons_.emplace(service::LaunchDaemonsDir, (TempDir() / "LaunchDaemons").string());
    logs_.emplace(service::LaunchdSystemLogDir, (TempDir() / "Logs").string());
    fs::create_directories(TempDir());
    program_ = (TempDir() / "wispen-netd").string();
    fs::copy_file(WISPEN_FAKE_NETD, program_);
    log_path_ = (TempDir() / "logs" / "wispen.jsonl").string();
  }
  void TearDown() override {
    logs_.reset();
    daemons_.reset();
    TempHomeTest::TearDown();
  }
  fs::path StateDir() const { return ProgramData() / "Wispen" / "Endpoint" / "netd"; }
  std::vector<std::string> LaunchctlKinds() const {
    std::vector<std::string> out;
    for (const auto& c : launchctl_.calls) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }

  FakeMac mac_;
  FakeLaunchctl launchctl_;
  std::string program_, log_path_;
  std::string preferences_ = Preferences({});
  std::vector<std::chrono::nanoseconds> health_limits_;
  std::optional<Error> health_error_;
  std::optional<testutil::Override<std::string>> daemons_, logs_;
  testutil::Override<std::function<std::string()>> platform_{sys::standin::Platform,
                                                             [] { return std::string("darwin"); }};
  testutil::Override<service::ToolRunner> runLaunchctl_{
      service::runLaunchctl,
      [this](const std::vector<std::string>& a) { return launchctl_.Run(a); }};
  testutil::Override<std::function<void(std::chrono::nanoseconds)>> sleep_{
      service::Sleep, [](std::chrono::nanoseconds) {}};
  testutil::Override<decltype(runCommand)> run_{
      runCommand,
      [this](const std::string& p, const std::vector<std::string>& a) { return mac_.Run(p, a); }};
  testutil::Override<decltype(runCommandInput)> runInput_{
      runCommandInput,
      [this](const std::string& in, const std::string& p, const std::vector<std::string>& a) {
        mac_.inputs.push_back(in);
        return mac_.Run(p, a);
      }};
  testutil::Override<decltype(readNetworkPreferences)> prefs_{
      readNetworkPreferences, [this]() -> Result<std::string> { return preferences_; }};
  testutil::Override<decltype(netdBinary)> binary_{
      netdBinary, [this]() -> Result<std::string> { return program_; }};
  testutil::Override<decltype(portFree)> port_{portFree, []() -> errors::Status { return {}; }};
  testutil::Override<decltype(waitHealthy)> healthy_{
      waitHealthy, [this](std::chrono::nanoseconds limit) -> errors::Status {
        health_limits_.push_back(limit);
        if (health_error_) return *health_error_;
        return {};
      }};
  testutil::Override<decltype(timeNow)> now_{
      timeNow,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1781000000)); }};
};

}  // namespace wispen::endpoint::netd::testing
