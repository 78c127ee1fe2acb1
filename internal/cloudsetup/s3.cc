// The S3 setup: a bucket with public access blocked, an IAM user whose only
// right is to put objects below one prefix and, on request, a new access key
// for it, through the aws command-line tool.
#include <fmt/core.h>

#include "internal/cloudsetup/cloudsetup.h"
#include "internal/cloudsetup/cloudsetup_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::cloudsetup {

namespace {

constexpr std::string_view kPolicyName = "WispenCloudTraceUpload";
constexpr std::string_view kPublicAccessBlock =
    "BlockPublicAcls=true,IgnorePublicAcls=true,BlockPublicPolicy=true,RestrictPublicBuckets=true";

// A command that changes something; "already exists" counts as done.
Status runAWS(const providerRunner& aws, const std::vector<std::string>& words) {
  providerRun r = aws(words);
  if (r.status || isAlreadyExistsOutput(sys::TrimSpace(r.output))) return {};
  return providerFailure(words, r.status.error(), r.output);
}

std::vector<std::string> CreateBucket(std::string_view bucket, std::string_view region) {
  std::vector<std::string> words = {"aws",
                                    "s3api",
                                    "create-bucket",
                                    "--bucket",
                                    std::string(bucket),
                                    "--region",
                                    std::string(region)};
  if (region != "us-east-1") {
    words.push_back("--create-bucket-configuration");
    words.push_back(fmt::format("LocationConstraint={}", region));
  }
  return words;
}

std::vector<std::string> PutPublicAccessBlock(std::string_view bucket, std::string_view region) {
  return {"aws",
          "s3api",
          "put-public-access-block",
          "--bucket",
          std::string(bucket),
          "--region",
          std::string(region),
          "--public-access-block-configuration",
          std::string(kPublicAccessBlock)};
}

std::vector<std::string> PutUserPolicy(std::string_view user, std::string_view policy) {
  return {"aws",
          "iam",
          "put-user-policy",
          "--user-name",
          std::string(user),
          "--policy-name",
          std::string(kPolicyName),
          "--policy-document",
          std::string(policy)};
}

std::vector<std::string> CreateAccessKey(std::string_view user) {
  return {"aws", "iam", "create-access-key", "--user-name", std::string(user), "--output", "json"};
}

// A failed create-bucket counts as done only when the bucket is already the
// caller's: "BucketAlreadyExists" means the name belongs to someone else, and
// the setup would otherwise go on to grant uploads into a stranger's bucket.
Status ensureS3Bucket(const providerRunner& aws, std::string_view bucket, std::string_view region) {
  const std::vector<std::string> head = {"aws", "s3api", "head-bucket", "--bucket",
                                         std::string(bucket)};
  providerRun r = aws(head);
  if (r.status) return {};
  if (!isNotFoundOutput(r.output)) return providerFailure(head, r.status.error(), r.output);
  const auto create = CreateBucket(bucket, region);
  providerRun made = aws(create);
  if (made.status) return {};
  const std::string lower = unicode::ToLower(sys::TrimSpace(made.output));
  if (lower.find("bucketalreadyownedbyyou") != std::string::npos ||
      lower.find("already own it") != std::string::npos) {
    return {};
  }
  return providerFailure(create, made.status.error(), made.output);
}

Status ensureIAMUser(const providerRunner& aws, std::string_view user) {
  const std::vector<std::string> get = {"aws", "iam", "get-user", "--user-name", std::string(user)};
  providerRun r = aws(get);
  if (r.status) return {};
  if (!isNotFoundOutput(r.output)) return providerFailure(get, r.status.error(), r.output);
  return runAWS(aws, {"aws", "iam", "create-user", "--user-name", std::string(user)});
}

Result<s3AccessKey> DecodeAccessKey(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  s3AccessKey out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return errors::New("the answer is not a JSON object");
  const json::Value* key = detail::FoldMember(*doc, "AccessKey");
  if (key == nullptr || key->is_null()) return out;
  if (!key->is_object()) return errors::New("AccessKey is not an object");
  for (auto [name, field] :
       {std::pair{"AccessKeyId", &out.id}, std::pair{"SecretAccessKey", &out.secret}}) {
    const json::Value* v = detail::FoldMember(*key, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return errors::Errorf("{} is not a string", name);
    *field = v->text();
  }
  return out;
}

Result<s3AccessKey> createIAMAccessKey(const providerRunner& aws, std::string_view user) {
  const auto create = CreateAccessKey(user);
  providerRun r = aws(create);
  if (!r.status) return providerFailure(create, r.status.error(), r.output);
  auto key = DecodeAccessKey(r.output);
  if (!key) return errors::Wrap(key.error(), "parse AWS access key response");
  if (key->id.empty() || key->secret.empty()) {
    return errors::New("AWS access key response missing credentials");
  }
  return key;
}

struct S3Flags {
  std::string bucket;
  std::string region = "us-east-1";
  std::string prefix = "agent-traces";
  std::string iam_user = "wispen-cloud-trace-uploader";
  bool print = false, apply = false, print_env = false;
};

}  // namespace

Result<std::string> s3UploadPolicy(std::string_view bucket, std::string_view prefix) {
  const std::string_view p = s3TrimSlashes(prefix);
  const std::string resource = p.empty() ? fmt::format("arn:aws:s3:::{}/*", bucket)
                                         : fmt::format("arn:aws:s3:::{}/{}/*", bucket, p);
  json::Writer w;
  w.BeginObject();
  w.Key("Statement");
  w.BeginArray();
  w.BeginObject();
  w.Key("Action");
  w.BeginArray();
  w.String("s3:PutObject");
  w.EndArray();
  w.Key("Effect");
  w.String("Allow");
  w.Key("Resource");
  w.String(resource);
  w.EndObject();
  w.EndArray();
  w.Key("Version");
  w.String("2012-10-17");
  w.EndObject();
  return w.Take();
}

Result<std::vector<std::vector<std::string>>> s3SetupCommands(std::string_view bucket,
                                                              std::string_view region,
                                                              std::string_view prefix,
                                                              std::string_view user) {
  auto policy = s3UploadPolicy(bucket, prefix);
  if (!policy) return policy.error();
  const std::string u(user);
  return std::vector<std::vector<std::string>>{
      {"aws", "s3api", "head-bucket", "--bucket", std::string(bucket)},
      CreateBucket(bucket, region),
      PutPublicAccessBlock(bucket, region),
      {"aws", "iam", "get-user", "--user-name", u},
      {"aws", "iam", "create-user", "--user-name", u},
      PutUserPolicy(user, *policy),
      CreateAccessKey(user)};
}

std::string_view s3TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Status applyS3Setup(const providerRunner& aws, std::string_view bucket, std::string_view region,
                    std::string_view prefix, std::string_view user) {
  auto policy = s3UploadPolicy(bucket, prefix);
  if (!policy) return policy.error();
  if (auto st = ensureS3Bucket(aws, bucket, region); !st) return st;
  if (auto st = runAWS(aws, PutPublicAccessBlock(bucket, region)); !st) return st;
  if (auto st = ensureIAMUser(aws, user); !st) return st;
  return runAWS(aws, PutUserPolicy(user, *policy));
}

Result<s3AccessKey> createS3UploaderKey(const providerRunner& aws, std::string_view user) {
  return createIAMAccessKey(aws, user);
}

}  // namespace wispen::cloudsetup
