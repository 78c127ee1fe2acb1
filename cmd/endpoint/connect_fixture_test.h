#pragma once
// The fixture of the tests that connect the endpoint to the fake cloud: a
// temporary home with a runtime log, an enrolment the fake cloud answers,
// the directory stand-in of the forwarder service and the stand-in Vector.

#include <fmt/core.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/account/account.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd::testsupport {

// The stand-in Vector, built beside the tests.
inline const std::string kFakeVectorBin =
    std::string(WISPEN_BINARY_DIR) + "/testbin/fake-vector/vector";

class ConnectFixture : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_DASHBOARD_URL", std::nullopt);
    SetEnv("WISPEN_VECTOR_BIN", std::nullopt);
    SetEnv("FAKE_VECTOR_INTERVAL_MS", "40");
    cloud_.Script("/api/cli/enroll/account",
                  {200, fmt::format(R"({{"device_id":"dev1","device_key":"wsp_device_SECRETKEY",)"
                                    R"("key_prefix":"wsp_device_SE","ingest_url":"{}",)"
                                    R"("organization_id":"A","organization_name":"Acme",)"
                                    R"("email":"a@b.test"}})",
                                    cloud_.BaseURL())});
    testutil::WriteFileOrDie(Log(), "{\"event\":1}\n");
  }
  void TearDown() override {
    (void)endpoint::morvellan::NewDirectoryForwarder(Services(), true)->Unload();
    TempHomeTest::TearDown();
  }
  std::filesystem::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  std::filesystem::path Services() const { return TempDir() / "services"; }

  // A signed-in session with these scopes, as the fake cloud issued it.
  void SignIn(std::vector<std::string> scopes = {"device:enroll"}, std::string extra = "") {
    std::string s = account::cloudfake::SessionJSON(cloud_.BaseURL(), scopes, extra);
    const std::string from = "tok-SECRET", to = "wsp_cli_tok";
    s.replace(s.find(from), from.size(), to);
    testutil::WriteFileOrDie(account::Path(), s);
  }
  // Runs `wispen endpoint ARGS...`, its output in out_ and err_.
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  // `connect` with the stand-in Vector, no backfill and the fixture's log.
  std::vector<std::string> ConnectArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"connect",       "--vector-bin", kFakeVectorBin,
                                  "--no-backfill", "--log-path",   Log().string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  account::cloudfake::FakeCloud cloud_;
  cli::StringWriter out_, err_;
  testutil::Override<std::function<std::unique_ptr<endpoint::morvellan::Forwarder>(bool)>>
      forwarder_{endpoint::morvellan::NewForwarder, [this](bool user) {
                   return endpoint::morvellan::NewDirectoryForwarder(Services(), user);
                 }};
  testutil::Override<std::function<void(const context::Context&, bool, const std::string&,
                                        const endpoint::morvellan::BackfillReport&)>>
      report_{endpoint::morvellan::ReportBackfill,
              [](const context::Context&, bool, const std::string&,
                 const endpoint::morvellan::BackfillReport&) {}};
};

}  // namespace wispen::cmd::testsupport
