#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "runtimes/gemini/install/otel/otel.h"

namespace wispen::endpoint::harness {

constinit const OtlpConfigRow otlp_config_rows::kGeminiCli{
    .configure_profile = runtimes::gemini::install::otel::ConfigureGemini,
    .claims = runtimes::gemini::install::otel::IsGeminiSettingsFile,
    .unconfigure = runtimes::gemini::install::otel::UnconfigureGemini};

}  // namespace wispen::endpoint::harness
