// The destination groups under `endpoint`: the tree against its table, what
// print-config, install-pack and validate print and write, and `elastic up`
// and `down` over a recording docker.
#include "cmd/endpoint/forwarders/destinations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/forwarders/elastic.h"
#include "internal/endpoint/cloudwatch/cloudwatch.h"
#include "internal/endpoint/datadog/datadog.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/endpoint/elastic/elastic.h"
#include "internal/endpoint/falcon/falcon.h"
#include "internal/endpoint/gcs/gcs.h"
#include "internal/endpoint/rapid7/rapid7.h"
#include "internal/endpoint/s3/s3.h"
#include "internal/endpoint/sentinel/pack.h"
#include "internal/endpoint/sumo/sumo.h"
#include "internal/endpoint/wazuh/wazuh.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value kNull;
  const json::Value* cur = &v;
  for (std::string_view step : path) {
    cur = cur->Find(step);
    if (cur == nullptr) return kNull;
  }
  return *cur;
}

class DestinationsTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  // The last line of the log, decoded.
  json::Value LastEvent(const fs::path& log) {
    std::string text = testutil::ReadFileOrDie(log);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto v = json::Parse(text.substr(text.rfind('\n') + 1));
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  cli::StringWriter out_, err_;
};

TEST_F(DestinationsTest, GroupsFollowTheTable) {
  struct Row {
    std::string name;
    std::vector<std::string> children;
  };
  const std::vector<std::string> all = {"print-config", "install-pack", "validate"};
  const Row rows[] = {
      {"falcon", all},  {"wazuh", all},      {"elastic", {"print-config", "install-pack", "up", "down"}},
      {"datadog", all}, {"sumo", all},       {"rapid7", all},
      {"s3", all},      {"cloudwatch", all}, {"gcs", all},
      {"morvellan", {"print-config", "install-pack", "validate", "reconcile"}},
      {"sentinel", {"print-config", "install-pack", "validate", "forwarder"}},
  };
  auto endpoint = NewEndpointCommand();
  const auto groups = buildDestinationCommands();
  ASSERT_EQ(groups.size(), std::size(rows));
  for (size_t i = 0; i < groups.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(groups[i]->Name(), row.name);
    EXPECT_EQ(destinations()[i].name, row.name);
    EXPECT_FALSE(groups[i]->Runnable());
    cli::Command* group = endpoint->FindChild(row.name);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->short_help, destinations()[i].short_help);
    std::vector<std::string> names;
    for (const auto& c : group->Commands()) {
      if (c->Name() != "help") names.push_back(c->Name());
    }
    EXPECT_EQ(names, row.children);
    for (const auto& c : group->Commands()) {
      if (c->Name() == "forwarder" || c->Name() == "help") continue;
      EXPECT_TRUE(c->silence_usage) << c->Name();
      for (const char* flag : {"user", "system", "log-path"}) {
        EXPECT_NE(c->Flags().Lookup(flag), nullptr) << c->Name() << " --" << flag;
      }
    }
    cli::Command* install = group->FindChild("install-pack");
    ASSERT_NE(install, nullptr);
    ASSERT_NE(install->Flags().Lookup("output"), nullptr);
    EXPECT_EQ(install->Flags().Lookup("output")->usage,
              destinations()[i].install_pack->output_flag_help);
  }
  EXPECT_EQ(endpoint->FindChild("elastic")->FindChild("up")->Flags().Lookup("pack-dir")->usage,
            "Elasticsearch pack directory");
  EXPECT_EQ(endpoint->FindChild("elastic")->FindChild("down")->Flags().Lookup("pack-dir")
                ->DefaultValue(),
            "wispen-elastic-pack");

  auto st = Run({"elastic", "validate"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("unknown command \"validate\""), std::string::npos)
      << st.error().Message();
  ASSERT_TRUE(Run({"sentinel", "--help"}));
  EXPECT_NE(out_.str().find("  forwarder "), std::string::npos) << out_.str();
}

TEST_F(DestinationsTest, ValidateRecordsAgreeWithTheSyntheticEvent) {
  for (const destSpec& row : destinations()) {
    const morvellanobserve::Event e = endpoint::diagnostics::syntheticEvent(row.name, "1.0");
    ASSERT_TRUE(e.destination);
    if (!row.validate) {
      EXPECT_EQ(e.destination->mode, "local_jsonl") << row.name;
      continue;
    }
    EXPECT_EQ(e.destination->mode, row.validate->mode) << row.name;
    EXPECT_EQ(e.message, row.validate->message) << row.name;
  }
}

TEST_F(DestinationsTest, InstallPackFolders) {
  auto st = Run({"wazuh", "install-pack"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "--output is required");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(fs::is_empty(fs::current_path()));

  ASSERT_TRUE(Run({"falcon", "install-pack"}));
  EXPECT_EQ(out_.str(), "CrowdStrike Falcon content pack written to wispen-falcon-pack\n");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator("wispen-falcon-pack")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);
  struct stat sb {};
  ASSERT_EQ(::stat("wispen-falcon-pack/falcon-hec-smoke-test.sh", &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);

  ASSERT_TRUE(Run({"wazuh", "install-pack", "--output", "w", "--log-path", "/l/runtime.jsonl"}));
  EXPECT_EQ(out_.str(), "Wazuh content pack written to w\n");
  EXPECT_EQ(testutil::ReadFileOrDie("w/ossec-localfile.xml"),
            *endpoint::wazuh::LocalfileSnippet("/l/runtime.jsonl"));
  // The pack writer's own error comes back unchanged.
  st = Run({"wazuh", "install-pack", "--output", "w2", "--log-path", "/l/a<b"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wazuh cannot read a log path containing '<': /l/a<b");
  EXPECT_FALSE(fs::exists("w2"));
}

TEST_F(DestinationsTest, PrintConfigRendersTheLogPath) {
  // A configuration naming another log: --log-path still wins.
  runtimelog::config::Config cfg = runtimelog::config::Default(true, "/configured/runtime.jsonl");
  ASSERT_TRUE(runtimelog::config::DefaultSave(cfg));
  const std::string log = "/srv/a b/$HOME\"x/runtime.jsonl";
  struct Case {
    std::string name;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"falcon", endpoint::falcon::ConfigSnippet(log)},
      {"wazuh", endpoint::wazuh::LocalfileSnippet(log)},
      {"elastic", endpoint::elastic::InputSnippet(log)},
      {"datadog", endpoint::datadog::ConfigSnippet(log)},
      {"sumo", endpoint::sumo::UploadSmokeTest(log)},
      {"rapid7", endpoint::rapid7::UploadSmokeTest(log)},
      {"s3", endpoint::s3::UploadSmokeTest(log)},
      {"cloudwatch", endpoint::cloudwatch::ConfigSnippet(log)},
      {"gcs", endpoint::gcs::UploadSmokeTest(log)},
      {"sentinel", "# Azure Monitor Agent file pattern: " + log + "\n" +
                       endpoint::sentinel::DCRTransform()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.want);
    ASSERT_TRUE(Run({c.name, "print-config", "--log-path", log}));
    EXPECT_EQ(out_.str(), *c.want);
  }
  ASSERT_TRUE(Run({"morvellan", "print-config", "--log-path", log}));
  EXPECT_NE(out_.str().find("[\"/srv/a b/$HOME\\\"x/runtime.jsonl\""), std::string::npos);
  // Without --log-path the configured log is rendered.
  ASSERT_TRUE(Run({"datadog", "print-config"}));
  EXPECT_EQ(out_.str(), *endpoint::datadog::ConfigSnippet("/configured/runtime.jsonl"));
}

TEST_F(DestinationsTest, ValidateWritesTheEventAndPrintsTheChecks) {
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  ASSERT_TRUE(Run({"s3", "validate", "--log-path", log.string()}));
  EXPECT_EQ(out_.str(),
            "Validation event written to " + log.string() + "\n"
            "Expected S3 fields: vendor=wispen product=endpoint-agent destination.type=s3 "
            "destination.mode=aws_s3_jsonl\n"
            "Confirm delivery with AWS CLI: aws s3 ls "
            "\"s3://${WISPEN_S3_BUCKET}/${WISPEN_S3_PREFIX}/\" --recursive\n"
            "Inspect an object with AWS CLI: aws s3 cp "
            "\"s3://${WISPEN_S3_BUCKET}/${WISPEN_S3_PREFIX}/date=<date>/<object>.jsonl.gz\" - | "
            "gzip -dc | grep \"Wispen endpoint S3 validation event\"\n");
  json::Value e = LastEvent(log);
  EXPECT_EQ(At(e, {"event", "action"}).text(), "agent.detected");
  EXPECT_EQ(At(e, {"event", "category"}).text(), "validation");
  EXPECT_EQ(At(e, {"harness", "name"}).text(), "test_harness");
  EXPECT_EQ(At(e, {"destination", "type"}).text(), "s3");
  EXPECT_EQ(At(e, {"destination", "mode"}).text(), "aws_s3_jsonl");
  EXPECT_EQ(At(e, {"destination", "status"}).text(), "configured");
  EXPECT_EQ(At(e, {"message"}).text(), "Wispen endpoint S3 validation event");

  // Wazuh cannot take a `<`: the event is still written and the reason
  // stands where the snippet would.
  const fs::path odd = TempDir() / "a<b" / "runtime.jsonl";
  ASSERT_TRUE(Run({"wazuh", "validate", "--log-path", odd.string()}));
  EXPECT_EQ(out_.str(),
            "Validation event written to " + odd.string() + "\n"
            "Expected Wazuh fields: vendor=wispen product=endpoint-agent "
            "event.kind=agent_runtime\n"
            "Wazuh localfile snippet:\n"
            "wazuh cannot read a log path containing '<': " + odd.string() + "\n"
            "Expected base rule: 100500\n");
  EXPECT_EQ(At(LastEvent(odd), {"destination", "mode"}).text(), "localfile");
  ASSERT_TRUE(Run({"wazuh", "validate", "--log-path", log.string()}));
  EXPECT_NE(out_.str().find("Wazuh localfile snippet:\n" +
                            *endpoint::wazuh::LocalfileSnippet(log.string()) +
                            "Expected base rule: 100500\n"),
            std::string::npos)
      << out_.str();

  ASSERT_TRUE(Run({"morvellan", "validate", "--log-path", log.string()}));
  EXPECT_NE(out_.str().find(
                "Check the device key: curl -sS -o /dev/null -w '%{http_code}\\n' "
                "\"$WISPEN_MORVELLAN_INGEST_URL/v1/ingest/health\" -H \"Authorization: Bearer "
                "$(sed -n 's/.*\\\"device_key\\\": *\\\"\\([^\\\"]*\\)\\\".*/\\1/p' "
                "\"$WISPEN_MORVELLAN_SECRETS_FILE\")\"   # 200 valid, 401 revoked\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("/dashboard by searching for \"Wispen endpoint Morvellan validation "
                            "event\"; forwarded events appear within about 15 seconds.\n"),
            std::string::npos);
}

TEST_F(DestinationsTest, ModeFlagsChooseTheLog) {
  const fs::path system_log = runtimelog::config::SystemLogPath();
  const fs::path user_log = UserBaseDir() / "logs" / "runtime.jsonl";
  struct Case {
    std::vector<std::string> flags;
    fs::path log;
  };
  const Case cases[] = {
      {{}, user_log},
      {{"--user=false"}, system_log},
      {{"--system"}, system_log},
      {{"--user", "--system"}, system_log},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"datadog", "validate"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_TRUE(Run(args)) << c.log;
    EXPECT_TRUE(out_.str().starts_with("Validation event written to " + c.log.string() + "\n"))
        << out_.str();
  }
}

class ElasticStackTest : public DestinationsTest {
 protected:
  void SetUp() override {
    DestinationsTest::SetUp();
    bin_ = TempDir() / "bin";
    record_ = TempDir() / "docker-calls";
    testutil::WriteFileOrDie(
        bin_ / "docker",
        "#!/bin/sh\n"
        "{ printf 'cwd=%s\\n' \"$(pwd)\"; printf 'WISPEN_LOG_DIR=%s\\n' \"$WISPEN_LOG_DIR\";"
        " printf 'args=%s\\n' \"$*\"; } >> '" + record_.string() + "'\n"
        "echo compose-out\n"
        "echo compose-err >&2\n"
        "exit \"${FAKE_DOCKER_STATUS:-0}\"\n");
    fs::permissions(bin_ / "docker", fs::perms(0755));
    SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    SetEnv("WISPEN_ELASTIC_ES_PORT", std::nullopt);
    SetEnv("WISPEN_ELASTIC_KIBANA_PORT", std::nullopt);
  }
  std::string Calls() { return fs::exists(record_) ? testutil::ReadFileOrDie(record_) : ""; }
  fs::path bin_, record_;
};

TEST_F(ElasticStackTest, UpWritesThePackAndStartsCompose) {
  const fs::path log = TempDir() / "l1" / "runtime.jsonl";
  SetEnv("WISPEN_ELASTIC_ES_PORT", "  ");
  SetEnv("WISPEN_ELASTIC_KIBANA_PORT", " 15601 ");
  ASSERT_TRUE(Run({"elastic", "up", "--pack-dir", "p", "--log-path", log.string()}))
      << err_.str();
  EXPECT_EQ(out_.str(),
            "Elasticsearch content pack written to p\n"
            "compose-out\n"
            "Elasticsearch ready at http://localhost:9200\n"
            "Kibana ready at http://localhost:15601\n"
            "Filebeat tailing " + log.string() + "\n");
  EXPECT_EQ(err_.str(), "compose-err\n");
  EXPECT_EQ(Calls(), "cwd=" + (fs::current_path() / "p").string() + "\n"
                     "WISPEN_LOG_DIR=" + (TempDir() / "l1").string() + "\n"
                     "args=compose up -d\n");
  EXPECT_TRUE(fs::exists(log));  // the log exists for Filebeat to mount
  const std::string filebeat = testutil::ReadFileOrDie("p/filebeat.yml");
  EXPECT_EQ(filebeat, *endpoint::elastic::InputSnippet(log.string()));

  // A second up with another log keeps the pack; the mount follows the log.
  fs::remove(record_);
  const fs::path other = TempDir() / "l2" / "runtime.jsonl";
  ASSERT_TRUE(Run({"elastic", "up", "--pack-dir", "p", "--log-path", other.string()}));
  EXPECT_TRUE(out_.str().starts_with("compose-out\n")) << out_.str();
  EXPECT_EQ(testutil::ReadFileOrDie("p/filebeat.yml"), filebeat);
  EXPECT_NE(Calls().find("WISPEN_LOG_DIR=" + (TempDir() / "l2").string() + "\n"),
            std::string::npos);

  ASSERT_TRUE(Run({"elastic", "down", "--pack-dir", "p", "--log-path", other.string()}));
  EXPECT_EQ(out_.str(), "compose-out\nElasticsearch stack stopped for p\n");
  EXPECT_NE(Calls().find("args=compose down --remove-orphans\n"), std::string::npos);
}

TEST_F(ElasticStackTest, DownWithoutAPackAndComposeFailures) {
  ASSERT_TRUE(Run({"elastic", "down", "--pack-dir", "q"}));
  EXPECT_EQ(out_.str(), "No Elasticsearch stack found for q\n");
  ASSERT_TRUE(Run({"elastic", "down"}));
  EXPECT_EQ(out_.str(), "No Elasticsearch stack found for wispen-elastic-pack\n");
  EXPECT_EQ(Calls(), "");

  // A failing compose is the command's error; the fresh pack stays.
  SetEnv("FAKE_DOCKER_STATUS", "3");
  auto st = Run({"elastic", "up", "--log-path", (TempDir() / "runtime.jsonl").string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_TRUE(fs::exists("wispen-elastic-pack/docker-compose.yml"));
  EXPECT_EQ(out_.str(), "Elasticsearch content pack written to wispen-elastic-pack\ncompose-out\n");

  // docker-compose.yml missing from the folder compose is run in.
  auto missing = runDockerCompose(*NewEndpointCommand(), context::Context::Background(),
                                  (TempDir() / "none").string(), {}, {"up"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("docker-compose.yml not found in " +
                                                    (TempDir() / "none").string() + ": "))
      << missing.error().Message();
}

}  // namespace
}  // namespace wispen::cmd
