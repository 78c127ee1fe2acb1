// The examples of the `wispen endpoint` commands that are not a runtime's own.
#include "cmd/help/examples_detail.h"

namespace wispen::cmd::detail {

namespace {

// By path below the root.
constexpr HelpExample kEndpointExamples[] = {
    {{"endpoint", "bundle-diagnostics"},
     "  wispen endpoint bundle-diagnostics\n"
     "  wispen endpoint bundle-diagnostics --output ./wispen-diagnostics.zip"},
    {{"endpoint", "cloudwatch", "install-pack"},
     "  wispen endpoint cloudwatch install-pack --output ./cloudwatch-pack"},
    {{"endpoint", "cloudwatch", "print-config"},
     "  wispen endpoint cloudwatch print-config\n"
     "  wispen endpoint cloudwatch print-config --system"},
    {{"endpoint", "cloudwatch", "validate"},
     "  wispen endpoint cloudwatch validate"},
    {{"endpoint", "config", "show"},
     "  wispen endpoint config show\n"
     "  wispen endpoint config show --system"},
    {{"endpoint", "config", "validate"},
     "  wispen endpoint config validate"},
    {{"endpoint", "connect"},
     "  wispen endpoint connect\n"
     "  wispen endpoint connect --no-browser --json"},
    {{"endpoint", "datadog", "install-pack"},
     "  wispen endpoint datadog install-pack --output ./datadog-pack"},
    {{"endpoint", "datadog", "print-config"},
     "  wispen endpoint datadog print-config\n"
     "  wispen endpoint datadog print-config --system"},
    {{"endpoint", "datadog", "validate"},
     "  wispen endpoint datadog validate"},
    {{"endpoint", "disconnect"},
     "  wispen endpoint disconnect\n"
     "  wispen endpoint disconnect --keep-credentials"},
    {{"endpoint", "elastic", "down"},
     "  wispen endpoint elastic down --pack-dir ./elastic-pack"},
    {{"endpoint", "elastic", "install-pack"},
     "  wispen endpoint elastic install-pack --output ./elastic-pack"},
    {{"endpoint", "elastic", "print-config"},
     "  wispen endpoint elastic print-config"},
    {{"endpoint", "elastic", "up"},
     "  wispen endpoint elastic install-pack --output ./elastic-pack\n"
     "  wispen endpoint elastic up --pack-dir ./elastic-pack"},
    {{"endpoint", "enforcement"},
     "  wispen endpoint enforcement"},
    {{"endpoint", "falcon", "install-pack"},
     "  wispen endpoint falcon install-pack --output ./falcon-pack"},
    {{"endpoint", "falcon", "print-config"},
     "  wispen endpoint falcon print-config\n"
     "  wispen endpoint falcon print-config --system"},
    {{"endpoint", "falcon", "validate"},
     "  wispen endpoint falcon validate"},
    {{"endpoint", "gcs", "install-pack"},
     "  wispen endpoint gcs install-pack --output ./gcs-pack"},
    {{"endpoint", "gcs", "print-config"},
     "  wispen endpoint gcs print-config\n"
     "  wispen endpoint gcs print-config --system"},
    {{"endpoint", "gcs", "validate"},
     "  wispen endpoint gcs validate"},
    {{"endpoint", "hooks", "uninstall"},
     "  wispen endpoint hooks uninstall --harness {1.hook}\n"
     "  wispen endpoint hooks uninstall --all --dry-run"},
    {{"endpoint", "integrations", "validate"},
     "  wispen endpoint integrations validate --all\n"
     "  wispen endpoint integrations validate --json"},
    {{"endpoint", "inventory"},
     "  wispen endpoint inventory\n"
     "  wispen endpoint inventory --mcp --skills --json"},
    {{"endpoint", "morvellan", "install-pack"},
     "  wispen endpoint morvellan install-pack --output ./morvellan-pack"},
    {{"endpoint", "morvellan", "print-config"},
     "  wispen endpoint morvellan print-config\n"
     "  wispen endpoint morvellan print-config --system"},
    {{"endpoint", "morvellan", "validate"},
     "  wispen endpoint morvellan validate"},
    {{"endpoint", "onboarding"},
     "  wispen endpoint onboarding\n"
     "  wispen endpoint onboarding --json\n"
     "  # Ask the first-run questions again on the next install\n"
     "  wispen endpoint onboarding --reset"},
    {{"endpoint", "proxy", "status"},
     "  wispen endpoint proxy status\n"
     "  wispen endpoint proxy status --json"},
    {{"endpoint", "rapid7", "install-pack"},
     "  wispen endpoint rapid7 install-pack --output ./rapid7-pack"},
    {{"endpoint", "rapid7", "print-config"},
     "  wispen endpoint rapid7 print-config\n"
     "  wispen endpoint rapid7 print-config --system"},
    {{"endpoint", "rapid7", "validate"},
     "  wispen endpoint rapid7 validate"},
    {{"endpoint", "repair"},
     "  wispen endpoint repair --dry-run\n"
     "  wispen endpoint repair\n"
     "  # Move the collector off busy ports\n"
     "  wispen endpoint repair --otlp-grpc-port 14317 --otlp-http-port 14318 --health-port 13134"},
    {{"endpoint", "s3", "install-pack"},
     "  wispen endpoint s3 install-pack --output ./s3-pack"},
    {{"endpoint", "s3", "print-config"},
     "  wispen endpoint s3 print-config\n"
     "  wispen endpoint s3 print-config --system"},
    {{"endpoint", "s3", "validate"},
     "  wispen endpoint s3 validate"},
    {{"endpoint", "sentinel", "forwarder", "remove"},
     "  wispen endpoint sentinel forwarder remove"},
    {{"endpoint", "sentinel", "forwarder", "status"},
     "  wispen endpoint sentinel forwarder status\n"
     "  wispen endpoint sentinel forwarder status --json"},
    {{"endpoint", "sentinel", "install-pack"},
     "  wispen endpoint sentinel install-pack --output ./sentinel-pack"},
    {{"endpoint", "sentinel", "print-config"},
     "  wispen endpoint sentinel print-config\n"
     "  wispen endpoint sentinel print-config --system"},
    {{"endpoint", "sentinel", "validate"},
     "  wispen endpoint sentinel validate"},
    {{"endpoint", "sessions", "disable"},
     "  wispen endpoint sessions disable"},
    {{"endpoint", "sessions", "enable"},
     "  wispen endpoint sessions enable"},
    {{"endpoint", "sessions", "sync"},
     "  wispen endpoint sessions sync"},
    {{"endpoint", "spool", "drain"},
     "  wispen endpoint spool drain\n"
     "  wispen endpoint spool drain --harness {3.hook} --json"},
    {{"endpoint", "spool", "status"},
     "  wispen endpoint spool status\n"
     "  wispen endpoint spool status --json"},
    {{"endpoint", "sumo", "install-pack"},
     "  wispen endpoint sumo install-pack --output ./sumo-pack"},
    {{"endpoint", "sumo", "print-config"},
     "  wispen endpoint sumo print-config\n"
     "  wispen endpoint sumo print-config --system"},
    {{"endpoint", "sumo", "validate"},
     "  wispen endpoint sumo validate"},
    {{"endpoint", "test-event"},
     "  wispen endpoint test-event\n"
     "  wispen endpoint test-event --json"},
    {{"endpoint", "traces", "diff"},
     "  # Take the ids from `wispen endpoint traces list`\n"
     "  wispen endpoint traces diff TRACE_ID_A TRACE_ID_B"},
    {{"endpoint", "traces", "list"},
     "  wispen endpoint traces list\n"
     "  wispen endpoint traces list --harness {1.hook} --since 2026-12-01T00:00:00Z --limit 20\n"
     "  wispen endpoint traces list --json"},
    {{"endpoint", "traces", "reindex"},
     "  wispen endpoint traces reindex\n"
     "  wispen endpoint traces reindex --rebuild"},
    {{"endpoint", "traces", "reset"},
     "  wispen endpoint traces reset --yes"},
    {{"endpoint", "traces", "search"},
     "  wispen endpoint traces search \"git push\"\n"
     "  wispen endpoint traces search migration --harness {2.hook} --json"},
    {{"endpoint", "traces", "show"},
     "  wispen endpoint traces show TRACE_ID\n"
     "  wispen endpoint traces show TRACE_ID --around-event 40 --before 5 --after 5"},
    {{"endpoint", "traces", "status"},
     "  wispen endpoint traces status\n"
     "  wispen endpoint traces status --json"},
    {{"endpoint", "update", "disable"},
     "  wispen endpoint update disable"},
    {{"endpoint", "update", "enable"},
     "  wispen endpoint update enable\n"
     "  # Only report new releases, never install them\n"
     "  wispen endpoint update enable --check-only"},
    {{"endpoint", "update", "status"},
     "  wispen endpoint update status"},
    {{"endpoint", "wazuh", "install-pack"},
     "  wispen endpoint wazuh install-pack --output ./wazuh-pack"},
    {{"endpoint", "wazuh", "print-config"},
     "  wispen endpoint wazuh print-config\n"
     "  wispen endpoint wazuh print-config --system"},
    {{"endpoint", "wazuh", "validate"},
     "  wispen endpoint wazuh validate"},
};

}  // namespace

std::span<const HelpExample> EndpointExamples() { return kEndpointExamples; }

}  // namespace wispen::cmd::detail
