#include "internal/endpoint/morvellan/forwarder_config.h"

#include <fmt/core.h>

#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/endpoint/morvellan/morvellan_detail.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::endpoint::morvellan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplate = "pack/vector.toml.tmpl";
constexpr std::string_view kPrivacyMarker = "# WISPEN_PRIVACY_TRANSFORMS";
constexpr std::string_view kHashMarker = "# WISPEN_METADATA_HASH_";
constexpr std::string_view kStandardPrivacy = "# Privacy mode: standard (byte-for-byte forwarding)";
constexpr std::string_view kPlainHash = "# Metadata hash plain: digests, sizes and ids as written.";

constexpr std::string_view kDataDirRef =
    "\"${WISPEN_MORVELLAN_DATA_DIR:-/var/lib/vector/wispen-morvellan}\"";
constexpr std::string_view kSecretsRef = "\"${WISPEN_MORVELLAN_SECRETS_FILE}\"";
constexpr std::string_view kRuntimeRef = "\"${WISPEN_MORVELLAN_INGEST_URL}/v1/ingest/runtime\"";
constexpr std::string_view kInventoryRef =
    "\"${WISPEN_MORVELLAN_INGEST_URL}/v1/ingest/inventory\"";
constexpr std::string_view kHealthRef = "\"${WISPEN_MORVELLAN_INGEST_URL}/v1/ingest/health\"";

constexpr std::string_view kRuntimeSink =
    "[sinks.morvellan_runtime]\ntype = \"http\"\ninputs = [\"wispen_runtime_shippable\"]";
constexpr std::string_view kRuntimeSinkMetadata =
    "[sinks.morvellan_runtime]\ntype = \"http\"\ninputs = [\"wispen_runtime_metadata\"]";
constexpr std::string_view kInventorySink =
    "[sinks.morvellan_inventory]\ntype = \"http\"\ninputs = [\"wispen_inventory\"]";
constexpr std::string_view kInventorySinkMetadata =
    "[sinks.morvellan_inventory]\ntype = \"http\"\ninputs = [\"wispen_inventory_metadata\"]";

constexpr std::string_view kReadFromEnd = "\nread_from = \"end\"\n";
constexpr std::string_view kReadFromBeginning = "\nread_from = \"beginning\"\n";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const size_t pos = text.find(from);
  if (pos == std::string::npos) return false;
  text.replace(pos, from.size(), to);
  return true;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

std::string_view TrimSpace(std::string_view s) { return sys::TrimSpace(s); }

// Vector's directory secret backend names each secret after its file.
bool SecretName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

const siempack::Pack& CloudPack() {
  static const siempack::Pack pack{
      "morvellan",
      siempack::StoredTree(detail::PackFiles()),
      runtimelog::config::SystemLogPath().string(),
      "wispen-morvellan-pack",
      {
          {"pack/README.md", "README.md", false},
          {"pack/morvellan-ingest-smoke-test.sh.tmpl", "morvellan-ingest-smoke-test.sh", true},
          {"pack/sample-event.jsonl", "sample-event.jsonl", false},
          {"pack/vector.toml.tmpl", "vector.toml", true},
      }};
  return pack;
}

std::string tomlString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

namespace detail {

Result<std::string> metadataTransforms(std::string_view mode_text, std::string_view key_path) {
  return metadataTransforms(CloudPack(), mode_text, key_path);
}

Result<std::string> metadataTransforms(const siempack::Pack& pack, std::string_view mode_text,
                                       std::string_view key_path) {
  auto mode = morvellanobserve::NormalizeMetadataHash(mode_text);
  if (!mode) return mode.error();
  auto stored = pack.Read("pack/metadata-transforms.toml");
  if (!stored) return stored.error();
  std::string transforms(TrimSpace(*stored));
  if (*mode == morvellanobserve::kMetadataHashPlain) {
    ReplaceFirst(transforms, "# WISPEN_METADATA_HASH_RUNTIME", kPlainHash);
    ReplaceFirst(transforms, "# WISPEN_METADATA_HASH_INVENTORY", kPlainHash);
    return transforms;
  }
  const std::string name = key_path.empty() ? "" : fs::path(key_path).filename().string();
  if (!SecretName(name)) {
    return errors::Errorf("metadata hash {} needs a key file whose name Vector can read as a "
                          "secret, not {}",
                          *mode, textquote::Quote(key_path));
  }
  // Read only to prove the key is there and well formed: it never enters the
  // configuration, which names it as a secret for Vector to read.
  if (auto key = wispen::morvellan::ReadMetadataHashKey(fs::path(key_path)); !key) {
    return errors::Wrap(key.error(), "metadata hash {} needs its key", *mode);
  }
  auto key_program = pack.Read("pack/metadata-hash-key.vrl");
  if (!key_program) return key_program.error();
  ReplaceAll(*key_program, "{{METADATA_HASH}}", *mode);
  ReplaceAll(*key_program, "{{METADATA_HASH_SECRET}}",
             fmt::format("SECRET[wispen_metadata.{}]", name));
  for (std::string_view stream : {"runtime", "inventory"}) {
    auto program = pack.Read(fmt::format("pack/metadata-hash-{}-{}.vrl", stream, *mode));
    if (!program) return program.error();
    ReplaceFirst(transforms, fmt::format("{}{}", kHashMarker, Upper(stream)),
                 *key_program + std::string(TrimSpace(*program)));
  }
  return fmt::format(
      "# The metadata hash key: 64 hex digits on a line of its own, read by name from its "
      "directory.\n[secret.wispen_metadata]\ntype = \"directory\"\npath = {}\n"
      "remove_trailing_whitespace = true\n\n{}",
      tomlString(fs::path(key_path).parent_path().string()), transforms);
}

Result<std::string> renderVectorConfig(const siempack::Pack& pack, const RenderOptions& o) {
  if (!IsSecureURL(o.IngestURL)) return Error(ErrInsecureIngestURL);
  if (o.SecretsFile.empty() || o.DataDir.empty()) return Error(ErrRenderIncomplete);
  auto privacy = managedprivacy::Normalize(o.PrivacyMode);
  if (!privacy) return privacy.error();
  auto rendered = pack.Render(kTemplate, o.LogPath);
  if (!rendered) return rendered.error();
  std::string text = std::move(*rendered);

  std::string_view origin = o.IngestURL;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  ReplaceAll(text, kDataDirRef, tomlString(o.DataDir));
  ReplaceAll(text, kSecretsRef, tomlString(o.SecretsFile));
  ReplaceAll(text, kRuntimeRef, tomlString(fmt::format("{}/v1/ingest/runtime", origin)));
  ReplaceAll(text, kInventoryRef, tomlString(fmt::format("{}/v1/ingest/inventory", origin)));
  ReplaceAll(text, kHealthRef, tomlString(fmt::format("{}/v1/ingest/health", origin)));

  if (*privacy == managedprivacy::kMetadataOnly) {
    auto transforms = metadataTransforms(pack, o.MetadataHash, o.MetadataHashKeyPath);
    if (!transforms) return transforms.error();
    ReplaceFirst(text, kPrivacyMarker, *transforms);
    ReplaceFirst(text, kRuntimeSink, kRuntimeSinkMetadata);
    ReplaceFirst(text, kInventorySink, kInventorySinkMetadata);
    if (text.find(kRuntimeSinkMetadata) == std::string::npos ||
        text.find(kInventorySinkMetadata) == std::string::npos) {
      return Error(ErrRenderIncomplete);
    }
  } else {
    ReplaceFirst(text, kPrivacyMarker, kStandardPrivacy);
  }

  // Connect and reconcile record where the connection starts in the
  // checkpoints before the forwarder runs, so a file without a checkpoint was
  // written after that and is read whole.
  if (Count(text, kReadFromEnd) != 1) return Error(ErrRenderIncomplete);
  ReplaceFirst(text, kReadFromEnd, kReadFromBeginning);

  for (std::string_view left :
       {kPrivacyMarker, kHashMarker, std::string_view("${WISPEN_MORVELLAN_INGEST_URL"),
        std::string_view("${WISPEN_MORVELLAN_SECRETS_FILE"),
        std::string_view("${WISPEN_MORVELLAN_DATA_DIR")}) {
    if (text.find(left) != std::string::npos) return Error(ErrRenderIncomplete);
  }
  return text;
}

}  // namespace detail

Result<std::string> RenderVectorConfig(const RenderOptions& options) {
  return detail::renderVectorConfig(CloudPack(), options);
}

Status InstallPack(const fs::path& dir, std::string_view log_path) {
  return CloudPack().Install(dir, log_path);
}

}  // namespace wispen::endpoint::morvellan
