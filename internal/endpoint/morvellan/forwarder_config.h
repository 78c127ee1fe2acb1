// The cloud forwarder's pack and configuration: the stored pack (a Vector
// configuration template, the privacy transforms and metadata-hash programs,
// a smoke-test script, a README and sample events), the endpoint's own
// vector.toml rendered from it, and the hand-run copy written into a folder.
// Pure text production: no network, no service control.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/siempack/siempack.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::morvellan {

// The two render failures, recognisable by identity.
inline constexpr errors::Sentinel ErrInsecureIngestURL{
    "morvellan ingest URL must use https:// (plain http is allowed only for a loopback "
    "development server)"};
inline constexpr errors::Sentinel ErrRenderIncomplete{
    "morvellan forwarder render needs ingest URL, secrets file and data dir"};

// The cloud pack: name "morvellan", folder "wispen-morvellan-pack", default
// log path the system runtime log (read once, at first use), and the four
// installed assets README.md, morvellan-ingest-smoke-test.sh,
// sample-event.jsonl and vector.toml.
const siempack::Pack& CloudPack();

// The seven inputs of a rendering.
struct RenderOptions {
  std::string LogPath;      // empty: the pack's default (system runtime log)
  std::string IngestURL;    // https origin (http only to a loopback host)
  std::string SecretsFile;  // vector-secrets.json
  std::string DataDir;      // Vector's data folder
  std::string PrivacyMode;  // "standard" (empty) or "metadata_only"
  std::string MetadataHash;  // "plain" (empty), "keyed" or "omit"
  // The metadata-hash key file; read (only to prove it is well formed) for
  // metadata-only privacy with "keyed" or "omit".
  std::string MetadataHashKeyPath;
};

// The endpoint's vector.toml: the template with the log paths, the data
// folder, the secrets file and the ingest endpoints filled in, the privacy
// transforms spliced in for metadata-only privacy, and the runtime source
// reading from the beginning. Errors: ErrInsecureIngestURL; ErrRenderIncomplete
// (empty secrets file or data folder, template markers that do not line up);
// the privacy and metadata-hash normalisation errors; "metadata hash %s needs
// a key file whose name Vector can read as a secret, not %q"; "metadata hash
// %s needs its key: %w"; a pack asset error. Writes nothing.
Result<std::string> RenderVectorConfig(const RenderOptions& options);

// The hand-run copy: README.md, morvellan-ingest-smoke-test.sh (0755),
// sample-event.jsonl and vector.toml (still reading from the end, with its
// environment references) in `dir` ("wispen-morvellan-pack" when empty), the
// templates rendered with `log_path` (the system runtime log when empty).
Status InstallPack(const std::filesystem::path& dir, std::string_view log_path);

// `text` as a TOML basic string with its quotes: backslash, double quote,
// newline and tab escaped, every other character unchanged.
std::string tomlString(std::string_view text);

}  // namespace wispen::endpoint::morvellan
