// `wispen cloud gcs setup`: the flags, the printed plan and the environment
// lines of the Cloud Storage setup internal/cloudsetup runs.
#include <fmt/core.h>

#include <cerrno>
#include <ctime>

#include "cmd/cloud/cloud.h"
#include "lib/crypto/jwt.h"
#include "lib/shell/quote.h"

namespace wispen::cmd {

namespace cs = cloudsetup;

namespace {

cs::providerRun DefaultRunGCloud(const std::vector<std::string>& words) {
  return cs::runProviderCommand(words, false);
}

void DefaultPropagationWait(std::chrono::seconds d) {
  ::timespec ts{static_cast<time_t>(d.count()), 0};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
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
  const std::string email = cs::serviceAccountEmail(f.service_account, f.project);
  const std::string id = cs::serviceAccountID(f.service_account);
  const std::string prefix = cs::gcsUploaderPrefix(f.prefix);
  if (auto st = cs::checkGCSPrefixCondition(f.bucket, prefix); !st) return st;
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
         cs::gcsSetupCommands(f.project, f.bucket, f.location, email, id, prefix)) {
      out.Write(shell::shellCommand(words) + "\n");
    }
  }
  if (!f.apply) return {};

  auto whole_bucket = cs::applyGCSSetup({runGCloudCommand, gcloudPropagationWait}, f.project,
                                        f.bucket, f.location, email, id, prefix);
  if (!whole_bucket) return whole_bucket.error();
  if (*whole_bucket) {
    err.Write(fmt::format(
        "warning: {} still holds roles/storage.objectUser on the whole bucket gs://{} from an "
        "earlier `wispen cloud gcs setup`, so its keys can still read, overwrite and delete every "
        "object in it. It is left in place because keys already handed out may upload outside "
        "{}/. Once nothing uploads with this account outside that prefix (give any other prefix "
        "its own --service-account), remove it with:\n  {}\n",
        email, f.bucket, prefix,
        shell::shellCommand(cs::gcsWholeBucketUnbindCommand(f.bucket, email))));
  }
  if (!f.print_env) return {};

  auto key = cs::createGCSUploaderKey(f.project, email);
  if (!key) return key.error();
  out.Write(
      fmt::format("WISPEN_CLOUD_GCS_BUCKET={}\nWISPEN_CLOUD_GCS_PREFIX={}\n"
                  "WISPEN_CLOUD_GCS_CREDENTIALS_B64={}\n",
                  f.bucket, prefix, crypto::Base64Encode(*key)));
  return {};
}

}  // namespace

std::function<cs::providerRun(const std::vector<std::string>&)> runGCloudCommand = DefaultRunGCloud;
std::function<void(std::chrono::seconds)> gcloudPropagationWait = DefaultPropagationWait;

std::unique_ptr<cli::Command> newCloudGCSCommand() {
  auto group =
      std::make_unique<cli::Command>("gcs", "Configure GCS forwarding for cloud agent telemetry");
  auto f = std::make_shared<GCSFlags>();
  auto setup =
      cloudLeafCommand("setup", "Create or print self-serve GCS setup for cloud agent telemetry");
  auto text = [&](const char* name, std::string GCSFlags::*field, const char* help) {
    setup->Flags().String(name, 0, (*f).*field, help).on_set = [f, field](const cli::Flag& flag) {
      (*f).*field = flag.String();
    };
  };
  auto flag = [&](const char* name, bool GCSFlags::*field, const char* help) {
    setup->Flags().Bool(name, 0, false, help).on_set = [f, field](const cli::Flag& fl) {
      (*f).*field = fl.Bool();
    };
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
