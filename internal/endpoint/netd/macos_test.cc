#include <gtest/gtest.h>

#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/netd/netd_detail.h"
#include "internal/endpoint/netd/netd_support_test.h"

namespace wispen::endpoint::netd {
namespace {

using detail::PlistValue;
using testing::NetdTest;
namespace fs = std::filesystem;
using testing::Preferences;

TEST_F(NetdTest, ListingAndProxyReading) {
  mac_.listing = {"An asterisk (*) denotes that a network service is disabled.", "Wi-Fi",
                  "*Bluetooth PAN", "", "  Thunderbolt Bridge  "};
  auto names = detail::networkServices();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
  mac_.failing["networksetup -listallnetworkservices"] = "denied\n";
  auto failed = detail::networkServices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "networksetup -listallnetworkservices: exit status 1: denied");

  struct Case {
    testing::FakeProxy proxy;
    bool ours;
    std::string conflict;
  };
  const std::string pac = PACURL();
  const Case cases[] = {
      {{}, false, ""},
      {{pac, true}, true, ""},
      {{"http://wpad/proxy.pac", false}, false, ""},  // switched off: no conflict
      {{"http://wpad/proxy.pac", true},
       false,
       "uses the proxy configuration at http://wpad/proxy.pac"},
      {{pac, true, false, true}, true, "uses an HTTPS proxy"},
      {{"", false, true}, false, "uses an HTTP proxy"},
      {{"", false, false, false, true}, false, "uses a SOCKS proxy"},
      {{"", false, false, false, false, true}, false, "discovers its proxy automatically"},
  };
  for (const auto& c : cases) {
    mac_.proxies["Ethernet"] = c.proxy;
    auto p = detail::readProxy("Ethernet");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->autoURL, c.proxy.url);
    EXPECT_EQ(p->ours(), c.ours) << c.proxy.url;
    EXPECT_EQ(p->conflict(), c.conflict) << c.proxy.url;
  }
  // A lower-case "yes" is not "Yes"; the last line of a key wins.
  testutil::Override lower{
      runCommand, [](const std::string&, const std::vector<std::string>& a) {
        if (a[0] == "-getautoproxyurl") {
          return CommandOutput{"URL: x\nEnabled: yes\nURL: " + PACURL() + "\n", std::nullopt};
        }
        return CommandOutput{"Enabled: No\n", std::nullopt};
      }};
  auto p = detail::readProxy("Wi-Fi");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->autoURL, PACURL());
  EXPECT_FALSE(p->autoEnabled);
  auto unknown = [] {
    testutil::Override o{runCommand, [](const std::string&, const std::vector<std::string>&) {
                           return CommandOutput{"** Error\n", errors::New("exit status 4")};
                         }};
    return detail::readProxy("Nope \"x\"");
  }();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "networksetup -getautoproxyurl \"Nope \\\"x\\\"\": exit status 4: ** Error");
}

TEST_F(NetdTest, ClearPACURLsScriptsOnlyStrayValidIdentifiers) {
  const std::string url = "<key>ProxyAutoConfigURLString</key><string>" + PACURL() + "</string>";
  preferences_ = Preferences({
      {"BBBB-0002", url + "<key>ProxyAutoConfigEnable</key><integer>0</integer>"},
      {"AAAA-0001", url},  // no enable value: counts as 0
      {"CCCC-0003", url + "<key>ProxyAutoConfigEnable</key><integer>1</integer>"},
      {"bad;id", url + "<key>ProxyAutoConfigEnable</key><integer>0</integer>"},
      {"DDDD-0004", "<key>ProxyAutoConfigURLString</key><string>http://other/p.pac</string>"},
      {"EEEE-0005", url + "<key>ProxyAutoConfigEnable</key><string>0</string>"},
  });
  auto kept = detail::servicesKeepingPACURL();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"AAAA-0001", "BBBB-0002", "EEEE-0005"}));
  ASSERT_TRUE(detail::clearPACURLs());
  ASSERT_EQ(mac_.inputs.size(), 3u);
  EXPECT_EQ(mac_.inputs[0],
            "lock\n"
            "get /NetworkServices/AAAA-0001/Proxies\n"
            "d.remove ProxyAutoConfigURLString\n"
            "set /NetworkServices/AAAA-0001/Proxies\n"
            "commit\n"
            "apply\n"
            "unlock\n"
            "quit\n");
  for (const auto& in : mac_.inputs) EXPECT_EQ(in.find("bad;id"), std::string::npos);
  EXPECT_EQ(mac_.Count("scutil --prefs"), 3);

  // A printed warning is a failure; every identifier is still tried.
  mac_.inputs.clear();
  mac_.scutil_output = "Warning: could not apply\n";
  auto warned = detail::clearPACURLs();
  ASSERT_FALSE(warned);
  EXPECT_EQ(mac_.inputs.size(), 3u);
  EXPECT_EQ(warned.error().Message(),
            "removing wispen-netd's proxy address from network service AAAA-0001: scutil --prefs: "
            "Warning: could not apply\n"
            "removing wispen-netd's proxy address from network service BBBB-0002: scutil --prefs: "
            "Warning: could not apply\n"
            "removing wispen-netd's proxy address from network service EEEE-0005: scutil --prefs: "
            "Warning: could not apply");
  preferences_ = "not xml";
  auto bad = detail::clearPACURLs();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "finding network services that keep wispen-netd's proxy address: reading the network "
      "preferences: "))
      << bad.error().Message();
}

TEST_F(NetdTest, TrustAndUntrust) {
  fs::path cert = TempDir() / "ca.pem";
  const std::string sha1 = "89abcdef0123456789abcdef0123456789abcdef";
  testutil::WriteFileOrDie(cert, sha1 + "\n");
  auto before = detail::caTrusted(sha1);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(detail::trustCA(cert.string()));
  EXPECT_EQ(mac_.calls.back(),
            "security add-trusted-cert -d -r trustRoot -p ssl -k "
            "/Library/Keychains/System.keychain " +
                cert.string());
  auto trusted = detail::caTrusted(sha1);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(*trusted);
  EXPECT_FALSE(*detail::caTrusted(""));
  CA ca{cert.string(), sha1, "", ""};
  // Twice: the second run meets "not found" answers and succeeds.
  ASSERT_TRUE(detail::untrustCA(ca));
  ASSERT_TRUE(detail::untrustCA(ca));
  EXPECT_EQ(mac_.Count("security remove-trusted-cert -d " + cert.string()), 2);
  EXPECT_EQ(
      mac_.Count("security delete-certificate -Z " + sha1 + " /Library/Keychains/System.keychain"),
      2);
  EXPECT_FALSE(*detail::caTrusted(sha1));
  mac_.failing["security delete-certificate"] = "The authorization was denied.\n";
  auto denied = detail::untrustCA(ca);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(),
            "security delete-certificate: exit status 1: The authorization was denied.");
  mac_.failing["security add-trusted-cert"] = "canceled\n";
  EXPECT_EQ(detail::trustCA(cert.string()).error().Message(),
            "trusting wispen-netd's CA: security add-trusted-cert: exit status 1: canceled");
}

TEST(Plist, ValuesAndSkippedTypes) {
  auto v = detail::decodePlist(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>s</key><string>a&amp;b</string><key>i</key><integer> -42 </integer>"
      "<key>t</key><true/><key>f</key><false/><key>r</key><real>1.5</real>"
      "<key>d</key><date>2020-01-01T00:00:00Z</date><key>b</key><data>AAAA</data>"
      "<key>n</key><integer>twelve</integer>"
      "<key>a</key><array><string>x</string><real>2</real><integer>7</integer></array>"
      "</dict></plist>");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(*v);
  const auto& d = (*v)->dict;
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d.at("s").text, "a&b");
  EXPECT_EQ(d.at("i").integer, -42);
  EXPECT_TRUE(d.at("t").boolean);
  EXPECT_EQ(d.at("f").kind, PlistValue::Kind::kBool);
  EXPECT_FALSE(d.at("f").boolean);
  EXPECT_EQ(d.count("r") + d.count("d") + d.count("b") + d.count("n"), 0u);
  ASSERT_EQ(d.at("a").array.size(), 2u);
  EXPECT_EQ(d.at("a").array[1].integer, 7);

  // No entity is expanded: a document declaring one is refused.
  auto entity = detail::decodePlist(
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"boom\">]>"
      "<plist><dict><key>k</key><string>&x;</string></dict></plist>");
  EXPECT_FALSE(entity);
  EXPECT_FALSE(detail::decodePlist("<plist>"));
  EXPECT_FALSE(detail::decodePlist("<plist></plist>"));
}

}  // namespace
}  // namespace wispen::endpoint::netd
