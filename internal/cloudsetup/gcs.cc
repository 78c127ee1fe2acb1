// The Cloud Storage setup: the bucket, the uploader service account and its
// grant below one prefix through gcloud, and a key for the account.
#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/cloudsetup/cloudsetup.h"
#include "internal/cloudsetup/cloudsetup_detail.h"
#include "lib/json/value.h"
#include "lib/shell/quote.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"

namespace wispen::cloudsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConditionTitle = "wispen-prefix-only";
constexpr std::string_view kConditionDescription =
    "Read and write objects only below the Wispen prefix.";
constexpr std::string_view kAccountDisplayName = "Wispen cloud trace uploader";
// Lower-cased, the output speaks of a service account that does not exist:
// IAM does not know a just-created account yet.
bool serviceAccountNotPropagated(std::string_view output) {
  const std::string lower = unicode::ToLower(output);
  return lower.find("service account") != std::string::npos &&
         lower.find("does not exist") != std::string::npos;
}

// Runs a command that changes something: "already exists" counts as done, and
// a binding the account is not yet known for is repeated while IAM catches up.
Status runGCloud(const gcloudRunner& gcloud, const std::vector<std::string>& words) {
  providerRun r = gcloud.run(words);
  if (r.status) return {};
  std::string output = r.output + r.error_output;
  if (isAlreadyExistsOutput(sys::TrimSpace(output))) return {};
  const bool binding = words.size() >= 5 && words[0] == "gcloud" && words[1] == "storage" &&
                       words[2] == "buckets" && words[3] == "add-iam-policy-binding";
  if (!binding || !serviceAccountNotPropagated(output)) {
    return providerFailure(words, r.status.error(), output);
  }
  Error last = r.status.error();
  for (int n = 1; n <= 6; ++n) {
    gcloud.wait(std::chrono::seconds(5 * n));
    providerRun again = gcloud.run(words);
    if (again.status) return {};
    last = again.status.error();
    output = again.output + again.error_output;
    if (!serviceAccountNotPropagated(sys::TrimSpace(output))) break;
  }
  return Error(fmt::format("{} failed after waiting for service account propagation: {}\n{}",
                           shell::shellCommand(words), last.Message(), sys::TrimSpace(output)));
}

std::vector<std::string> BucketDescribe(std::string_view project, std::string_view bucket) {
  return {"gcloud",
          "storage",
          "buckets",
          "describe",
          fmt::format("gs://{}", bucket),
          "--project",
          std::string(project),
          "--format=value(uniform_bucket_level_access)"};
}

std::vector<std::string> BucketCreate(std::string_view project, std::string_view bucket,
                                      std::string_view location) {
  return {"gcloud",
          "storage",
          "buckets",
          "create",
          fmt::format("gs://{}", bucket),
          "--project",
          std::string(project),
          "--location",
          std::string(location),
          "--uniform-bucket-level-access"};
}

std::vector<std::string> AccountDescribe(std::string_view project, std::string_view email) {
  return {"gcloud",           "iam",       "service-accounts",  "describe",
          std::string(email), "--project", std::string(project)};
}

std::vector<std::string> AccountCreate(std::string_view project, std::string_view id) {
  return {"gcloud",
          "iam",
          "service-accounts",
          "create",
          std::string(id),
          "--project",
          std::string(project),
          "--display-name",
          std::string(kAccountDisplayName)};
}

std::vector<std::string> ServicesEnable(std::string_view project) {
  return {"gcloud",
          "services",
          "enable",
          std::string(kGCSStorageService),
          std::string(kGCSIAMService),
          "--project",
          std::string(project)};
}

std::string BuiltEmail(std::string_view id, std::string_view project) {
  return fmt::format("{}@{}{}", id, project, kGCSServiceAccountDomain);
}

Status ensureGCSBucket(const gcloudRunner& gcloud, std::string_view project,
                       std::string_view bucket, std::string_view location, bool has_prefix) {
  const auto describe = BucketDescribe(project, bucket);
  providerRun r = gcloud.run(describe);
  if (!r.status) {
    const std::string output = r.output + r.error_output;
    if (isNotFoundOutput(output)) return runGCloud(gcloud, BucketCreate(project, bucket, location));
    return providerFailure(describe, r.status.error(), output);
  }
  if (has_prefix && !sys::EqualFold(sys::TrimSpace(r.output), "true")) {
    return errors::Errorf(
        "bucket gs://{} does not have uniform bucket-level access, which the uploader's prefix "
        "condition needs; enable it with `gcloud storage buckets update gs://{} "
        "--uniform-bucket-level-access`, or pass a new bucket with --bucket",
        bucket, bucket);
  }
  return {};
}

Status ensureServiceAccount(const gcloudRunner& gcloud, std::string_view project,
                            std::string_view email, std::string_view id) {
  const auto describe = AccountDescribe(project, email);
  providerRun r = gcloud.run(describe);
  if (r.status) return {};
  const std::string output = r.output + r.error_output;
  if (!isNotFoundOutput(output)) return providerFailure(describe, r.status.error(), output);
  const std::string built = BuiltEmail(id, project);
  if (sys::EqualFold(email, built)) return runGCloud(gcloud, AccountCreate(project, id));
  return errors::Errorf(
      "service account {} does not exist, and setup can only create accounts in --project {}; "
      "create it first, or pass --service-account {} to have setup create {}",
      email, project, id, built);
}

// A fresh key of the account in uploader.json of a new private temporary
// folder; the returned folder is to be removed once the key is read.
Result<std::pair<fs::path, fs::path>> createServiceAccountKey(std::string_view project,
                                                              std::string_view email) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "wispen-cloud-gcs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return sys::ErrnoError(errno, "mkdtemp", tmpl);
  const fs::path dir = tmpl;
  const fs::path key = dir / "uploader.json";
  const std::vector<std::string> create = {
      "gcloud",     "iam",           "service-accounts", "keys",      "create",
      key.string(), "--iam-account", std::string(email), "--project", std::string(project)};
  providerRun r = runProviderCommand(create, true);
  if (!r.status) {
    fs::remove_all(dir, ec);
    return providerFailure(create, r.status.error(), r.output);
  }
  return std::pair{key, dir};
}

}  // namespace

std::string serviceAccountEmail(std::string_view value, std::string_view project) {
  const std::string_view v = sys::TrimSpace(value);
  if (v.find('@') != std::string_view::npos) return std::string(v);
  return BuiltEmail(v, project);
}

std::string serviceAccountID(std::string_view value) {
  const std::string_view v = sys::TrimSpace(value);
  return std::string(v.substr(0, v.find('@')));
}

std::string gcsUploaderPrefix(std::string_view prefix) {
  std::string out;
  for (const std::string& part : morvellanobserve::objectkey::CleanParts(prefix)) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

std::string gcsPrefixConditionExpression(std::string_view bucket, std::string_view prefix) {
  const std::string path = fmt::format("projects/_/buckets/{}/objects/{}/", bucket, prefix);
  std::string escaped;
  for (char ch : path) {
    if (ch == '\\' || ch == '"') escaped.push_back('\\');
    escaped.push_back(ch);
  }
  return fmt::format("resource.name.startsWith(\"{}\")", escaped);
}

std::string gcsConditionFlag(std::string_view expression, std::string_view title,
                             std::string_view description) {
  const std::string parts[3] = {fmt::format("expression={}", expression),
                                fmt::format("title={}", title),
                                fmt::format("description={}", description)};
  auto any_holds = [&](char c) {
    for (const auto& p : parts) {
      if (p.find(c) != std::string::npos) return true;
    }
    return false;
  };
  auto joined = [&](char d) { return parts[0] + d + parts[1] + d + parts[2]; };
  if (!any_holds(',')) return "--condition=" + joined(',');
  if (any_holds('^')) return "";
  // gcloud's dictionary flags take another delimiter written as ^D^ in front.
  for (char d : {';', '|', '~', '#', '!', '%', '+', '@'}) {
    if (!any_holds(d)) return fmt::format("--condition=^{}^{}", d, joined(d));
  }
  return "";
}

std::vector<std::string> gcsUploaderBindingCommand(std::string_view bucket, std::string_view email,
                                                   std::string_view prefix) {
  std::vector<std::string> words = {"gcloud",
                                    "storage",
                                    "buckets",
                                    "add-iam-policy-binding",
                                    fmt::format("gs://{}", bucket),
                                    "--member",
                                    fmt::format("serviceAccount:{}", email),
                                    "--role",
                                    std::string(detail::kGCSUploaderRole)};
  if (!prefix.empty()) {
    words.push_back(gcsConditionFlag(gcsPrefixConditionExpression(bucket, prefix), kConditionTitle,
                                     kConditionDescription));
  }
  return words;
}

std::vector<std::vector<std::string>> gcsSetupCommands(std::string_view project,
                                                       std::string_view bucket,
                                                       std::string_view location,
                                                       std::string_view email, std::string_view id,
                                                       std::string_view prefix) {
  std::vector<std::vector<std::string>> plan = {
      ServicesEnable(project), BucketDescribe(project, bucket),
      BucketCreate(project, bucket, location), AccountDescribe(project, email),
      AccountCreate(project, id)};
  if (!prefix.empty()) plan.push_back(detail::gcsPolicyReadCommand(project, bucket));
  plan.push_back(gcsUploaderBindingCommand(bucket, email, prefix));
  return plan;
}

Status checkGCSPrefixCondition(std::string_view bucket, std::string_view prefix) {
  if (!prefix.empty() && gcsConditionFlag(gcsPrefixConditionExpression(bucket, prefix),
                                          kConditionTitle, kConditionDescription)
                             .empty()) {
    return errors::Errorf(
        "--prefix {} cannot be written into a gcloud --condition flag; remove its commas or its "
        "'^'",
        textquote::Quote(prefix));
  }
  return {};
}

std::vector<std::string> gcsWholeBucketUnbindCommand(std::string_view bucket,
                                                     std::string_view email) {
  return {"gcloud",
          "storage",
          "buckets",
          "remove-iam-policy-binding",
          fmt::format("gs://{}", bucket),
          "--member",
          fmt::format("serviceAccount:{}", email),
          "--role",
          std::string(detail::kGCSUploaderRole),
          "--condition=None"};
}

Result<bool> applyGCSSetup(const gcloudRunner& gcloud, std::string_view project,
                           std::string_view bucket, std::string_view location,
                           std::string_view email, std::string_view id, std::string_view prefix) {
  if (auto st = runGCloud(gcloud, ServicesEnable(project)); !st) return st.error();
  if (auto st = ensureGCSBucket(gcloud, project, bucket, location, !prefix.empty()); !st)
    return st.error();
  if (auto st = ensureServiceAccount(gcloud, project, email, id); !st) return st.error();
  bool whole_bucket = false;
  if (!prefix.empty()) {
    auto bindings = detail::readGCSUploaderBindings(gcloud, project, bucket, email);
    if (!bindings) return bindings.error();
    if (auto st = detail::refuseOtherGCSPrefixGrants(bucket, email, prefix, bindings->conditions);
        !st)
      return st.error();
    whole_bucket = bindings->whole_bucket;
  }
  if (auto st = runGCloud(gcloud, gcsUploaderBindingCommand(bucket, email, prefix)); !st)
    return st.error();
  return whole_bucket;
}

Result<std::string> createGCSUploaderKey(std::string_view project, std::string_view email) {
  auto key = createServiceAccountKey(project, email);
  if (!key) return key.error();
  auto bytes = sys::ReadFile(key->first);
  std::error_code ec;
  fs::remove_all(key->second, ec);
  if (!bytes) return bytes.error();
  return std::move(*bytes);
}

namespace detail {

std::vector<std::string> gcsPolicyReadCommand(std::string_view project, std::string_view bucket) {
  return {"gcloud",
          "storage",
          "buckets",
          "get-iam-policy",
          fmt::format("gs://{}", bucket),
          "--project",
          std::string(project),
          "--format=json"};
}

}  // namespace detail

}  // namespace wispen::cloudsetup
