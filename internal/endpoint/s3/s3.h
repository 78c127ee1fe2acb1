// The AWS S3 destination pack: a Vector configuration for S3, a one-shot upload smoke test, a README and sample events, all pointing at this endpoint's
// runtime log. Pure file production, no network; depends on siempack and the
// endpoint configuration's default paths only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/endpoint/siempack/siempack.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::s3 {

// The pack: name "s3", folder "wispen-s3-pack", default log path
// the system runtime log (read once, at first use), assets in write order.
const siempack::Pack& ContentPack();

// Writes the pack into `dir` ("wispen-s3-pack" when empty), templates
// rendered for `log_path` (the system runtime log when empty). A missing
// stored file writes nothing; directory and write errors come back unchanged
// and leave what was written before them.
Status InstallPack(const std::filesystem::path& dir, std::string_view log_path);

// What `print-config` prints: pack/s3-upload-smoke-test.sh.tmpl rendered for `log_path` (the system
// runtime log when empty), escaped for its kind of file.
Result<std::string> UploadSmokeTest(std::string_view log_path);

}  // namespace wispen::endpoint::s3
