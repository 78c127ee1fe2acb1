#include "internal/ci/upload.h"

#include <fmt/core.h>

#include <filesystem>
#include <set>

#include "internal/ci/ci_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"

namespace wispen::ci {
namespace {

namespace fs = std::filesystem;
namespace objectkey = morvellanobserve::objectkey;

using detail::Blank;

ToolRun DefaultRunTool(const std::vector<std::string>& argv, const context::Context& ctx) {
  sys::RunOptions o;
  o.argv = argv;
  o.stderr_to = sys::RunOptions::Stderr::kMerge;
  o.stop = [ctx] { return ctx.Done(); };
  auto r = sys::RunProgram(o);
  ToolRun out;
  out.output = r.output;
  if (!r.started()) {
    out.status = sys::ErrnoError(r.start_error, "fork/exec " + argv[0]);
  } else if (r.timed_out) {
    out.status = ctx.Err().has_value() ? Status(Error("signal: killed")) : ctx.Err();
  } else if (!r.Succeeded()) {
    if (r.TermSignal() != 0) {
      out.status = Error(fmt::format("signal: {}", r.TermSignal()));
    } else {
      out.status = Error(fmt::format("exit status {}", r.ExitCode()));
    }
  }
  return out;
}

std::vector<std::string> NormalizeUploads(const std::vector<std::string>& values,
                                          Status* failure) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& value : values) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string item = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
      std::string key = unicode::ToLower(sys::TrimSpace(item));
      if (!key.empty()) {
        if (key != "s3" && key != "gcs") {
          *failure = Error(fmt::format("unsupported --upload {}; supported values are s3 and gcs",
                                       textquote::Quote(item)));
          return {};
        }
        if (seen.insert(key).second) out.push_back(key);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

UploadResult Fail(const UploadDestination& d, std::string message) {
  return UploadResult{d.Provider, d.URI, "fail", std::move(message)};
}

std::pair<UploadResult, Status> UploadOne(const Session& s, const UploadDestination& d,
                                          const context::Context& ctx) {
  std::vector<std::string> argv;
  if (d.Provider == "s3") {
    auto aws = uploadLookPath("aws");
    if (!aws) {
      return {Fail(d, "aws CLI not found in PATH"),
              Error("--upload s3 requires the aws CLI in PATH")};
    }
    argv = {*aws, "s3", "cp", s.LogPath, d.URI};
  } else if (d.Provider == "gcs") {
    if (auto gcloud = uploadLookPath("gcloud")) {
      argv = {*gcloud, "storage", "cp", s.LogPath, d.URI};
    } else if (auto gsutil = uploadLookPath("gsutil")) {
      argv = {*gsutil, "cp", s.LogPath, d.URI};
    } else {
      return {Fail(d, "gcloud or gsutil not found in PATH"),
              Error("--upload gcs requires gcloud or gsutil in PATH")};
    }
  } else {
    return {Fail(d, "unsupported provider"),
            Error(fmt::format("unsupported upload provider {}", textquote::Quote(d.Provider)))};
  }
  ToolRun run = uploadRunTool(argv, ctx);
  if (!run.status) {
    std::string trimmed(sys::TrimSpace(run.output));
    std::string message = trimmed.empty() ? run.status.error().Message() : trimmed;
    return {Fail(d, message), errors::Wrap(run.status.error(), "upload {} to {} failed", d.Provider,
                                           d.URI)};
  }
  return {UploadResult{d.Provider, d.URI, "ok", ""}, {}};
}

}  // namespace

std::function<std::optional<std::string>(std::string_view)> uploadLookPath =
    [](std::string_view name) { return sys::LookPath(name); };
std::function<ToolRun(const std::vector<std::string>&, const context::Context&)> uploadRunTool =
    DefaultRunTool;

Result<std::string> newUploadSession(std::chrono::system_clock::time_point t) {
  auto bytes = crypto::RandomBytes(4);
  if (!bytes) return errors::Wrap(bytes.error(), "ci upload session");
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : *bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}-{}", ns, hex);
}

std::string UploadKey(std::string_view prefix, const std::optional<morvellanobserve::RunInfo>& run,
                      std::string_view upload_session, const std::string& log_path) {
  std::vector<std::string> segs = objectkey::CleanParts(prefix);
  if (run && !Blank(run->repository) && !Blank(run->run_id)) {
    for (auto& p : objectkey::CleanParts(run->repository)) segs.push_back(p);
    for (const auto* v : {&run->run_id, &run->run_attempt, &run->job}) {
      segs.push_back(objectkey::CleanPart(*v));
    }
  } else {
    segs.emplace_back("ci");
  }
  segs.emplace_back(upload_session);
  std::string name = fs::path(log_path).filename().string();
  if (Blank(name) || name == "." || name == "/") name = "runtime.jsonl";
  segs.push_back(objectkey::CleanPart(name));
  std::string key;
  for (const auto& s : segs) {
    if (s.empty()) continue;
    if (!key.empty()) key += "/";
    key += s;
  }
  return key;
}

Result<std::vector<UploadDestination>> resolveUploadDestinations(
    const std::vector<std::string>& values, const std::optional<morvellanobserve::RunInfo>& run,
    const std::string& log_path, const std::string& upload_session) {
  Status failure;
  auto providers = NormalizeUploads(values, &failure);
  if (!failure) return failure.error();
  std::vector<UploadDestination> out;
  for (const auto& p : providers) {
    std::string upper = p == "s3" ? "S3" : "GCS";
    std::string bucket_var = "WISPEN_CI_" + upper + "_BUCKET";
    std::string prefix_var = "WISPEN_CI_" + upper + "_PREFIX";
    std::string bucket(sys::TrimSpace(sys::GetenvOr(bucket_var.c_str())));
    if (bucket.empty()) {
      return Error(fmt::format("--upload {} requires a bucket; set {}", p, bucket_var));
    }
    std::string id = objectkey::CleanPart(upload_session);
    if (id.empty()) {
      return Error(
          "ci session state has no upload_session; run wispen ci start and wispen ci finish "
          "with the same Wispen version");
    }
    UploadDestination d;
    d.Provider = p;
    d.Bucket = bucket;
    d.Key = UploadKey(sys::GetenvOr(prefix_var.c_str()), run, id, log_path);
    d.URI = fmt::format("{}://{}/{}", p == "s3" ? "s3" : "gs", bucket, d.Key);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<UploadDestination>> ResolveUploadDestinationsForSession(
    const std::vector<std::string>& values, const Session* session) {
  if (session == nullptr) return Error("ci session is nil");
  return resolveUploadDestinations(values, session->Run, session->LogPath,
                                   session->UploadSession);
}

std::pair<std::vector<UploadResult>, Status> UploadArtifacts(const Session& session,
                                                             const context::Context& ctx) {
  std::vector<UploadResult> results;
  for (const auto& d : session.Uploads) {
    auto [result, status] = UploadOne(session, d, ctx);
    results.push_back(std::move(result));
    if (!status) return {std::move(results), std::move(status)};
  }
  return {std::move(results), {}};
}

}  // namespace wispen::ci
