// Helpers of the skill installer, visible to its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::agentskills::detail {

// One embedded file: its path below the skills folder ("<skill>/<rel>", "/"
// separators) and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};
// Every embedded file, sorted by path (generated at build time).
const std::vector<EmbeddedFile>& EmbeddedFiles();

struct Inspection {
  bool managed = false;
  bool exists = false;
  std::optional<Error> err;
};
// The state of a skill path, read without following a final link.
Inspection inspect(const std::string& path);

struct MarkerRead {
  std::string content;
  std::optional<Error> err;
  bool missing = false;
};
// The marker's content: empty (no error) when it is not a regular file or is
// larger than the marker; at most 31 bytes, read through a handle checked to
// name the same file as the first status.
MarkerRead readMarker(const std::string& marker_path);

// The skill's embedded files relative to its folder, in lexical order.
std::vector<std::string> files(std::string_view skill);
// The bytes of one embedded file ("<skill>/<rel>"); nullopt when unknown.
std::optional<std::string_view> embedded(std::string_view skill, std::string_view rel);

// The installed directory holds exactly the embedded files plus the marker,
// byte for byte. Any read or walk error means not current.
bool current(const std::string& path, std::string_view skill);

// Writes the skill at `path` through a fresh temporary directory renamed into
// place; a previous directory is moved aside and restored when the final
// rename fails.
Status write(const std::string& path, std::string_view skill);

}  // namespace wispen::agentskills::detail
