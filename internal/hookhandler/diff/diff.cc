#include "internal/hookhandler/diff/diff.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/core.h>

#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::diff {

namespace {

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string Join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

// The text under `key` when it is a non-empty JSON string.
std::string_view TextOf(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->text();
}

// The lines SplitLines gives, counted without being kept.
size_t LineCountOf(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '\n') text.remove_suffix(1);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Writes each line SplitLines gives of `text` from `to`, each after a line
// feed and `mark`; where the writing ends. The room needed is the text's
// size plus two bytes per line, and 16 bytes more that may be written past
// the end.
char* PutMarkedLines(char* to, char mark, std::string_view text) {
  if (text.empty()) return to;
  if (text.back() == '\n') text.remove_suffix(1);
  const char* at = text.data();
  const char* const end = at + text.size();
  *to++ = '\n';
  *to++ = mark;
#if defined(__SSE2__)
  // Sixteen bytes at a time are copied whole and the line feeds among them
  // found at once (lines are short: a search call per line costs more than
  // the copy); bytes after the first line feed are written again.
  const __m128i feed = _mm_set1_epi8('\n');
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)));
    if (feeds == 0) {
      at += 16;
      to += 16;
      continue;
    }
    const auto k = static_cast<size_t>(__builtin_ctz(feeds));
    to += k;
    *to++ = '\n';
    *to++ = mark;
    at += k + 1;
  }
#endif
  for (; at < end; ++at) {
    *to++ = *at;
    if (*at == '\n') *to++ = mark;
  }
  return to;
}

std::string FromEditTool(std::string_view path, std::string_view old_text,
                         std::string_view new_text) {
  if (old_text.empty() && new_text.empty()) return "";
  const std::string base = BaseName(path);
  const size_t old_lines = LineCountOf(old_text);
  const size_t new_lines = LineCountOf(new_text);
  // Written straight into one text of its final size: no line is copied on
  // its own first, nor listed.
  const std::string hunk = fmt::format("@@ -1,{} +1,{} @@", old_lines, new_lines);
  // The header ("--- a/", "\n+++ b/", "\n" and the hunk), then the lines.
  const size_t total = 2 * base.size() + hunk.size() + 14 + old_text.size() + new_text.size() +
                       2 * (old_lines + new_lines) + 16;
  std::string out;
  out.reserve(total);
  out.append("--- a/").append(base).append("\n+++ b/").append(base).append("\n").append(hunk);
  const size_t head = out.size();
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    char* end = PutMarkedLines(p + head, '-', old_text);
    end = PutMarkedLines(end, '+', new_text);
    return static_cast<size_t>(end - p);
  });
  return out;
}

void AppendWholeFileLines(std::vector<std::string>& out, char prefix, std::string_view text) {
  for (auto l : SplitLines(text)) {
    std::string line;
    line.reserve(l.size() + 1);
    line.push_back(prefix);
    line.append(l);
    out.push_back(std::move(line));
  }
}

std::string FromWriteTool(std::string_view path, std::string_view new_content,
                          std::string_view old_content) {
  const std::string base = BaseName(path);
  auto new_lines = SplitLines(new_content);
  std::vector<std::string> out;
  out.push_back("--- a/" + base);
  out.push_back("+++ b/" + base);
  if (old_content.empty()) {
    out.push_back(fmt::format("@@ -0,0 +1,{} @@", new_lines.size()));
  } else {
    out.push_back(
        fmt::format("@@ -1,{} +1,{} @@", SplitLines(old_content).size(), new_lines.size()));
    AppendWholeFileLines(out, '-', old_content);
    if (old_content.back() != '\n') out.push_back("\\ No newline at end of file");
  }
  AppendWholeFileLines(out, '+', new_content);
  if (!new_content.empty() && new_content.back() != '\n') {
    out.push_back("\\ No newline at end of file");
  }
  return Join(out, "\n");
}

// GetStringFromMaps's text, not copied: it lives as long as the objects.
std::string_view TextFromMaps(std::initializer_list<std::string_view> keys,
                              std::initializer_list<const json::Value*> objects) {
  for (std::string_view key : keys) {
    for (const json::Value* object : objects) {
      if (object == nullptr) continue;
      std::string_view v = TextOf(*object, key);
      if (!v.empty()) return v;
    }
  }
  return {};
}

std::string_view ResolveOld(std::initializer_list<const json::Value*> objects) {
  return TextFromMaps({"old_string", "oldString", "old_str"}, objects);
}
std::string_view ResolveNew(std::initializer_list<const json::Value*> objects) {
  return TextFromMaps({"new_string", "newString", "new_str"}, objects);
}

// A number truncated toward zero; the fallback for anything else.
int64_t IntFromMap(const json::Value& object, std::string_view key, int64_t fallback) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_number()) return fallback;
  if (auto i = v->AsInt64()) return *i;
  if (auto d = v->AsDouble(); d && std::isfinite(*d)) return static_cast<int64_t>(std::trunc(*d));
  return fallback;
}

std::string FromStructuredPatch(std::string_view path, const json::Value& hunks) {
  if (!hunks.is_array() || hunks.items().empty()) return "";
  const std::string base = BaseName(path);
  std::vector<std::string> out{"--- a/" + base, "+++ b/" + base};
  for (const json::Value& h : hunks.items()) {
    if (!h.is_object()) continue;
    out.push_back(fmt::format("@@ -{},{} +{},{} @@", IntFromMap(h, "oldStart", 1),
                              IntFromMap(h, "oldLines", 0), IntFromMap(h, "newStart", 1),
                              IntFromMap(h, "newLines", 0)));
    const json::Value* lines = h.Find("lines");
    if (lines == nullptr || !lines->is_array()) continue;
    for (const json::Value& l : lines->items()) {
      if (l.is_string()) out.push_back(l.text());
    }
  }
  return Join(out, "\n");
}

bool ParsePatchFileHeader(std::string_view trimmed, std::string_view path,
                          std::vector<std::string>& out) {
  struct Header {
    std::string_view prefix;
    bool from_null;
    bool to_null;
  };
  static constexpr Header kHeaders[] = {{"*** Update File:", false, false},
                                        {"*** Add File:", true, false},
                                        {"*** Delete File:", false, true}};
  for (const Header& h : kHeaders) {
    if (trimmed.substr(0, h.prefix.size()) != h.prefix) continue;
    std::string_view name = sys::TrimSpace(trimmed.substr(h.prefix.size()));
    if (name.empty()) name = path;
    const std::string base = BaseName(name);
    out.push_back(h.from_null ? std::string("--- /dev/null") : "--- a/" + base);
    out.push_back(h.to_null ? std::string("+++ /dev/null") : "+++ b/" + base);
    return true;
  }
  return false;
}

std::string FromCopilotPatch(std::string_view path, std::string_view patch) {
  std::vector<std::string> out;
  std::string_view rest = patch;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view trimmed = sys::TrimSpace(line);
    if (trimmed == "*** Begin Patch" || trimmed == "*** End Patch") {
      // dropped
    } else if (ParsePatchFileHeader(trimmed, path, out)) {
      // emitted
    } else if (trimmed.substr(0, 3) == "@@@") {
      std::string t(trimmed);
      for (int i = 0; i < 2; ++i) {
        size_t at = t.find("@@@");
        if (at == std::string::npos) break;
        t.replace(at, 3, "@@");
      }
      out.push_back(t);
    } else if (!out.empty()) {
      out.push_back(std::string(line));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty()) {
    const std::string base = BaseName(path);
    return "--- a/" + base + "\n+++ b/" + base + "\n" + std::string(patch);
  }
  return Join(out, "\n");
}

std::string KiroOperation(std::string_view tool_name) {
  std::string name;
  for (char c : sys::TrimSpace(tool_name)) {
    name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (name == "write" || name == "fswrite" || name == "fs_write") return "create";
  if (name == "fs_append") return "append";
  if (name == "str_replace") return "str_replace";
  return "";
}

// The member holding the new text of a runtime's own whole-file write tool
// `name`, as its descriptor's whole_file_write_tools gives it; empty: no
// runtime has such a tool.
std::string_view WholeFileMember(std::string_view name) {
  namespace catalog = runtimes::catalog;
  // Read through the catalogue's packed field: the descriptor table is not
  // linked into the hook handler.
  std::string_view member;
  for (size_t i = 0; i < catalog::kRuntimeCount && member.empty(); ++i) {
    catalog::ForEachName(catalog::WholeFileWriteTools(static_cast<catalog::Runtime>(i)),
                         [&](std::string_view line) {
                           const size_t eq = line.find('=');
                           if (member.empty() && eq != std::string_view::npos &&
                               line.substr(0, eq) == name) {
                             member = line.substr(eq + 1);
                           }
                         });
  }
  return member;
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string NormalizePath(std::string_view path) {
  std::string_view p = sys::TrimSpace(path);
  while (!p.empty() && p.front() == '"') p.remove_prefix(1);
  while (!p.empty() && p.back() == '"') p.remove_suffix(1);
  return std::string(p);
}

std::string GetStringFromMaps(std::initializer_list<std::string_view> keys,
                              std::initializer_list<const json::Value*> objects) {
  return std::string(TextFromMaps(keys, objects));
}

std::string FromEditFragments(std::string_view path, std::string_view old_text,
                              std::string_view new_text) {
  const std::string p = NormalizePath(path);
  if (p.empty() || old_text == new_text) return "";
  return FromEditTool(p, old_text, new_text);
}

std::string FromContentChange(std::string_view path, std::string_view old_content,
                              std::string_view new_content) {
  if (path.empty() || old_content == new_content) return "";
  return FromWriteTool(path, new_content, old_content);
}

std::string FromCursorEdits(std::string_view path, const json::Value& edits) {
  if (!edits.is_array()) return "";
  std::vector<std::string> diffs;
  for (const json::Value& e : edits.items()) {
    if (!e.is_object()) continue;
    std::string d = FromEditTool(path, TextOf(e, "old_string"), TextOf(e, "new_string"));
    if (!d.empty()) diffs.push_back(std::move(d));
  }
  return Join(diffs, "\n\n");
}

std::string FromToolResponse(std::string_view tool_name, const json::Value& input,
                             const json::Value& response) {
  const std::string path = NormalizePath(GetStringFromMaps(
      {"file_path", "filePath", "path", "Path", "AbsolutePath", "absolute_path", "notebook_path"},
      {&input, &response}));
  if (path.empty()) return "";
  if (response.is_object()) {
    const json::Value* patch = response.Find("structuredPatch");
    if (patch != nullptr && patch->is_array() && !patch->items().empty()) {
      return FromStructuredPatch(path, *patch);
    }
  }
  const std::string_view name = tool_name;
  if (name == "Edit" || name == "edit" || name == "replace" || name == "edit_file") {
    return FromEditTool(path, ResolveOld({&input, &response}), ResolveNew({&input, &response}));
  }
  if (name == "MultiEdit") {
    const json::Value* edits = input.is_object() ? input.Find("edits") : nullptr;
    if (edits == nullptr || !edits->is_array()) return "";
    std::vector<std::string> diffs;
    for (const json::Value& e : edits->items()) {
      if (!e.is_object()) continue;
      std::string_view own = TextOf(e, "file_path");
      std::string d = FromEditTool(own.empty() ? std::string_view(path) : own, ResolveOld({&e}),
                                   ResolveNew({&e}));
      if (!d.empty()) diffs.push_back(std::move(d));
    }
    return Join(diffs, "\n\n");
  }
  if (name == "Write" || name == "write" || name == "Create" || name == "write_file" ||
      name == "write_to_file") {
    return FromWriteTool(path, GetStringFromMaps({"content"}, {&input, &response}),
                         GetStringFromMaps({"originalFile"}, {&input, &response}));
  }
  if (name == "create_file" || name == "copilot_createFile") {
    return FromWriteTool(path, GetStringFromMaps({"content"}, {&input, &response}), "");
  }
  if (const std::string_view member = WholeFileMember(name); !member.empty()) {
    return FromWriteTool(path, GetStringFromMaps({member}, {&input, &response}), "");
  }
  if (name == "apply_patch" || name == "copilot_applyPatch") {
    std::string patch = GetStringFromMaps({"input"}, {&input, &response});
    if (patch.empty()) patch = GetStringFromMaps({"textResultForLlm"}, {&input, &response});
    if (patch.empty()) return "";
    return FromCopilotPatch(path, patch);
  }
  return "";
}

std::string FromEditorCommandWrite(std::string_view command, std::string_view tool_name,
                                   const json::Value& input, const json::Value& response) {
  const std::string path = NormalizePath(GetStringFromMaps(
      {"path", "file_path", "filePath", "Path", "absolute_path"}, {&input, &response}));
  if (path.empty()) return "";
  std::string cmd = command.empty() ? KiroOperation(tool_name) : std::string(command);
  if (cmd == "create") {
    std::string content =
        GetStringFromMaps({"file_text", "content", "text"}, {&input, &response});
    if (content.empty()) return "";
    return FromWriteTool(
        path, content,
        GetStringFromMaps({"original_file", "originalFile", "old_content"}, {&input, &response}));
  }
  if (cmd == "str_replace") {
    return FromEditTool(path, ResolveOld({&input, &response}), ResolveNew({&input, &response}));
  }
  if (cmd == "insert" || cmd == "append") {
    std::string added(ResolveNew({&input, &response}));
    if (added.empty()) added = GetStringFromMaps({"content"}, {&input, &response});
    if (added.empty()) added = GetStringFromMaps({"file_text"}, {&input, &response});
    if (added.empty()) return "";
    return FromEditTool(path, "", added);
  }
  return "";
}

}  // namespace wispen::hookhandler::diff
