// Whether another program's settings file (an agent runtime's JSON, TOML or
// YAML) reads as its format, and where it does not: the check that lets a
// report name the broken line and an editor refuse to write into a file it
// could not read. Pure functions over text, and one reader of a file at the
// edge. Depends on lib/json, internal/jsonc, lib/toml, lib/yaml and
// internal/foreignfile; knows nothing of the runtimes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::settingsfile {

// JSON is read leniently (comments and one trailing comma per container, as
// the runtimes' own readers allow), and its root must be an object.
enum class Format { kJson, kToml, kYaml };

// The format a name stands for ("json", "jsonc", "toml", "yaml", "yml"), or
// the one a file name's extension gives; nullopt for any other.
std::optional<Format> FormatNamed(std::string_view name);
std::optional<Format> FormatOfPath(const std::filesystem::path& path);

// What is wrong with `text` as `format`, starting with where: "line L
// column C: ..." (JSON, TOML) or "line L: ..." (YAML). nullopt when it
// reads. Blank text reads as an empty document.
std::optional<std::string> Problem(std::string_view text, Format format);

// One settings file that does not read.
struct Broken {
  std::string path;
  std::string problem;  // as `Problem` gives it
};

// Reads the file (through links; a FIFO or device is refused without
// blocking) and checks it. nullopt for a file that reads, is missing or
// cannot be opened: only a file whose bytes were read can be broken.
std::optional<Broken> CheckFile(const std::filesystem::path& path, Format format);

// "<path> does not parse (<problem>)", the words every report of a broken
// file uses.
std::string Describe(const Broken& broken);

}  // namespace wispen::settingsfile
