// `wispen cloud gcs setup`, and the provider-command conventions both storage
// setups share: commands are argument vectors run directly, shown with
// shellCommand, and judged by the output tests for "already exists" and "not
// found" so that running a setup again continues where it stopped.
#include <fmt/core.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "cmd/cloud/cloud.h"
#include "lib/crypto/jwt.h"
#include "lib/json/value.h"
#include "lib/shell/quote.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"

namespace wispen::cmd {

namespace fs = std::filesystem;

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  const std::string lower = unicode::ToLower(text);
  for (std::string_view n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

constexpr std::string_view kGCSRole = "roles/storage.objectUser";
constexpr std::string_view kConditionTitle = "wispen-prefix-only";
constexpr std::string_view kConditionDescription =
    "Read and write objects only below the Wispen prefix.";
constexpr std::string_view kAccountDisplayName = "Wispen cloud trace uploader";

providerRun DefaultRunGCloud(const std::vector<std::string>& words) {
  return runProviderCommand(words, false);
}

void DefaultPropagationWait(std::chrono::seconds d) {
  ::timespec ts{static_cast<time_t>(d.count()), 0};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Lower-cased, the output speaks of a service account that does not exist:
// IAM does not know a just-created account yet.
bool serviceAccountNotPropagated(std::string_view output) {
  const std::string lower = unicode::ToLower(output);
  return lower.find("service account") != std::string::npos &&
         lower.find("does not exist") != std::string::npos;
}

// Runs a command that changes something: "already exists" counts as done, and
// a binding the account is not yet known for is repeated while IAM catches up.
Status runGCloud(const std::vector<std::string>& words) {
  providerRun r = runGCloudCommand(words);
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
    gcloudPropagationWait(std::chrono::seconds(5 * n));
    providerRun again = runGCloudCommand(words);
    if (again.status) return {};
    last = again.status.error();
    output = again.output + again.error_output;
    if (!serviceAccountNotPropagated(sys::TrimSpace(output))) break;
  }
  return Error(fmt::format("{} failed after waiting for service account propagation: {}\n{}",
                           shell::shellCommand(words), last.Message(), sys::TrimSpace(output)));
}

std::vector<std::string> BucketDescribe(std::string_view project, std::string_view bucket) {
  return {"gcloud",  "storage",          "buckets", "describe", fmt::format("gs://{}", bucket),
          "--project", std::string(project), "--format=value(uniform_bucket_level_access)"};
}

std::vector<std::string> BucketCreate(std::string_view project, std::string_view bucket,
                                      std::string_view location) {
  return {"gcloud",    "storage",           "buckets",    "create",
          fmt::format("gs://{}", bucket),    "--project",  std::string(project),
          "--location", std::string(location), "--uniform-bucket-level-access"};
}

std::vector<std::string> AccountDescribe(std::string_view project, std::string_view email) {
  return {"gcloud", "iam", "service-accounts", "describe", std::string(email), "--project",
          std::string(project)};
}

std::vector<std::string> AccountCreate(std::string_view project, std::string_view id) {
  return {"gcloud",    "iam",           "service-accounts", "create",
          std::string(id), "--project", std::string(project), "--display-name",
          std::string(kAccountDisplayName)};
}

std::vector<std::string> PolicyRead(std::string_view project, std::string_view bucket) {
  return {"gcloud",    "storage",           "buckets",    "get-iam-policy",
          fmt::format("gs://{}", bucket), "--project", std::string(project), "--format=json"};
}

std::vector<std::string> ServicesEnable(std::string_view project) {
  return {"gcloud",          "services",   "enable", std::string(kGCSStorageService),
          std::string(kGCSIAMService), "--project", std::string(project)};
}

std::string BuiltEmail(std::string_view id, std::string_view project) {
  return fmt::format("{}@{}{}", id, project, kGCSServiceAccountDomain);
}

Status ensureGCSBucket(std::string_view project, std::string_view bucket,
                       std::string_view location, bool has_prefix) {
  const auto describe = BucketDescribe(project, bucket);
  providerRun r = runGCloudCommand(describe);
  if (!r.status) {
    const std::string output = r.output + r.error_output;
    if (isNotFoundOutput(output)) return runGCloud(BucketCreate(project, bucket, location));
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

Status ensureServiceAccount(std::string_view project, std::string_view email,
                            std::string_view id) {
  const auto describe = AccountDescribe(project, email);
  providerRun r = runGCloudCommand(describe);
  if (r.status) return {};
  const std::string output = r.output + r.error_output;
  if (!isNotFoundOutput(output)) return providerFailure(describe, r.status.error(), output);
  const std::string built = BuiltEmail(id, project);
  if (sys::EqualFold(email, built)) return runGCloud(AccountCreate(project, id));
  return errors::Errorf(
      "service account {} does not exist, and setup can only create accounts in --project {}; "
      "create it first, or pass --service-account {} to have setup create {}",
      email, project, id, built);
}

struct gcsIAMCondition {
  std::string expression;
  std::string title;
};

struct UploaderBindings {
  bool whole_bucket = false;
  std::vector<gcsIAMCondition> conditions;
};

// A member matched by exact name first, then ignoring letter case.
const json::Value* Member(const json::Value& object, std::string_view key) {
  if (const json::Value* v = object.Find(key)) return v;
  for (const auto& m : object.members()) {
    if (sys::EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

// A text member: absent or null reads as empty; another kind is an error.
Result<std::string> TextMember(const json::Value& object, std::string_view key) {
  const json::Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return errors::Errorf("{} is not a string", key);
  return v->text();
}

Result<UploaderBindings> DecodeBindings(std::string_view text, std::string_view member) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  UploaderBindings out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return errors::New("the policy is not a JSON object");
  const json::Value* bindings = Member(*doc, "bindings");
  if (bindings == nullptr || bindings->is_null()) return out;
  if (!bindings->is_array()) return errors::New("bindings is not a list");
  for (const json::Value& b : bindings->items()) {
    if (b.is_null()) continue;
    if (!b.is_object()) return errors::New("a binding is not an object");
    auto role = TextMember(b, "role");
    if (!role) return role.error();
    bool holds = false;
    if (const json::Value* members = Member(b, "members"); members && !members->is_null()) {
      if (!members->is_array()) return errors::New("members is not a list");
      for (const json::Value& m : members->items()) {
        if (!m.is_string() && !m.is_null()) return errors::New("a member is not a string");
        if (m.is_string() && m.text() == member) holds = true;
      }
    }
    const json::Value* cond = Member(b, "condition");
    std::optional<gcsIAMCondition> condition;
    if (cond != nullptr && !cond->is_null()) {
      if (!cond->is_object()) return errors::New("condition is not an object");
      auto expression = TextMember(*cond, "expression");
      if (!expression) return expression.error();
      auto title = TextMember(*cond, "title");
      if (!title) return title.error();
      condition = gcsIAMCondition{*expression, *title};
    }
    if (*role != kGCSRole || !holds) continue;
    if (condition) {
      out.conditions.push_back(std::move(*condition));
    } else {
      out.whole_bucket = true;
    }
  }
  return out;
}

Result<UploaderBindings> readUploaderBindings(std::string_view project, std::string_view bucket,
                                              std::string_view email) {
  const auto read = PolicyRead(project, bucket);
  providerRun r = runGCloudCommand(read);
  if (!r.status) return providerFailure(read, r.status.error(), r.output + r.error_output);
  auto decoded = DecodeBindings(r.output, fmt::format("serviceAccount:{}", email));
  if (!decoded) {
    return errors::Errorf("could not read the IAM policy of gs://{} from {}: {}", bucket,
                          shell::shellCommand(read), decoded.error().Message());
  }
  return decoded;
}

Status refuseOtherPrefixGrants(std::string_view bucket, std::string_view email,
                               std::string_view prefix,
                               const std::vector<gcsIAMCondition>& conditions) {
  const std::string own = gcsPrefixConditionExpression(bucket, prefix);
  for (const gcsIAMCondition& c : conditions) {
    if (c.expression == own) continue;
    return errors::Errorf(
        "{} already holds roles/storage.objectUser on gs://{} under another condition ({}: {}), "
        "and every key of the account holds both grants; pass a separate --service-account for "
        "prefix {}, or remove the other grant first",
        email, bucket, c.title, c.expression, prefix);
  }
  return {};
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
  const std::vector<std::string> create = {"gcloud",       "iam",          "service-accounts",
                                           "keys",         "create",       key.string(),
                                           "--iam-account", std::string(email), "--project",
                                           std::string(project)};
  providerRun r = runProviderCommand(create, true);
  if (!r.status) {
    fs::remove_all(dir, ec);
    return providerFailure(create, r.status.error(), r.output);
  }
  return std::pair{key, dir};
}

struct GCSFlags {
  std::string project, bucket;
  std::string location = "us-central1";
  std::string prefix = "agent-traces";
  std::string service_account = "wispen-cloud-trace-uploader";
  bool print = false, apply = false, print_env = false;
};

Status runCloudGCSSetup(cli::Command& c, const GCSFlags& f) {
  if (f.project.empty()) return errors::New("--project is required");
  if (f.bucket.empty()) return errors::New("--bucket is required");
  if (!f.print && !f.apply) {
    return errors::New("choose --print to review commands or --apply to run them");
  }
  const std::string email = serviceAccountEmail(f.service_account, f.project);
  const std::string id = serviceAccountID(f.service_account);
  const std::string prefix = gcsUploaderPrefix(f.prefix);
  if (!prefix.empty() && gcsConditionFlag(gcsPrefixConditionExpression(f.bucket, prefix),
                                          kConditionTitle, kConditionDescription)
                             .empty()) {
    return errors::Errorf(
        "--prefix {} cannot be written into a gcloud --condition flag; remove its commas or its "
        "'^'",
        textquote::Quote(prefix));
  }
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  if (prefix.empty()) {
    err.Write(
        "warning: --prefix is empty, so the uploader gets roles/storage.objectUser on the whole "
        "bucket and its key can read, overwrite and delete every object in it; pass --prefix to "
        "limit it to one prefix\n");
  }
  if (f.print) {
    for (const auto& words :
         gcsSetupCommands(f.project, f.bucket, f.location, email, id, prefix)) {
      out.Write(shell::shellCommand(words) + "\n");
    }
  }
  if (!f.apply) return {};

  if (auto st = runGCloud(ServicesEnable(f.project)); !st) return st;
  if (auto st = ensureGCSBucket(f.project, f.bucket, f.location, !prefix.empty()); !st) return st;
  if (auto st = ensureServiceAccount(f.project, email, id); !st) return st;
  bool whole_bucket = false;
  if (!prefix.empty()) {
    auto bindings = readUploaderBindings(f.project, f.bucket, email);
    if (!bindings) return bindings.error();
    if (auto st = refuseOtherPrefixGrants(f.bucket, email, prefix, bindings->conditions); !st)
      return st;
    whole_bucket = bindings->whole_bucket;
  }
  if (auto st = runGCloud(gcsUploaderBindingCommand(f.bucket, email, prefix)); !st) return st;
  if (whole_bucket) {
    err.Write(fmt::format(
        "warning: {} still holds roles/storage.objectUser on the whole bucket gs://{} from an "
        "earlier `wispen cloud gcs setup`, so its keys can still read, overwrite and delete every "
        "object in it. It is left in place because keys already handed out may upload outside "
        "{}/. Once nothing uploads with this account outside that prefix (give any other prefix "
        "its own --service-account), remove it with:\n  {}\n",
        email, f.bucket, prefix,
        shell::shellCommand({"gcloud", "storage", "buckets", "remove-iam-policy-binding",
                             "gs://" + f.bucket, "--member", "serviceAccount:" + email, "--role",
                             std::string(kGCSRole), "--condition=None"})));
  }
  if (!f.print_env) return {};

  auto key = createServiceAccountKey(f.project, email);
  if (!key) return key.error();
  auto bytes = sys::ReadFile(key->first);
  std::error_code ec;
  fs::remove_all(key->second, ec);
  if (!bytes) return bytes.error();
  out.Write(fmt::format("WISPEN_CLOUD_GCS_BUCKET={}\nWISPEN_CLOUD_GCS_PREFIX={}\n"
                        "WISPEN_CLOUD_GCS_CREDENTIALS_B64={}\n",
                        f.bucket, prefix, crypto::Base64Encode(*bytes)));
  return {};
}

}  // namespace

std::function<providerRun(const std::vector<std::string>&)> runGCloudCommand = DefaultRunGCloud;
std::function<void(std::chrono::seconds)> gcloudPropagationWait = DefaultPropagationWait;

providerRun runProviderCommand(const std::vector<std::string>& words, bool merge_stderr) {
  providerRun out;
  if (words.empty()) {
    out.status = errors::New("no command to run");
    return out;
  }
  auto program = sys::LookPath(words[0]);
  if (!program) {
    out.status = Error(fmt::format("exec: {}: executable file not found in $PATH",
                                   textquote::Quote(words[0])));
    return out;
  }
  sys::RunOptions o;
  o.argv = words;
  o.argv[0] = *program;
  o.stderr_to = merge_stderr ? sys::RunOptions::Stderr::kMerge : sys::RunOptions::Stderr::kCapture;
  sys::RunResult r = sys::RunProgram(o);
  out.output = std::move(r.output);
  out.error_output = std::move(r.error_output);
  if (!r.started()) {
    out.status = sys::ErrnoError(r.start_error, "fork/exec", *program);
  } else if (!r.Succeeded()) {
    out.status = r.TermSignal() != 0 ? Error(fmt::format("signal: {}", r.TermSignal()))
                                     : Error(fmt::format("exit status {}", r.ExitCode()));
  }
  return out;
}

bool isAlreadyExistsOutput(std::string_view output) {
  return ContainsAny(output, {"already exists", "already own it", "alreadyexists"});
}

bool isNotFoundOutput(std::string_view output) {
  return ContainsAny(output, {"not found", "not_found", "does not exist", "matched no",
                              "no urls matched", "nosuchbucket", "nosuchentity",
                              "status code: 404", "404"});
}

Error providerFailure(const std::vector<std::string>& words, const Error& cause,
                      std::string_view output) {
  return Error(fmt::format("{} failed: {}\n{}", shell::shellCommand(words), cause.Message(),
                           sys::TrimSpace(output)));
}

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
                                    std::string(kGCSRole)};
  if (!prefix.empty()) {
    words.push_back(gcsConditionFlag(gcsPrefixConditionExpression(bucket, prefix), kConditionTitle,
                                     kConditionDescription));
  }
  return words;
}

std::vector<std::vector<std::string>> gcsSetupCommands(std::string_view project,
                                                       std::string_view bucket,
                                                       std::string_view location,
                                                       std::string_view email,
                                                       std::string_view id,
                                                       std::string_view prefix) {
  std::vector<std::vector<std::string>> plan = {
      ServicesEnable(project), BucketDescribe(project, bucket),
      BucketCreate(project, bucket, location), AccountDescribe(project, email),
      AccountCreate(project, id)};
  if (!prefix.empty()) plan.push_back(PolicyRead(project, bucket));
  plan.push_back(gcsUploaderBindingCommand(bucket, email, prefix));
  return plan;
}

std::unique_ptr<cli::Command> newCloudGCSCommand() {
  auto group =
      std::make_unique<cli::Command>("gcs", "Configure GCS forwarding for cloud agent telemetry");
  auto f = std::make_shared<GCSFlags>();
  auto setup =
      cloudLeafCommand("setup", "Create or print self-serve GCS setup for cloud agent telemetry");
  auto text = [&](const char* name, std::string GCSFlags::*field, const char* help) {
    setup->Flags().String(name, 0, (*f).*field, help).on_set =
        [f, field](const cli::Flag& flag) { (*f).*field = flag.String(); };
  };
  auto flag = [&](const char* name, bool GCSFlags::*field, const char* help) {
    setup->Flags().Bool(name, 0, false, help).on_set =
        [f, field](const cli::Flag& fl) { (*f).*field = fl.Bool(); };
  };
  text("project", &GCSFlags::project, "Google Cloud project ID");
  text("bucket", &GCSFlags::bucket, "GCS bucket for cloud agent telemetry");
  text("location", &GCSFlags::location, "GCS bucket location when creating a bucket");
  text("prefix", &GCSFlags::prefix, "GCS object prefix for cloud telemetry");
  text("service-account", &GCSFlags::service_account, "Uploader service account ID or email");
  flag("print", &GCSFlags::print, "Print the gcloud commands without running them");
  flag("apply", &GCSFlags::apply, "Run the gcloud setup commands");
  flag("print-env", &GCSFlags::print_env, "Print Claude web environment variables after setup");
  setup->run = [f](cli::Command& c, const std::vector<std::string>&) {
    return runCloudGCSSetup(c, *f);
  };
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace wispen::cmd
