// `cloud gcs setup` and `cloud s3 setup`: the printed plans, the refusals,
// and runs against `gcloud` and `aws` stand-ins on PATH that log their
// argument vectors and answer from a script each test writes.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cmd/cloud/cloud.h"
#include "lib/crypto/jwt.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class CloudSetupTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    bin_ = TempDir() / "shims";
    fs::create_directories(bin_);
    for (const char* tool : {"gcloud", "aws"}) {
      testutil::WriteFileOrDie(bin_ / tool,
                               "#!/bin/bash\n"
                               "{ printf '%s' \"${0##*/}\"; printf ' [%s]' \"$@\"; echo; } >> "
                               "\"$SHIM_LOG\"\n"
                               "source \"$SHIM_ANSWERS\"\n");
      fs::permissions(bin_ / tool, fs::perms::owner_all);
    }
    SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    SetEnv("SHIM_LOG", (TempDir() / "shim.log").string());
    SetEnv("SHIM_ANSWERS", (TempDir() / "answers.sh").string());
    SetEnv("SHIM_DIR", TempDir().string());
    SetEnv("TMPDIR", TempDir().string());
    Answers("");
  }

  // The body of a `case "$*" in ... esac` that both stand-ins run.
  void Answers(const std::string& cases) {
    testutil::WriteFileOrDie(TempDir() / "answers.sh", "case \"${0##*/} $*\" in\n" + cases + "esac\n");
  }

  Status RunSetup(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->silence_errors = true;
    root->AddCommand(NewCloudCommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "cloud");
    testutil::Override wait{gcloudPropagationWait,
                            [this](std::chrono::seconds d) { waits_.push_back(d.count()); }};
    return root->Execute(args);
  }

  std::string ShimLog() {
    std::error_code ec;
    return fs::exists(TempDir() / "shim.log", ec) ? testutil::ReadFileOrDie(TempDir() / "shim.log")
                                                  : "";
  }

  fs::path bin_;
  cli::StringWriter out_, err_;
  std::vector<int64_t> waits_;
};

constexpr std::string_view kPolicy =
    R"({"Statement":[{"Action":["s3:PutObject"],"Effect":"Allow","Resource":"arn:aws:s3:::b/agent-traces/*"}],"Version":"2012-10-17"})";

TEST_F(CloudSetupTest, S3PrintShowsTheSevenCommands) {
  ASSERT_TRUE(RunSetup({"s3", "setup", "--bucket", "b", "--print"}));
  EXPECT_EQ(out_.str(),
            "aws s3api head-bucket --bucket b\n"
            "aws s3api create-bucket --bucket b --region us-east-1\n"
            "aws s3api put-public-access-block --bucket b --region us-east-1 "
            "--public-access-block-configuration "
            "BlockPublicAcls=true,IgnorePublicAcls=true,BlockPublicPolicy=true,RestrictPublicBuckets=true\n"
            "aws iam get-user --user-name wispen-cloud-trace-uploader\n"
            "aws iam create-user --user-name wispen-cloud-trace-uploader\n"
            "aws iam put-user-policy --user-name wispen-cloud-trace-uploader --policy-name "
            "WispenCloudTraceUpload --policy-document '" +
                std::string(kPolicy) +
                "'\n"
                "aws iam create-access-key --user-name wispen-cloud-trace-uploader --output json\n");
  EXPECT_EQ(ShimLog(), "");

  ASSERT_TRUE(RunSetup({"s3", "setup", "--bucket", "b", "--print", "--print-env", "--region",
                        "eu-west-1", "--prefix", "/a/b/"}));
  EXPECT_NE(out_.str().find("aws s3api create-bucket --bucket b --region eu-west-1 "
                            "--create-bucket-configuration LocationConstraint=eu-west-1\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find(R"("Resource":"arn:aws:s3:::b/a/b/*")"), std::string::npos);
  EXPECT_EQ(out_.str().find("WISPEN_CLOUD"), std::string::npos);
  auto slash = cloudsetup::s3UploadPolicy("b", "/");
  ASSERT_TRUE(slash);
  EXPECT_NE(slash->find(R"("Resource":"arn:aws:s3:::b/*")"), std::string::npos);
  EXPECT_EQ(ShimLog(), "");
}

TEST_F(CloudSetupTest, SetupRefusals) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"s3", "setup", "--print"}, "--bucket is required"},
      {{"s3", "setup", "--bucket", "  ", "--print"}, "--bucket is required"},
      {{"s3", "setup", "--bucket", "b", "--region", "", "--print"}, "--region is required"},
      {{"s3", "setup", "--bucket", "b", "--iam-user", " ", "--print"}, "--iam-user is required"},
      {{"s3", "setup", "--bucket", "b"}, "choose --print to review commands or --apply to run them"},
      {{"s3", "setup", "--bucket", "b", "--prefix", "a/*", "--apply"},
       "--prefix \"a/*\" cannot hold '*' or '?'"},
      {{"s3", "setup", "--bucket", "b", "--prefix", "a?", "--print"},
       "--prefix \"a?\" cannot hold '*' or '?'"},
      {{"gcs", "setup", "--bucket", "b", "--print"}, "--project is required"},
      {{"gcs", "setup", "--project", "p1", "--print"}, "--bucket is required"},
      {{"gcs", "setup", "--project", "p1", "--bucket", "b"},
       "choose --print to review commands or --apply to run them"},
      {{"gcs", "setup", "--project", "p1", "--bucket", "b", "--prefix", "a,b^c", "--apply"},
       "--prefix \"a,b^c\" cannot be written into a gcloud --condition flag; remove its commas or "
       "its '^'"},
  };
  for (const auto& [args, want] : cases) {
    auto st = RunSetup(args);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(out_.str(), "") << want;
  }
  EXPECT_EQ(ShimLog(), "");
}

TEST_F(CloudSetupTest, S3ApplyCreatesWhatIsMissingAndPrintsTheKey) {
  Answers(
      "'aws s3api head-bucket'*) echo 'An error occurred (404) when calling the HeadBucket "
      "operation: Not Found' >&2; exit 254;;\n"
      "'aws iam get-user'*) echo '{\"User\":{}}';;\n"
      "'aws iam create-access-key'*) echo '{\"accesskey\":{\"AccessKeyId\":\"AKIA1\","
      "\"secretAccessKey\":\"s3cr3t\"}}';;\n");
  auto st = RunSetup({"s3", "setup", "--bucket", "b", "--prefix", "/a/b/", "--apply", "--print-env"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "WISPEN_CLOUD_UPLOAD=s3\nWISPEN_CLOUD_S3_BUCKET=b\nWISPEN_CLOUD_S3_PREFIX=a/b\n"
            "WISPEN_CLOUD_S3_REGION=us-east-1\nAWS_ACCESS_KEY_ID=AKIA1\nAWS_SECRET_ACCESS_KEY=s3cr3t\n");
  const std::string policy =
      R"({"Statement":[{"Action":["s3:PutObject"],"Effect":"Allow","Resource":"arn:aws:s3:::b/a/b/*"}],"Version":"2012-10-17"})";
  EXPECT_EQ(ShimLog(),
            "aws [s3api] [head-bucket] [--bucket] [b]\n"
            "aws [s3api] [create-bucket] [--bucket] [b] [--region] [us-east-1]\n"
            "aws [s3api] [put-public-access-block] [--bucket] [b] [--region] [us-east-1] "
            "[--public-access-block-configuration] "
            "[BlockPublicAcls=true,IgnorePublicAcls=true,BlockPublicPolicy=true,RestrictPublicBuckets=true]\n"
            "aws [iam] [get-user] [--user-name] [wispen-cloud-trace-uploader]\n"
            "aws [iam] [put-user-policy] [--user-name] [wispen-cloud-trace-uploader] "
            "[--policy-name] [WispenCloudTraceUpload] [--policy-document] [" +
                policy +
                "]\n"
                "aws [iam] [create-access-key] [--user-name] [wispen-cloud-trace-uploader] "
                "[--output] [json]\n");
}

TEST_F(CloudSetupTest, S3ProviderAnswersThatEndTheRun) {
  const std::string missing =
      "'aws s3api head-bucket'*) echo 'Not Found' >&2; exit 254;;\n"
      "'aws iam get-user'*) echo 'NoSuchEntity' >&2; exit 254;;\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Someone else's bucket name is no success.
      {missing + "'aws s3api create-bucket'*) echo 'An error occurred (BucketAlreadyExists)' >&2; exit 254;;\n",
       "aws s3api create-bucket --bucket b --region us-east-1 failed: exit status 254\n"
       "An error occurred (BucketAlreadyExists)"},
      {"'aws s3api head-bucket'*) echo ' denied ' >&2; exit 255;;\n",
       "aws s3api head-bucket --bucket b failed: exit status 255\ndenied"},
      {"'aws s3api put-public-access-block'*) echo 'AccessDenied' >&2; exit 1;;\n",
       "aws s3api put-public-access-block --bucket b --region us-east-1 "
       "--public-access-block-configuration "
       "BlockPublicAcls=true,IgnorePublicAcls=true,BlockPublicPolicy=true,RestrictPublicBuckets=true "
       "failed: exit status 1\nAccessDenied"},
      {"'aws iam create-access-key'*) echo 'EntityAlreadyExists: already exists' >&2; exit 254;;\n",
       "aws iam create-access-key --user-name wispen-cloud-trace-uploader --output json failed: "
       "exit status 254\nEntityAlreadyExists: already exists"},
      {"'aws iam create-access-key'*) echo '{\"AccessKey\":{\"AccessKeyId\":\"AKIA1\"}}';;\n",
       "AWS access key response missing credentials"},
  };
  for (const auto& [answers, want] : cases) {
    Answers(answers);
    auto st = RunSetup({"s3", "setup", "--bucket", "b", "--apply", "--print-env"});
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(out_.str(), "");
  }
  // The bucket and the user already the caller's, and the key answer not JSON.
  Answers(missing +
          "'aws s3api create-bucket'*) echo 'BucketAlreadyOwnedByYou' >&2; exit 254;;\n"
          "'aws iam create-user'*) echo 'EntityAlreadyExists: User already exists' >&2; exit 254;;\n"
          "'aws iam create-access-key'*) echo 'not json';;\n");
  auto st = RunSetup({"s3", "setup", "--bucket", "b", "--apply", "--print-env"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parse AWS access key response: "))
      << st.error().Message();
  EXPECT_NE(ShimLog().find("aws [iam] [put-user-policy]"), std::string::npos);
}

TEST_F(CloudSetupTest, GCSPrintShowsThePlan) {
  ASSERT_TRUE(RunSetup({"gcs", "setup", "--project", "p1", "--bucket", "b", "--print"}));
  EXPECT_EQ(
      out_.str(),
      "gcloud services enable storage.googleapis.com iam.googleapis.com --project p1\n"
      "gcloud storage buckets describe gs://b --project p1 "
      "'--format=value(uniform_bucket_level_access)'\n"
      "gcloud storage buckets create gs://b --project p1 --location us-central1 "
      "--uniform-bucket-level-access\n"
      "gcloud iam service-accounts describe wispen-cloud-trace-uploader@p1.iam.gserviceaccount.com "
      "--project p1\n"
      "gcloud iam service-accounts create wispen-cloud-trace-uploader --project p1 --display-name "
      "'Wispen cloud trace uploader'\n"
      "gcloud storage buckets get-iam-policy gs://b --project p1 --format=json\n"
      "gcloud storage buckets add-iam-policy-binding gs://b --member "
      "serviceAccount:wispen-cloud-trace-uploader@p1.iam.gserviceaccount.com --role "
      "roles/storage.objectUser "
      "'--condition=expression=resource.name.startsWith(\"projects/_/buckets/b/objects/agent-traces/\"),"
      "title=wispen-prefix-only,description=Read and write objects only below the Wispen prefix.'\n");
  EXPECT_EQ(err_.str(), "");

  // An empty prefix: the warning, no policy read, an unconditional binding.
  ASSERT_TRUE(RunSetup({"gcs", "setup", "--project", "p1", "--bucket", "b", "--prefix", "", "--print"}));
  EXPECT_TRUE(err_.str().starts_with("warning: --prefix is empty, so the uploader gets "
                                     "roles/storage.objectUser on the whole bucket"));
  EXPECT_EQ(out_.str().find("get-iam-policy"), std::string::npos);
  EXPECT_TRUE(out_.str().ends_with("--role roles/storage.objectUser\n")) << out_.str();
  EXPECT_EQ(ShimLog(), "");
}

// A stand-in for a project where the bucket exists with uniform access and
// the account is new; `policy` is the bucket's IAM policy.
std::string GCloudProject(const std::string& policy, const std::string& binding = "") {
  return "'gcloud storage buckets describe'*) echo True;;\n"
         "'gcloud iam service-accounts describe'*) echo 'NOT_FOUND: Unknown service account' >&2; exit 1;;\n"
         "'gcloud storage buckets get-iam-policy'*) echo '" + policy + "';;\n" + binding +
         "'gcloud iam service-accounts keys create'*) printf '{\"type\":\"service_account\"}' > \"$5\";;\n";
}

TEST_F(CloudSetupTest, GCSApplyBindsThePrefixAndPrintsTheKey) {
  const std::string member = "serviceAccount:wispen-cloud-trace-uploader@p1.iam.gserviceaccount.com";
  // An earlier whole-bucket grant stays and is reported; the first two
  // bindings meet an account IAM does not know yet.
  Answers(GCloudProject(
      R"({"bindings":[{"role":"roles/storage.objectUser","members":[")" + member + R"("]}]})",
      "'gcloud storage buckets add-iam-policy-binding'*) n=$(cat \"$SHIM_DIR/n\" 2>/dev/null || echo 0); "
      "echo $((n+1)) > \"$SHIM_DIR/n\"; if [ $n -lt 2 ]; then echo 'ERROR: Service account "
      "x does not exist.' >&2; exit 1; fi;;\n"));
  auto st = RunSetup({"gcs", "setup", "--project", "p1", "--bucket", "b", "--apply", "--print-env"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "WISPEN_CLOUD_GCS_BUCKET=b\nWISPEN_CLOUD_GCS_PREFIX=agent-traces\n"
                        "WISPEN_CLOUD_GCS_CREDENTIALS_B64=" +
                            crypto::Base64Encode(R"({"type":"service_account"})") + "\n");
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 10}));
  EXPECT_NE(err_.str().find("still holds roles/storage.objectUser on the whole bucket gs://b"),
            std::string::npos);
  EXPECT_TRUE(err_.str().ends_with(
      "remove it with:\n  gcloud storage buckets remove-iam-policy-binding gs://b --member " + member +
      " --role roles/storage.objectUser --condition=None\n"))
      << err_.str();
  const std::string log = ShimLog();
  EXPECT_NE(log.find("gcloud [iam] [service-accounts] [create] [wispen-cloud-trace-uploader] "
                     "[--project] [p1] [--display-name] [Wispen cloud trace uploader]\n"),
            std::string::npos);
  // The key went to a private folder that is gone again.
  const size_t at = log.find("[keys] [create] [");
  ASSERT_NE(at, std::string::npos);
  const std::string key = log.substr(at + 17, log.find(']', at + 17) - at - 17);
  EXPECT_TRUE(fs::path(key).parent_path().filename().string().starts_with("wispen-cloud-gcs-"));
  EXPECT_FALSE(fs::exists(fs::path(key).parent_path()));
}

TEST_F(CloudSetupTest, GCSApplyRefusals) {
  const std::string member = "serviceAccount:wispen-cloud-trace-uploader@p1.iam.gserviceaccount.com";
  const std::string other =
      R"({"bindings":[{"role":"roles/storage.objectUser","members":[")" + member +
      R"J("],"condition":{"title":"old","expression":"resource.name.startsWith(\"projects/_/buckets/b/objects/x/\")"}}]})J";
  struct Case {
    std::string answers;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {GCloudProject(other), {},
       "wispen-cloud-trace-uploader@p1.iam.gserviceaccount.com already holds "
       "roles/storage.objectUser on gs://b under another condition (old: "
       "resource.name.startsWith(\"projects/_/buckets/b/objects/x/\")), and every key of the "
       "account holds both grants; pass a separate --service-account for prefix agent-traces, or "
       "remove the other grant first"},
      {GCloudProject("{}", "'gcloud storage buckets add-iam-policy-binding'*) echo 'PERMISSION_DENIED' >&2; exit 1;;\n"),
       {},
       "gcloud storage buckets add-iam-policy-binding gs://b --member " + member +
           " --role roles/storage.objectUser '--condition=expression=resource.name.startsWith("
           "\"projects/_/buckets/b/objects/agent-traces/\"),title=wispen-prefix-only,"
           "description=Read and write objects only below the Wispen prefix.' failed: exit status "
           "1\nPERMISSION_DENIED"},
      {"'gcloud storage buckets describe'*) echo False;;\n", {},
       "bucket gs://b does not have uniform bucket-level access, which the uploader's prefix "
       "condition needs; enable it with `gcloud storage buckets update gs://b "
       "--uniform-bucket-level-access`, or pass a new bucket with --bucket"},
      {GCloudProject("[1]"), {},
       "could not read the IAM policy of gs://b from gcloud storage buckets get-iam-policy gs://b "
       "--project p1 --format=json: the policy is not a JSON object"},
      {GCloudProject("{}"), {"--service-account", "u@other.test"},
       "service account u@other.test does not exist, and setup can only create accounts in "
       "--project p1; create it first, or pass --service-account u to have setup create "
       "u@p1.iam.gserviceaccount.com"},
  };
  for (const Case& c : cases) {
    Answers(c.answers);
    std::vector<std::string> args = {"gcs", "setup", "--project", "p1", "--bucket", "b", "--apply"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto st = RunSetup(args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(waits_.empty());
  // Without a prefix the bucket's access mode is not examined and no policy is read.
  Answers("'gcloud storage buckets describe'*) echo False;;\n");
  fs::remove(TempDir() / "shim.log");
  auto st = RunSetup({"gcs", "setup", "--project", "p1", "--bucket", "b", "--prefix", "/", "--apply"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ShimLog().find("get-iam-policy"), std::string::npos);
}

}  // namespace
}  // namespace wispen::cmd
