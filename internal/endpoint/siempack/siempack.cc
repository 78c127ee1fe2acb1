#include "internal/endpoint/siempack/siempack.h"

#include <array>

#include "internal/runtimelog/writer/retention.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::siempack {

namespace fs = std::filesystem;

namespace {

using Escaper = std::string (*)(std::string_view);

std::string Verbatim(std::string_view text) { return std::string(text); }

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Characters a YAML double-quoted scalar must not hold raw: C1 controls with
// DEL, the byte-order mark and the two non-characters.
bool YamlNeedsEscape(uint32_t cp) {
  return (cp >= 0x7F && cp <= 0x9F) || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Decodes the UTF-8 sequence at `i` (the JSON form is valid UTF-8 throughout).
uint32_t DecodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
    len = 2;
    return ((b & 0x1Fu) << 6) | cont(1);
  }
  if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return ((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  len = 1;
  return b;
}

std::string YamlEscape(std::string_view text) {
  std::string json = JSONEscapeForString(text);
  bool needs = false;
  for (size_t i = 0; i < json.size();) {
    size_t len = 1;
    if (YamlNeedsEscape(DecodeAt(json, i, len))) {
      needs = true;
      break;
    }
    i += len;
  }
  if (!needs) return json;
  std::string out;
  out.reserve(json.size() + 8);
  for (size_t i = 0; i < json.size();) {
    size_t len = 1;
    const uint32_t cp = DecodeAt(json, i, len);
    if (YamlNeedsEscape(cp)) {
      AppendU4(out, cp);
    } else {
      out.append(json, i, len);
    }
    i += len;
  }
  return out;
}

// The shell templates put the value as the default of a parameter expansion
// inside double quotes ("${WISPEN_LOG:-VALUE}"): a backslash, `$`, backquote
// and double quote are escaped, and `}` (which would end the expansion) is
// closed out as `"}"`. One replacement per byte, never re-scanned.
std::string ShellEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      case '`':
        out += "\\`";
        break;
      case '"':
        out += "\\\"";
        break;
      case '}':
        out += "\"}\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Escaper LogPathEscaper(std::string_view name) {
  constexpr std::string_view kTmpl = ".tmpl";
  if (name.size() >= kTmpl.size() && name.ends_with(kTmpl)) name.remove_suffix(kTmpl.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Verbatim;
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return Verbatim;
  const std::string_view ext = name.substr(dot);
  if (ext == ".json") return JSONEscapeForString;
  if (ext == ".toml") return TOMLEscape;
  if (ext == ".yaml" || ext == ".yml") return YamlEscape;
  if (ext == ".sh") return ShellEscape;
  return Verbatim;
}

std::string SiblingOf(std::string_view log_path, std::string_view name) {
  if (log_path.empty()) return std::string(name);
  return (fs::path(log_path).parent_path() / name).string();
}

std::string RetainedLogPaths(std::string_view log_path, Escaper escape) {
  std::string out;
  bool first = true;
  for (const fs::path& p : runtimelog::writer::RetainedPaths(fs::path(log_path), 50)) {
    if (!first) out += "\", \"";
    first = false;
    out += escape(p.string());
  }
  return out;
}

}  // namespace

Result<std::string> StoredTree::Read(std::string_view path) const {
  for (const StoredFile& f : files_) {
    if (f.path == path) return std::string(f.data);
  }
  return errors::Wrap(Error(sys::ErrNotExist), "open {}", path);
}

Result<std::string> Pack::Read(std::string_view source) const {
  auto text = ReadFile(FS, source);
  if (!text) return errors::Wrap(text.error(), "{} pack asset \"{}\"", Name, source);
  return *text;
}

Result<std::vector<File>> Pack::Files() const {
  std::vector<File> files;
  files.reserve(Assets.size());
  for (const PackAsset& asset : Assets) {
    auto content = Read(asset.Source);
    if (!content) return content.error();
    files.push_back(File{asset.Name, std::move(*content), asset.TemplateLogPath});
  }
  return files;
}

Result<std::string> Pack::Render(std::string_view source, std::string_view log_path) const {
  auto content = Read(source);
  if (!content) return content.error();
  return RenderLogPath(source, *content, log_path.empty() ? DefaultLogPath : log_path);
}

Status Pack::Install(const fs::path& dir, std::string_view log_path) const {
  auto files = Files();
  if (!files) return files.error();
  return siempack::Install(dir.empty() ? fs::path(DefaultDir) : dir, *files,
                           log_path.empty() ? DefaultLogPath : log_path);
}

std::string RenderLogPath(std::string_view name, std::string_view content,
                          std::string_view log_path) {
  const Escaper escape = LogPathEscaper(name);
  const std::array<std::pair<std::string_view, std::string>, 4> values{{
      {kLogPathPlaceholder, escape(log_path)},
      {kInventoryLogPathPlaceholder, escape(InventoryLogPath(log_path))},
      {kBackfillLogPathPlaceholder, escape(BackfillLogPath(log_path))},
      {kRetainedLogPathsPlaceholder, RetainedLogPaths(log_path, escape)},
  }};
  std::string out;
  out.reserve(content.size());
  size_t i = 0;
  while (i < content.size()) {
    const size_t open = content.find("{{", i);
    if (open == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (content.substr(open).starts_with(placeholder)) {
        out.append(content, i, open - i);
        out += value;
        i = open + placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append(content, i, open + 1 - i);
      i = open + 1;
    }
  }
  out.append(content, i);
  return out;
}

std::string InventoryLogPath(std::string_view log_path) {
  return SiblingOf(log_path, kInventoryLogName);
}

std::string BackfillLogPath(std::string_view log_path) {
  return SiblingOf(log_path, kBackfillLogName);
}

std::string JSONEscapeForString(std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string TOMLEscape(std::string_view text) {
  const std::string json = JSONEscapeForString(text);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

uint32_t Mode(std::string_view name) { return name.ends_with(".sh") ? 0755 : 0644; }

Result<std::string> ReadFile(const StoredTree& tree, std::string_view path) {
  return tree.Read(path);
}

Status Install(const fs::path& dir, const std::vector<File>& files, std::string_view log_path) {
  if (Status s = sys::MkdirAll(dir, 0755); !s) return s;
  for (const File& f : files) {
    const std::string content =
        f.TemplateLogPath ? RenderLogPath(f.Name, f.Content, log_path) : f.Content;
    if (Status s = sys::WriteFile(dir / f.Name, content, Mode(f.Name)); !s) return s;
  }
  return {};
}

}  // namespace wispen::endpoint::siempack
