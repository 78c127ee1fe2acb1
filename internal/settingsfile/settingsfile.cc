#include "internal/settingsfile/settingsfile.h"

#include <fmt/core.h>

#include "internal/foreignfile/foreignfile.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/value.h"
#include "lib/toml/toml.h"
#include "lib/yaml/tree.h"

namespace wispen::settingsfile {

namespace {

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The reader's own words without the prefix that names the reader.
std::string WithoutPrefix(std::string message, std::string_view prefix) {
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return message;
}

std::optional<std::string> JsonProblem(std::string_view text) {
  auto lenient = jsonc::Decode(text);
  if (lenient) return std::nullopt;
  // The strict reader names the column; its words are used when the lenient
  // reader stopped on the same line.
  std::string message = lenient.error().Message();
  auto strict = json::Parse(text);
  auto at = json::FailurePosition(text);
  if (!strict && at && message.starts_with(fmt::format("line {}: ", at->line))) {
    std::string what = strict.error().Message();
    if (size_t cut = what.rfind(" at offset "); cut != std::string::npos) what.resize(cut);
    return fmt::format("line {} column {}: {}", at->line, at->column, what);
  }
  return message;
}

}  // namespace

std::optional<Format> FormatNamed(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "json" || n == "jsonc") return Format::kJson;
  if (n == "toml") return Format::kToml;
  if (n == "yaml" || n == "yml") return Format::kYaml;
  return std::nullopt;
}

std::optional<Format> FormatOfPath(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return std::nullopt;
  return FormatNamed(std::string_view(ext).substr(1));
}

std::optional<std::string> Problem(std::string_view text, Format format) {
  if (Blank(text)) return std::nullopt;
  switch (format) {
    case Format::kJson:
      return JsonProblem(text);
    case Format::kToml: {
      auto doc = toml::Decode(text);
      if (doc) return std::nullopt;
      return WithoutPrefix(doc.error().Message(), "toml: ");
    }
    case Format::kYaml: {
      auto doc = yaml::ParseYaml(text);
      if (doc) return std::nullopt;
      return WithoutPrefix(doc.error().Message(), "yaml: ");
    }
  }
  return std::nullopt;
}

std::optional<Broken> CheckFile(const std::filesystem::path& path, Format format) {
  auto bytes = foreignfile::ReadIfExists(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto problem = Problem(**bytes, format);
  if (!problem) return std::nullopt;
  return Broken{path.string(), std::move(*problem)};
}

std::string Describe(const Broken& broken) {
  return fmt::format("{} does not parse ({})", broken.path, broken.problem);
}

}  // namespace wispen::settingsfile
