#include "cmd/endpoint/forwarders/destinations.h"

#include <fmt/core.h>

#include <utility>

#include "cmd/endpoint/diagnostics/validate.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/forwarders/sentinel_forwarder.h"
#include "cmd/endpoint/path_flags.h"
#include "cmd/endpoint/sync/morvellan_reconcile.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/cloudwatch/cloudwatch.h"
#include "internal/endpoint/datadog/datadog.h"
#include "internal/endpoint/elastic/elastic.h"
#include "internal/endpoint/falcon/falcon.h"
#include "internal/endpoint/gcs/gcs.h"
#include "internal/endpoint/morvellan/forwarder_config.h"
#include "internal/endpoint/rapid7/rapid7.h"
#include "internal/endpoint/s3/s3.h"
#include "internal/endpoint/sentinel/pack.h"
#include "internal/endpoint/sumo/sumo.h"
#include "internal/endpoint/wazuh/wazuh.h"

namespace wispen::cmd {

namespace {

using runtimelog::config::Config;

// A render function of a pack package taking only the log path.
template <class F>
std::function<Result<std::string>(const Config&)> ForLog(F f) {
  return [f](const Config& cfg) -> Result<std::string> { return f(cfg.log_path); };
}

// A pack writer taking (folder, log path).
template <class F>
std::function<Status(const std::string&, const std::string&)> Writer(F f) {
  return [f](const std::string& dir, const std::string& log) -> Status { return f(dir, log); };
}

// The validate print of a row: the given lines, each followed by a line
// break.
std::function<void(cli::Writer&, const Config&)> Lines(std::vector<std::string> lines) {
  return [lines = std::move(lines)](cli::Writer& out, const Config&) {
    for (const std::string& line : lines) out.Write(line + "\n");
  };
}

void PrintWazuh(cli::Writer& out, const Config& cfg) {
  out.Write("Expected Wazuh fields: vendor=wispen product=endpoint-agent event.kind=agent_runtime\n");
  out.Write("Wazuh localfile snippet:\n");
  auto snippet = endpoint::wazuh::LocalfileSnippet(cfg.log_path);
  out.Write(snippet ? *snippet : snippet.error().Message() + "\n");
  out.Write("Expected base rule: 100500\n");
}

void PrintMorvellan(cli::Writer& out, const Config&) {
  out.Write(
      "Expected Morvellan fields: vendor=wispen product=endpoint-agent destination.type=morvellan "
      "destination.mode=morvellan_managed_http\n");
  out.Write(
      R"cmd(Check the device key: curl -sS -o /dev/null -w '%{http_code}\n' "$WISPEN_MORVELLAN_INGEST_URL/v1/ingest/health" -H "Authorization: Bearer $(sed -n 's/.*\"device_key\": *\"\([^\"]*\)\".*/\1/p' "$WISPEN_MORVELLAN_SECRETS_FILE")"   # 200 valid, 401 revoked)cmd"
      "\n");
  out.Write(fmt::format(
      "Confirm delivery at {} by searching for \"Wispen endpoint Morvellan validation event\"; "
      "forwarded events appear within about 15 seconds.\n",
      auth::DashboardHomeURL("")));
}

std::vector<destSpec> BuildTable() {
  std::vector<destSpec> rows;
  rows.push_back(
      {"falcon",
       "Manage CrowdStrike Falcon forwarding content",
       destPrintConfig{"Print a Vector config for CrowdStrike Falcon forwarding",
                       ForLog(endpoint::falcon::ConfigSnippet)},
       destInstallPack{"Write CrowdStrike Falcon Vector forwarding content to a directory",
                       "wispen-falcon-pack", "CrowdStrike Falcon content pack written to ",
                       "Output directory for CrowdStrike Falcon content pack",
                       Writer(endpoint::falcon::InstallPack)},
       destValidate{"Write and describe a CrowdStrike Falcon validation event", "crowdstrike_hec",
                    "Wispen endpoint Falcon validation event",
                    Lines({"Expected Falcon fields: vendor=wispen product=endpoint-agent "
                           "destination.type=falcon destination.mode=crowdstrike_hec",
                           "Expected validation query: source = \"wispen-endpoint-agent\" "
                           "\"Wispen endpoint Falcon validation event\"",
                           "Hook-only query: source = \"wispen-endpoint-agent\" \"hook-only "
                           "unique marker\""})},
       nullptr});
  rows.push_back({"wazuh",
                  "Manage Wazuh integration content",
                  destPrintConfig{"Print a Wazuh localfile snippet",
                                  ForLog(endpoint::wazuh::LocalfileSnippet)},
                  destInstallPack{"Write Wazuh rules and config snippets to a directory", "",
                                  "Wazuh content pack written to ",
                                  "Output directory for Wazuh content pack",
                                  Writer(endpoint::wazuh::InstallPack)},
                  destValidate{"Write and describe a Wazuh validation event", "localfile",
                               "Wispen endpoint Wazuh validation event", PrintWazuh},
                  nullptr});
  rows.push_back(
      {"elastic",
       "Manage Elasticsearch integration content",
       destPrintConfig{"Print a Filebeat input for Wispen endpoint events",
                       ForLog(endpoint::elastic::InputSnippet)},
       destInstallPack{
           "Write Elasticsearch templates, pipeline, and Filebeat content to a directory",
           "wispen-elastic-pack", "Elasticsearch content pack written to ",
           "Output directory for Elasticsearch content pack",
           Writer(endpoint::elastic::InstallPack)},
       std::nullopt,
       addElasticStackCommands});
  rows.push_back(
      {"datadog",
       "Manage Datadog integration content",
       destPrintConfig{"Print a Datadog Agent custom log config for Wispen endpoint events",
                       ForLog(endpoint::datadog::ConfigSnippet)},
       destInstallPack{"Write Datadog Agent custom log integration content to a directory",
                       "wispen-datadog-pack", "Datadog content pack written to ",
                       "Output directory for Datadog content pack",
                       Writer(endpoint::datadog::InstallPack)},
       destValidate{"Write and describe a Datadog validation event", "agent_file",
                    "Wispen endpoint datadog validation event",
                    Lines({"Expected Datadog fields: service=wispen-endpoint-agent vendor=wispen "
                           "product=endpoint-agent",
                           "Expected validation query: service:wispen-endpoint-agent \"Wispen "
                           "endpoint datadog validation event\""})},
       nullptr});
  rows.push_back(
      {"sumo",
       "Manage Sumo Logic integration content",
       destPrintConfig{"Print a Sumo HTTP Source smoke-test uploader for Wispen endpoint events",
                       ForLog(endpoint::sumo::UploadSmokeTest)},
       destInstallPack{"Write Sumo Logic HTTP Source forwarding content to a directory",
                       "wispen-sumo-pack", "Sumo Logic content pack written to ",
                       "Output directory for Sumo Logic content pack",
                       Writer(endpoint::sumo::InstallPack)},
       destValidate{"Write and describe a Sumo Logic validation event", "http_source_jsonl",
                    "Wispen endpoint Sumo validation event",
                    Lines({"Expected Sumo fields: _sourceCategory=security/agentwispen "
                           "product=agentwispen telemetry=ai_agent",
                           "Expected validation query: _sourceCategory=security/agentwispen "
                           "\"Wispen endpoint Sumo validation event\""})},
       nullptr});
  rows.push_back(
      {"rapid7",
       "Manage Rapid7 InsightIDR integration content",
       destPrintConfig{
           "Print a Rapid7 Custom Logs webhook smoke-test uploader for Wispen endpoint events",
           ForLog(endpoint::rapid7::UploadSmokeTest)},
       destInstallPack{"Write Rapid7 InsightIDR Custom Logs forwarding content to a directory",
                       "wispen-rapid7-pack", "Rapid7 InsightIDR content pack written to ",
                       "Output directory for Rapid7 InsightIDR content pack",
                       Writer(endpoint::rapid7::InstallPack)},
       destValidate{"Write and describe a Rapid7 InsightIDR validation event",
                    "custom_logs_webhook_ndjson", "Wispen endpoint Rapid7 validation event",
                    Lines({"Expected Rapid7 fields: vendor=wispen product=endpoint-agent "
                           "destination.type=rapid7",
                           "Expected validation query: \"Wispen endpoint Rapid7 validation "
                           "event\""})},
       nullptr});
  rows.push_back(
      {"s3",
       "Manage AWS S3 forwarding content",
       destPrintConfig{"Print an AWS CLI S3 smoke-test uploader for Wispen endpoint events",
                       ForLog(endpoint::s3::UploadSmokeTest)},
       destInstallPack{"Write AWS S3 forwarding content to a directory", "wispen-s3-pack",
                       "AWS S3 content pack written to ",
                       "Output directory for AWS S3 content pack",
                       Writer(endpoint::s3::InstallPack)},
       destValidate{
           "Write and describe an AWS S3 validation event", "aws_s3_jsonl",
           "Wispen endpoint S3 validation event",
           Lines({"Expected S3 fields: vendor=wispen product=endpoint-agent destination.type=s3 "
                  "destination.mode=aws_s3_jsonl",
                  "Confirm delivery with AWS CLI: aws s3 ls "
                  "\"s3://${WISPEN_S3_BUCKET}/${WISPEN_S3_PREFIX}/\" --recursive",
                  "Inspect an object with AWS CLI: aws s3 cp "
                  "\"s3://${WISPEN_S3_BUCKET}/${WISPEN_S3_PREFIX}/date=<date>/<object>.jsonl.gz\" "
                  "- | gzip -dc | grep \"Wispen endpoint S3 validation event\""})},
       nullptr});
  rows.push_back(
      {"cloudwatch",
       "Manage AWS CloudWatch Logs forwarding content",
       destPrintConfig{"Print a Vector config for AWS CloudWatch Logs forwarding",
                       ForLog(endpoint::cloudwatch::ConfigSnippet)},
       destInstallPack{"Write AWS CloudWatch Logs forwarding content to a directory",
                       "wispen-cloudwatch-pack", "AWS CloudWatch Logs content pack written to ",
                       "Output directory for AWS CloudWatch Logs content pack",
                       Writer(endpoint::cloudwatch::InstallPack)},
       destValidate{
           "Write and describe an AWS CloudWatch Logs validation event", "aws_cloudwatch_logs",
           "Wispen endpoint AWS CloudWatch Logs validation event",
           Lines({"Expected AWS CloudWatch Logs fields: vendor=wispen product=endpoint-agent "
                  "destination.type=cloudwatch destination.mode=aws_cloudwatch_logs",
                  "Confirm delivery with AWS CLI: aws logs filter-log-events --log-group-name "
                  "\"$WISPEN_CLOUDWATCH_LOG_GROUP\" --filter-pattern '\"Wispen endpoint AWS "
                  "CloudWatch Logs validation event\"' --region \"$AWS_REGION\"",
                  "CloudWatch Logs Insights query: fields @timestamp, vendor, product, "
                  "destination.type, destination.mode, message | filter message like /Wispen "
                  "endpoint AWS CloudWatch Logs validation event/ | sort @timestamp desc | limit "
                  "20"})},
       nullptr});
  rows.push_back(
      {"gcs",
       "Manage Google Cloud Storage forwarding content",
       destPrintConfig{
           "Print a Google Cloud Storage smoke-test uploader for Wispen endpoint events",
           ForLog(endpoint::gcs::UploadSmokeTest)},
       destInstallPack{"Write Google Cloud Storage forwarding content to a directory",
                       "wispen-gcs-pack", "Google Cloud Storage content pack written to ",
                       "Output directory for Google Cloud Storage content pack",
                       Writer(endpoint::gcs::InstallPack)},
       destValidate{
           "Write and describe a Google Cloud Storage validation event",
           "google_cloud_storage_jsonl", "Wispen endpoint GCS validation event",
           Lines({"Expected GCS fields: vendor=wispen product=endpoint-agent destination.type=gcs "
                  "destination.mode=google_cloud_storage_jsonl",
                  "Confirm delivery with Google Cloud CLI: gcloud storage ls "
                  "\"gs://${WISPEN_GCS_BUCKET}/${WISPEN_GCS_PREFIX}/runtime/**\"",
                  "Inspect an object with Google Cloud CLI: gcloud storage cat "
                  "\"gs://${WISPEN_GCS_BUCKET}/${WISPEN_GCS_PREFIX}/runtime/date=<date>/"
                  "<object>.jsonl\" | grep \"Wispen endpoint GCS validation event\""})},
       nullptr});
  rows.push_back(
      {"morvellan",
       "Manage Morvellan managed forwarding content",
       destPrintConfig{"Print the Vector config that forwards Wispen endpoint events to Morvellan",
                       [](const Config& cfg) {
                         return endpoint::morvellan::CloudPack().Render("pack/vector.toml.tmpl",
                                                                        cfg.log_path);
                       }},
       destInstallPack{"Write Morvellan managed forwarding content to a directory",
                       "wispen-morvellan-pack",
                       "Morvellan managed forwarding content pack written to ",
                       "Output directory for Morvellan managed forwarding content pack",
                       Writer(endpoint::morvellan::InstallPack)},
       destValidate{"Write and describe an Morvellan validation event", "morvellan_managed_http",
                    "Wispen endpoint Morvellan validation event", PrintMorvellan},
       // The hidden `reconcile` of the cloud forwarder.
       addMorvellanReconcile});
  rows.push_back(
      {"sentinel",
       "Manage Microsoft Sentinel integration content",
       destPrintConfig{"Print a Sentinel DCR transform for Wispen endpoint events",
                       [](const Config& cfg) -> Result<std::string> {
                         return fmt::format("# Azure Monitor Agent file pattern: {}\n",
                                            cfg.log_path) +
                                endpoint::sentinel::DCRTransform();
                       }},
       destInstallPack{"Write Microsoft Sentinel forwarding content to a directory",
                       "wispen-sentinel-pack", "Microsoft Sentinel content pack written to ",
                       "Output directory for Microsoft Sentinel content pack",
                       Writer(endpoint::sentinel::InstallPack)},
       destValidate{"Write and describe a Microsoft Sentinel validation event",
                    "azure_monitor_agent_custom_json_logs",
                    "Wispen endpoint Sentinel validation event",
                    Lines({"Expected Sentinel table: WispenRuntime_CL",
                           "Expected validation query: WispenRuntime_CL | where Message has "
                           "\"Wispen endpoint Sentinel validation event\""})},
       // The system service that sends the log through the Logs Ingestion API.
       [](cli::Command& group) { group.AddCommand(newSentinelForwarderCommand()); }});
  return rows;
}

// A subcommand of a group: any arguments, the path flags, no usage text
// after an error.
cli::Command& AddDestinationSubcommand(cli::Command& group, std::string use, std::string short_help,
                                       cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  c->run = std::move(run);
  cli::Command& added = group.AddCommand(std::move(c));
  addEndpointPathFlags(added);
  return added;
}

}  // namespace

const std::vector<destSpec>& destinations() {
  static const std::vector<destSpec> rows = BuildTable();
  return rows;
}

std::unique_ptr<cli::Command> buildDestinationGroup(const destSpec& spec) {
  auto group = std::make_unique<cli::Command>(spec.name, spec.short_help);
  if (spec.print_config) {
    const destPrintConfig& p = *spec.print_config;
    AddDestinationSubcommand(
        *group, "print-config", p.short_help,
        [render = p.render](cli::Command& c, const std::vector<std::string>&) -> Status {
          auto text = render(loadOrDefaultConfig());
          if (!text) return text.error();
          c.OutOrStdout().Write(*text);
          return {};
        });
  }
  if (spec.install_pack) {
    const destInstallPack& p = *spec.install_pack;
    cli::Command& install =
        AddDestinationSubcommand(*group, "install-pack", p.short_help,
                                 [p](cli::Command& c, const std::vector<std::string>&) -> Status {
                                   const Config cfg = loadOrDefaultConfig();
                                   std::string dir = storedString("destination.output");
                                   if (dir.empty()) dir = p.default_output_dir;
                                   if (dir.empty()) return Error("--output is required");
                                   if (Status st = p.install(dir, cfg.log_path); !st) return st;
                                   c.OutOrStdout().Write(p.success_label + dir + "\n");
                                   return {};
                                 });
    addStoredString(install, "destination.output", "output", "", p.output_flag_help);
  }
  if (spec.validate) {
    const destValidate& v = *spec.validate;
    AddDestinationSubcommand(
        *group, "validate", v.short_help,
        [name = spec.name, print = v.print](cli::Command& c,
                                            const std::vector<std::string>&) -> Status {
          const Config cfg = loadOrDefaultConfig();
          auto path = writeValidationEvent(name, cfg);
          if (!path) return path.error();
          c.OutOrStdout().Write(fmt::format("Validation event written to {}\n", *path));
          print(c.OutOrStdout(), cfg);
          return {};
        });
  }
  if (spec.extra) spec.extra(*group);
  return group;
}

std::vector<std::unique_ptr<cli::Command>> buildDestinationCommands() {
  std::vector<std::unique_ptr<cli::Command>> groups;
  for (const destSpec& spec : destinations()) groups.push_back(buildDestinationGroup(spec));
  return groups;
}

}  // namespace wispen::cmd
