#include "pkg/morvellanobserve/capture/hook_fields.h"

#include <cctype>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/text/media_text.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const json::Value* Member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.Find(key) : nullptr;
}

std::string_view Text(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->text()) : std::string_view();
}

// The base64 payload a content part carries, or "".
std::string_view PartData(const json::Value& part) {
  if (auto d = Text(Member(part, "data")); !d.empty()) return d;
  if (const json::Value* src = Member(part, "source")) {
    if (auto d = Text(Member(*src, "data")); !d.empty()) return d;
  }
  if (const json::Value* res = Member(part, "resource")) {
    if (auto d = Text(Member(*res, "blob")); !d.empty()) return d;
  }
  return Text(Member(part, "blob"));
}

}  // namespace

std::string CollectionMethodForPlatform(std::string_view platform) {
  const std::string word = Lower(sys::TrimSpace(platform));
  if (word.empty()) return "";
  // A plug-in or extension runtime, named by a platform word or its harness.
  namespace catalog = runtimes::catalog;
  auto r = catalog::FindPlatform(word);
  for (size_t i = 0; !r && i < catalog::kRuntimeCount; ++i) {
    if (catalog::Harness(static_cast<catalog::Runtime>(i)) == word) {
      r = static_cast<catalog::Runtime>(i);
    }
  }
  if (r && (catalog::Channels(*r) & (catalog::kPlugin | catalog::kExtension)) != 0) {
    return "plugin";
  }
  return "hook";
}

std::optional<UserAgentInfo> OrcaUserAgent(
    const std::function<std::string(const char*)>& lookup) {
  auto get = [&](const char* name) { return std::string(sys::TrimSpace(lookup(name))); };
  const std::string term = get("TERM_PROGRAM");
  const bool term_orca = sys::EqualFold(term, "Orca");
  bool found = term_orca || !get("ORCA_STRUCTURED_SESSION").empty();
  // A runtime started from the application names it as its entry point.
  runtimes::catalog::ForEachCName(runtimes::catalog::EntrypointEnvNames(), [&](const char* name) {
    if (!found) found = sys::EqualFold(get(name), "orca");
  });
  if (!found && term.empty()) {
    found = !get("ORCA_AGENT_PANE").empty() || !get("ORCA_PANE_KEY").empty();
  }
  if (!found) return std::nullopt;
  std::string version = get("ORCA_APP_VERSION");
  if (version.empty() && term_orca) version = get("TERM_PROGRAM_VERSION");
  UserAgentInfo ua;
  ua.name = "Orca";
  ua.version = CleanString(version, 64, true);
  return ua;
}

json::Value SummarizeFileMedia(const json::Value& result) {
  const json::Value* file = Member(result, "file");
  if (file == nullptr || !file->is_object()) return result;
  std::string_view b64 = Text(Member(*file, "base64"));
  if (b64.empty()) return result;
  auto media = DecodeBase64Media(b64, Text(Member(*file, "type")));
  if (!media) return result;
  json::Value copy = result;
  json::Value* f = copy.Find("file");
  f->Erase("base64");
  f->Set("bytes", json::Value::Int(media->bytes));
  f->Set("sha256", json::Value::String(media->sha256));
  if (!media->text.empty()) f->Set("text", json::Value::String(media->text));
  return copy;
}

json::Value SummarizeEncodedContent(const json::Value& parts) {
  if (!parts.is_array()) return parts;
  json::Value out = json::Value::Array();
  for (const json::Value& part : parts.items()) {
    if (part.is_object()) {
      const std::string type = std::string(Text(Member(part, "type")));
      std::string_view data = PartData(part);
      const bool carrier = type == "image" || type == "resource" || type == "blob" ||
                           Member(part, "data") != nullptr || Member(part, "source") != nullptr;
      if (carrier && !data.empty()) {
        if (auto media = DecodeBase64Media(data, "")) {
          json::Value summary = json::Value::Object();
          summary.Set("type", json::Value::String(type));
          summary.Set("bytes", json::Value::Int(media->bytes));
          summary.Set("sha256", json::Value::String(media->sha256));
          out.Append(std::move(summary));
          continue;
        }
      }
    }
    out.Append(part);
  }
  return out;
}

json::Value RetainedContentFields(std::string_view text, int64_t limit) {
  auto info = RetainedContent(text, limit);
  if (!info) return json::Value();
  // The excerpts are cut later, by the excerpter over the whole event.
  json::Value out = json::Value::Object();
  out.Set("retention", json::Value::String(info->retention));
  out.Set("included", json::Value::Bool(info->included));
  if (info->redacted) out.Set("redacted", json::Value::Bool(true));
  if (info->truncated) out.Set("truncated", json::Value::Bool(true));
  if (!info->hash.empty()) out.Set("hash", json::Value::String(info->hash));
  if (info->bytes != 0) out.Set("bytes", json::Value::Int(info->bytes));
  return out;
}

json::Value RetainedDiffFields(std::string_view diff, int64_t limit) {
  if (diff.empty()) return json::Value();
  return RetainedOwnDiffFields(std::string(diff), limit);
}

json::Value RetainedOwnDiffFields(std::string diff, int64_t limit) {
  if (diff.empty()) return json::Value();
  const auto bytes = static_cast<int64_t>(diff.size());
  // Cleaned where it lies, as CleanString would clean a copy.
  std::string redacted = std::move(diff);
  CleanStringInPlace(redacted, INT32_MAX, true);
  // The hash is of the whole redacted diff; the kept text is that diff cut
  // where it lies, not a second copy.
  std::string hash = crypto::Sha256Hex(redacted);
  TruncateStringInPlace(redacted, static_cast<int>(limit));
  json::Value out = json::Value::Object();
  out.Set("diff", json::Value::String(std::move(redacted)));
  out.Set("diff_hash", json::Value::String(std::move(hash)));
  out.Set("diff_bytes", json::Value::Int(bytes));
  return out;
}

std::string identifierString(const json::Value& value) {
  if (value.is_string()) return value.text();
  if (value.is_number()) {
    if (auto i = value.AsInt64()) return std::to_string(*i);
  }
  return "";
}

}  // namespace wispen::morvellanobserve
