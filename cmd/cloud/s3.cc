// `wispen cloud s3 setup`: the flags, the printed plan and the environment
// lines of the S3 setup internal/cloudsetup runs.
#include <fmt/core.h>

#include "cmd/cloud/cloud.h"
#include "lib/shell/quote.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace cs = cloudsetup;

namespace {

cs::providerRun DefaultRunAWS(const std::vector<std::string>& words) {
  return cs::runProviderCommand(words, true);
}

struct S3Flags {
  std::string bucket;
  std::string region = "us-east-1";
  std::string prefix = "agent-traces";
  std::string iam_user = "wispen-cloud-trace-uploader";
  bool print = false, apply = false, print_env = false;
};

Status runCloudS3Setup(cli::Command& c, const S3Flags& f) {
  if (sys::TrimSpace(f.bucket).empty()) return errors::New("--bucket is required");
  if (sys::TrimSpace(f.region).empty()) return errors::New("--region is required");
  if (sys::TrimSpace(f.iam_user).empty()) return errors::New("--iam-user is required");
  if (!f.print && !f.apply) {
    return errors::New("choose --print to review commands or --apply to run them");
  }
  // The policy resource ends in "/*"; a wildcard inside the prefix would let
  // the key write below other prefixes as well.
  if (f.prefix.find_first_of("*?") != std::string::npos) {
    return errors::Errorf("--prefix {} cannot hold '*' or '?'", textquote::Quote(f.prefix));
  }
  auto plan = cs::s3SetupCommands(f.bucket, f.region, f.prefix, f.iam_user);
  if (!plan) return plan.error();
  cli::Writer& out = c.OutOrStdout();
  if (f.print) {
    for (const auto& words : *plan) out.Write(shell::shellCommand(words) + "\n");
  }
  if (!f.apply) return {};

  if (auto st = cs::applyS3Setup(runAWSCommand, f.bucket, f.region, f.prefix, f.iam_user); !st)
    return st;
  if (!f.print_env) return {};
  auto key = cs::createS3UploaderKey(runAWSCommand, f.iam_user);
  if (!key) return key.error();
  out.Write(
      fmt::format("WISPEN_CLOUD_UPLOAD=s3\nWISPEN_CLOUD_S3_BUCKET={}\nWISPEN_CLOUD_S3_PREFIX={}\n"
                  "WISPEN_CLOUD_S3_REGION={}\nAWS_ACCESS_KEY_ID={}\nAWS_SECRET_ACCESS_KEY={}\n",
                  f.bucket, cs::s3TrimSlashes(f.prefix), f.region, key->id, key->secret));
  return {};
}

}  // namespace

std::function<cs::providerRun(const std::vector<std::string>&)> runAWSCommand = DefaultRunAWS;

std::unique_ptr<cli::Command> newCloudS3Command() {
  auto group =
      std::make_unique<cli::Command>("s3", "Configure S3 forwarding for cloud agent telemetry");
  auto f = std::make_shared<S3Flags>();
  auto setup =
      cloudLeafCommand("setup", "Create or print self-serve S3 setup for cloud agent telemetry");
  auto text = [&](const char* name, std::string S3Flags::*field, const char* help) {
    setup->Flags().String(name, 0, (*f).*field, help).on_set = [f, field](const cli::Flag& flag) {
      (*f).*field = flag.String();
    };
  };
  auto flag = [&](const char* name, bool S3Flags::*field, const char* help) {
    setup->Flags().Bool(name, 0, false, help).on_set = [f, field](const cli::Flag& fl) {
      (*f).*field = fl.Bool();
    };
  };
  text("bucket", &S3Flags::bucket, "S3 bucket for cloud agent telemetry");
  text("region", &S3Flags::region, "AWS region for the S3 bucket");
  text("prefix", &S3Flags::prefix, "S3 object prefix for cloud telemetry");
  text("iam-user", &S3Flags::iam_user, "IAM user name for cloud telemetry uploads");
  flag("print", &S3Flags::print, "Print the AWS CLI commands without running them");
  flag("apply", &S3Flags::apply, "Run the AWS setup commands");
  flag("print-env", &S3Flags::print_env, "Print Claude web environment variables after setup");
  setup->run = [f](cli::Command& c, const std::vector<std::string>&) {
    return runCloudS3Setup(c, *f);
  };
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace wispen::cmd
