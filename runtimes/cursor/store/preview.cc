// Previews, titles, workspace directories and file-name rules of the Cursor
// store's listing. None of these report errors: what cannot be read or
// resolved gives a fixed fallback, an empty text or the input unchanged.
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "runtimes/cursor/store/cursorsession_detail.h"
#include "runtimes/cursor/store/store.h"

namespace wispen::cursorsession::detail {

using json::Value;

namespace {

using detail::Lower;

// The parent of a slash path, as a lexical directory name.
std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

void CollectRichText(const Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    if (const Value* t = v.Find("text"); t != nullptr && t->is_string()) out.push_back(t->text());
    if (const Value* c = v.Find("content")) CollectRichText(*c, out);
    if (const Value* c = v.Find("children")) CollectRichText(*c, out);
  } else if (v.is_array()) {
    for (const Value& item : v.items()) CollectRichText(item, out);
  }
}

}  // namespace

std::string truncateLine(std::string_view text, size_t limit) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::string trimmed = TrimUnicode(s);
  return std::string(CutUTF8(trimmed, limit));
}

std::string richTextPreview(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return "";
  std::vector<std::string> parts;
  CollectRichText(*v, parts);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += parts[i];
  }
  return TrimUnicode(joined);
}

std::string composerPreview(const ComposerData& composer) {
  std::string text = TrimUnicode(firstNonEmpty({composer.name, composer.text, composer.richText}));
  if (text.empty()) return "(No title)";
  if (text.starts_with("{")) {
    std::string p = richTextPreview(text);
    if (!p.empty()) return truncateLine(p, 100);
  }
  return truncateLine(text, 100);
}

std::string userTextFromRecord(const Value& entry) {
  const std::string kind = Lower(pickString(&entry, {"type"}));
  const std::string role = normalizeRole(pickString(&entry, {"role"}));
  if (kind == "user_message" || role == "user") {
    const Value* m = entry.Find("message");
    return firstNonEmpty({messageText(entry), m != nullptr && m->is_string() ? m->text() : ""});
  }
  const Value* m = entry.Find("message");
  if (m != nullptr && m->is_object() && normalizeRole(pickString(m, {"role"})) == "user") {
    return messageText(*m);
  }
  return "";
}

std::string transcriptPreviewOf(const std::vector<Value>& entries) {
  for (const Value& e : entries) {
    std::string text = userTextFromRecord(e);
    if (!text.empty()) return truncateLine(stripUserQueryTags(text), 100);
  }
  return "(No preview)";
}

std::string transcriptPreview(const std::string& path) {
  auto bytes = sessionfs::ReadFile(path);
  if (!bytes) return "(No preview)";
  return transcriptPreviewOf(parseTranscriptRecords(*bytes));
}

std::optional<bool> ConfinedIsDir(const std::string& path) {
  auto info = sessionfs::Stat(path);
  if (!info) return std::nullopt;
  return info->IsDir();
}

std::string normalizeDirectoryCandidate(std::string_view text, const StatFunc& stat) {
  std::string path = TrimUnicode(text);
  if (path.empty()) return "";
  if (path.starts_with("file://")) {
    path = morvellanobserve::FilePathFromURI(path);
    if (path.empty()) return "";
  }
  if (!path.starts_with("/")) return "";
  auto is_dir = stat(path);
  if (!is_dir || *is_dir) return path;
  return DirOf(path);
}

std::string directoryCandidate(const Value* v, const StatFunc& stat) {
  if (v == nullptr) return "";
  if (v->is_string()) return normalizeDirectoryCandidate(v->text(), stat);
  if (v->is_object()) {
    for (const char* key : {"uri", "path", "filePath"}) {
      const Value* m = v->Find(key);
      if (m == nullptr || !m->is_string()) continue;
      std::string d = normalizeDirectoryCandidate(m->text(), stat);
      if (!d.empty()) return d;
    }
  }
  return "";
}

std::string directoryFromContext(const Value* ctx, const StatFunc& stat) {
  if (ctx == nullptr || !ctx->is_object()) return "";
  std::vector<const Value*> candidates;
  for (const char* key : {"uri", "path"}) {
    const Value* v = ctx->Find(key);
    if (v != nullptr && !v->is_null()) candidates.push_back(v);
  }
  for (const char* key : {"folderSelections", "fileSelections", "terminalFiles"}) {
    const Value* list = ctx->Find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Value& item : list->items()) candidates.push_back(&item);
  }
  for (const Value* c : candidates) {
    std::string d = directoryCandidate(c, stat);
    if (!d.empty()) return d;
  }
  return "";
}

std::string directoryFromTool(const ToolFormerData* tool) {
  if (tool == nullptr || TrimUnicode(tool->params).empty()) return "";
  auto args = decodeArgs(tool->params);
  if (!args) return "";
  for (const char* key : {"targetFile", "targetDirectory", "filePath", "file_path", "path",
                          "directoryPath", "directory_path", "absolutePath"}) {
    const Value* v = args->Find(key);
    if (v == nullptr || !v->is_string() || !v->text().starts_with("/")) continue;
    return DirOf(v->text());
  }
  return "";
}

std::optional<BubbleData> readBubbleFrom(QueryRower* q, const std::string& composer_id,
                                         const std::string& bubble_id) {
  if (q == nullptr) return std::nullopt;
  auto got = q->QueryValue("bubbleId:" + composer_id + ":" + bubble_id);
  if (!got || !*got) return std::nullopt;
  auto bubble = DecodeBubble(**got);
  if (!bubble) return std::nullopt;
  return std::move(*bubble);
}

std::string resolveComposerWorkspace(QueryRower* q, const std::string& composer_id,
                                     const ComposerData& composer, const StatFunc& stat) {
  const Value* ctx = composer.context ? &*composer.context : nullptr;
  if (std::string d = directoryFromContext(ctx, stat); !d.empty()) return d;
  if (std::string d = composer.workspacePath(); !d.empty()) return d;
  const size_t n = std::min<size_t>(8, composer.fullConversationHeadersOnly.size());
  for (size_t i = 0; i < n; ++i) {
    auto bubble = readBubbleFrom(q, composer_id, composer.fullConversationHeadersOnly[i].bubbleId);
    if (!bubble) continue;
    for (const std::string& uri : bubble->workspaceUris) {
      if (std::string d = normalizeDirectoryCandidate(uri, stat); !d.empty()) return d;
    }
    const Value* bctx = bubble->context ? &*bubble->context : nullptr;
    if (std::string d = directoryFromContext(bctx, stat); !d.empty()) return d;
    const ToolFormerData* tool = bubble->toolFormerData ? &*bubble->toolFormerData : nullptr;
    if (std::string d = directoryFromTool(tool); !d.empty()) return d;
  }
  return "";
}

namespace {

class DashWalk {
 public:
  DashWalk(std::vector<std::string> parts, const StatFunc& stat, char sep)
      : parts_(std::move(parts)), stat_(stat), sep_(sep) {}

  std::string Walk(const std::string& base, size_t i) {
    if (!visited_.insert({base, i}).second) return "";
    for (size_t end = parts_.size(); end >= i + 1; --end) {
      std::string name;
      for (size_t k = i; k < end; ++k) {
        if (k > i) name.push_back('-');
        name += parts_[k];
      }
      std::string candidate = base;
      if (candidate.empty() || candidate.back() != sep_) candidate.push_back(sep_);
      candidate += name;
      auto is_dir = stat_(candidate);
      if (!is_dir || !*is_dir) continue;
      if (end == parts_.size()) return candidate;
      std::string deeper = Walk(candidate, end);
      if (!deeper.empty()) return deeper;
    }
    return "";
  }

 private:
  std::vector<std::string> parts_;
  const StatFunc& stat_;
  char sep_;
  std::set<std::pair<std::string, size_t>> visited_;
};

}  // namespace

std::string resolveDashEncodedProjectDirectory(std::string_view name, const StatFunc& stat,
                                               bool windows) {
  std::string_view rest = name;
  while (rest.starts_with("-")) rest.remove_prefix(1);
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t dash = rest.find('-', pos);
    if (dash == std::string_view::npos) dash = rest.size();
    if (dash > pos) parts.emplace_back(rest.substr(pos, dash - pos));
    pos = dash + 1;
  }
  if (parts.empty()) return "";
  const char sep = windows ? '\\' : '/';
  DashWalk walk(parts, stat, sep);
  if (std::string found = walk.Walk(std::string(1, sep), 0); !found.empty()) return found;
  if (windows && parts[0].size() == 1) {
    std::string drive;
    drive.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(parts[0][0]))));
    drive += ":\\";
    if (std::string found = walk.Walk(drive, 1); !found.empty()) return found;
  }
  return std::string(name);
}

std::string resolveDashEncodedProjectDirectory(std::string_view name) {
  return resolveDashEncodedProjectDirectory(name, ConfinedIsDir, false);
}

bool isTranscriptFilename(std::string_view name) {
  if (name.empty() || name.starts_with(".")) return false;
  const std::string lower = Lower(name);
  if (lower.ends_with(".json") || lower.ends_with(".jsonl")) return true;
  size_t sep = name.find_last_of('/');
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  return base.find('.') == std::string_view::npos;
}

std::string traceIDFromFilename(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower.ends_with(".jsonl")) return std::string(name.substr(0, name.size() - 6));
  if (lower.ends_with(".json")) return std::string(name.substr(0, name.size() - 5));
  return std::string(name);
}

std::string normalizeTraceID(std::string_view text) {
  std::string id = TrimUnicode(text);
  std::string_view v = id;
  for (std::string_view prefix : {"transcript:", "transcript%3A", "transcript_3A"}) {
    if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  }
  return std::string(v);
}

int64_t birthUnixMS(const std::string& path, int64_t fallback) {
  auto info = sessionfs::Stat(path);
  if (!info || info->mod_time == std::chrono::system_clock::time_point{}) return fallback;
  return info->ModTimeUnixMS();
}

}  // namespace wispen::cursorsession::detail
