// The Microsoft Sentinel content pack: the custom table, the two data
// collection rule templates with the transform both run, hunting queries,
// example detections, sample events, a hand-run Vector configuration and a
// README, stored in the executable from pack/. Light header: the destination
// commands call it to print and install the pack.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/siempack/siempack.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::sentinel {

// Writes the nine pack files into `dir` ("wispen-sentinel-pack" in the
// working directory when empty), with `log_path` (the system runtime log
// when empty) rendered into dcr-template.json and vector.toml. Errors of the
// pack writer pass up unchanged; files written before one stay.
wispen::Status InstallPack(const std::filesystem::path& dir, std::string_view log_path);

// The pack's files in the order they are written: README.md,
// dcr-transform.kql, table-schema.json, dcr-template.json, vector.toml,
// dcr-logs-ingestion-template.json, queries.kql, detections.kql,
// sample-event.jsonl. The two templates carry the transform, minified to one
// line; dcr-template.json and vector.toml still hold their log-path
// placeholders, flagged for the pack writer.
std::vector<siempack::File> Files();

// dcr-transform.kql as it is stored, line breaks kept.
std::string DCRTransform();

}  // namespace wispen::endpoint::sentinel
