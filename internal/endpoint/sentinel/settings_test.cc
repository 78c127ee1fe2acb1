// The install options' checks, the settings file, the rendered configuration
// and Vector's check of a candidate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/endpoint/morvellan/vector.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::sentinel {
namespace {

namespace fs = std::filesystem;

const std::string kDCR = "dcr-0123456789abcdef0123456789abcdef";
const std::string kTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
const std::string kClient = "11111111-2222-3333-4444-555555555555";

InstallOptions Valid() {
  InstallOptions o;
  o.Endpoint = "https://dce.example.test";
  o.DCRImmutableID = kDCR;
  o.TenantID = kTenant;
  o.ClientID = kClient;
  o.ClientSecret = "s3cret";
  o.LogPath = "/var/log/wispen-agent/runtime.jsonl";
  return o;
}

class SettingsTest : public testutil::TempHomeTest {};

TEST_F(SettingsTest, RefusedOptionsNameTheProblem) {
  struct Case {
    const char* name;
    std::function<void(InstallOptions&)> change;
    std::string message;
  };
  const std::string upper_dcr = "dcr-0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"path", [](auto& o) { o.Endpoint = "https://h/x"; },
       R"(--endpoint "https://h/x" must be the DCR's logs ingestion URL alone, with no path)"},
      {"http", [](auto& o) { o.Endpoint = "http://h"; }, R"(--endpoint "http://h" must be an https URL)"},
      {"user", [](auto& o) { o.Endpoint = "https://u:p@h"; },
       R"(--endpoint "https://u:p@h" must be an https URL)"},
      {"query", [](auto& o) { o.Endpoint = "https://h?a=1"; },
       R"(--endpoint "https://h?a=1" must be an https URL)"},
      {"fragment", [](auto& o) { o.Endpoint = "https://h#f"; },
       R"(--endpoint "https://h#f" must be an https URL)"},
      {"no host", [](auto& o) { o.Endpoint = "https://"; }, R"(--endpoint "https:" must be an https URL)"},
      {"upper dcr", [&](auto& o) { o.DCRImmutableID = upper_dcr; },
       "--dcr-immutable-id \"" + upper_dcr +
           "\" is not a DCR immutable ID (dcr- followed by 32 hex digits)"},
      {"braced dcr", [](auto& o) { o.DCRImmutableID = "{" + kDCR + "}"; },
       "--dcr-immutable-id \"{" + kDCR +
           "}\" is not a DCR immutable ID (dcr- followed by 32 hex digits)"},
      {"tenant", [](auto& o) { o.TenantID = "contoso"; }, R"(--tenant-id "contoso" is not a GUID)"},
      {"braced tenant", [](auto& o) { o.TenantID = "{" + kTenant + "}"; },
       "--tenant-id \"{" + kTenant + "}\" is not a GUID"},
      {"client", [](auto& o) { o.ClientID = kClient + "0"; },
       "--client-id \"" + kClient + "0\" is not a GUID"},
      {"authority", [](auto& o) { o.AuthorityHost = "http://login.example.test"; },
       R"(--authority-host "http://login.example.test" must be an https URL)"},
      {"read-from", [](auto& o) { o.ReadFrom = "End"; }, R"(--read-from must be beginning or end, not "End")"},
      {"both", [](auto& o) { o.ClientCertificate = "app.pfx"; },
       "give a client secret or a certificate, not both"},
      {"none", [](auto& o) { o.ClientSecret.clear(); },
       "no credential: set AZURE_CLIENT_SECRET (or pass --client-secret-stdin), or pass "
       "--client-certificate with a PFX file"},
      {"no log", [](auto& o) { o.LogPath = "  "; }, "no runtime log path"},
      {"quotes", [](auto& o) { o.ClientSecret = "a'''b"; },
       "the client secret contains three single quotes in a row or a control character, which "
       "Vector cannot take from its secret store"},
      {"tab", [](auto& o) { o.ClientSecret = "a\tb"; },
       "the client secret contains three single quotes in a row or a control character, which "
       "Vector cannot take from its secret store"},
      {"del", [](auto& o) { o.ClientSecret = "a\x7f"; },
       "the client secret contains three single quotes in a row or a control character, which "
       "Vector cannot take from its secret store"},
      {"password", [](auto& o) {
         o.ClientSecret.clear();
         o.ClientCertificate = "app.pfx";
         o.CertificatePassword = "p\nw";
       },
       "the certificate password contains three single quotes in a row or a control character, "
       "which Vector cannot take from its secret store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o = Valid();
    c.change(o);
    auto s = detail::settings(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

TEST_F(SettingsTest, AcceptedOptionsAreTrimmed) {
  InstallOptions o = Valid();
  o.Endpoint = "  https://dce.example.test// ";
  o.AuthorityHost = "https://login.example.test/tenant/";
  o.ReadFrom = "";
  o.ClientSecret = " it''s ";
  o.VectorBin = " bin/vector ";
  auto s = detail::settings(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->Endpoint, "https://dce.example.test");
  EXPECT_EQ(s->AuthorityHost, "https://login.example.test/tenant");
  EXPECT_EQ(s->ReadFrom, "beginning");
  EXPECT_EQ(s->Credential, "client_secret");
  EXPECT_EQ(s->VectorBin, (fs::current_path() / "bin/vector").string());
  o.VectorBin = "vector";
  EXPECT_EQ(detail::settings(o)->VectorBin, "vector");
}

TEST_F(SettingsTest, CertificateSizeAndKindAreChecked) {
  const fs::path dir = TempDir();
  testutil::WriteFileOrDie(dir / "empty.pfx", "");
  testutil::WriteFileOrDie(dir / "big.pfx", std::string((1 << 20) + 1, 'x'));
  testutil::WriteFileOrDie(dir / "max.pfx", std::string(1 << 20, 'x'));
  fs::create_directories(dir / "folder.pfx");
  for (const char* name : {"empty.pfx", "big.pfx", "folder.pfx"}) {
    const std::string path = (dir / name).string();
    auto r = detail::readCertificate(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(),
              "--client-certificate " + path + " must be a PFX file of at most 1 MB");
  }
  auto missing = detail::readCertificate((dir / "none.pfx").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("--client-certificate: stat "));
  auto max = detail::readCertificate((dir / "max.pfx").string());
  ASSERT_TRUE(max) << max.error().Message();
  EXPECT_EQ(max->size(), 1u << 20);
}

TEST_F(SettingsTest, ReadSettingsTellsMissingFromBroken) {
  auto none = ReadSettings();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNotInstalled));
  const fs::path file = detail::paths(detail::forwarderDir()).Settings;
  EXPECT_EQ(file, ProgramData() / "Wispen" / "Endpoint" / "forwarders" / "sentinel" /
                      "forwarder.json");
  testutil::WriteFileOrDie(file, "{not json");
  auto broken = ReadSettings();
  ASSERT_FALSE(broken);
  EXPECT_FALSE(errors::Is(broken.error(), ErrNotInstalled));
  EXPECT_TRUE(broken.error().Message().starts_with(file.string() + " is not valid JSON: "));
}

TEST_F(SettingsTest, SettingsFileKeepsItsKeyOrder) {
  Settings s;
  s.Version = 1;
  s.Endpoint = "https://h";
  s.DCRImmutableID = kDCR;
  s.TenantID = kTenant;
  s.ClientID = kClient;
  s.Credential = "client_secret";
  s.ReadFrom = "end";
  s.LogPath = "/l";
  s.InstalledAt = "2026-05-11T22:20:00Z";
  EXPECT_EQ(EncodeSettings(s), "{\n  \"version\": 1,\n  \"endpoint\": \"https://h\",\n"
                               "  \"dcr_immutable_id\": \"" + kDCR + "\",\n  \"tenant_id\": \"" +
                                   kTenant + "\",\n  \"client_id\": \"" + kClient +
                                   "\",\n  \"credential\": \"client_secret\",\n"
                                   "  \"read_from\": \"end\",\n  \"log_path\": \"/l\",\n"
                                   "  \"installed_at\": \"2026-05-11T22:20:00Z\"\n}\n");
}

TEST_F(SettingsTest, FillTemplateMakesOnePass) {
  const std::map<std::string, std::string> values = {{"{{A}}", "{{B}}"}, {"{{B}}", "b"}};
  EXPECT_EQ(detail::fillTemplate("x{{A}}y{{B}}{{C}}", values, ""), "x{{B}}yb{{C}}");
}

TEST_F(SettingsTest, CertificateWithoutPasswordHasNoSecretTable) {
  detail::RenderInput in;
  in.settings = *detail::settings(Valid());
  in.settings.Credential = "client_certificate";
  in.DataDir = "/d";
  in.SecretFile = "/s.json";
  in.CertFile = "/c.pfx";
  in.LogsDir = "/logs";
  for (bool password : {false, true}) {
    SCOPED_TRACE(password);
    in.HasPassword = password;
    const std::string text = detail::renderForwarderConfig(in);
    auto doc = toml::Decode(text);
    ASSERT_TRUE(doc) << doc.error().Message();
    const json::Value* auth = doc->Find("sinks")->Find("wispen_sentinel")->Find("auth");
    EXPECT_EQ(auth->Find("azure_credential_kind")->text(), "client_certificate_credential");
    EXPECT_EQ(auth->Find("certificate_path")->text(), "/c.pfx");
    EXPECT_EQ(auth->Find("azure_client_secret"), nullptr);
    EXPECT_EQ(doc->Find("secret") != nullptr, password);
    EXPECT_EQ(auth->Find("certificate_password") != nullptr, password);
    if (password) {
      EXPECT_NE(text.find("certificate_password = '''SECRET[wispen_sentinel.certificate_password]'''"),
                std::string::npos);
    }
  }
}

TEST_F(SettingsTest, ValidationSeesTheSecretWithDollarsDoubled) {
  std::string seen;
  testutil::Override guard{morvellan::ValidateVectorConfig,
                           [&](const std::string&, const std::string& config) -> wispen::Status {
                             seen = testutil::ReadFileOrDie(config);
                             EXPECT_TRUE(fs::path(config).filename().string().starts_with(".validate-"));
                             return {};
                           }};
  ASSERT_TRUE(detail::validateConfig("vector", TempDir(),
                                     "a = " + detail::secretRef("client_secret") + "\n",
                                     {{"client_secret", "s3cr$t$"}}));
  EXPECT_EQ(seen, "a = '''s3cr$$t$$'''\n");
  for (const auto& e : fs::directory_iterator(TempDir())) ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace wispen::endpoint::sentinel
