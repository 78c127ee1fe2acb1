#include "pkg/morvellanobserve/capture/system_context.h"

#include <set>
#include <utility>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/capture/system_context_detail.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "pkg/morvellanobserve/text/utf8_text_detail.h"

namespace wispen::morvellanobserve {
namespace {

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The name an entry header line starts, or empty when the line is not one.
std::string_view HeaderName(std::string_view line, const std::set<std::string, std::less<>>& known,
                            bool by_known) {
  if (!line.starts_with("- ")) return {};
  std::string_view rest = line.substr(2);
  if (by_known) {
    std::string_view best;
    for (const auto& name : known) {
      if (name.size() > best.size() && rest.size() > name.size() && rest.starts_with(name) &&
          rest[name.size()] == ':') {
        best = name;
      }
    }
    return best;
  }
  std::string_view name;
  size_t sep = rest.find(": ");
  if (sep != std::string_view::npos) {
    name = rest.substr(0, sep);
  } else if (line.ends_with(':')) {
    name = rest.substr(0, rest.size() - 1);
  }
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return {};
  return name;
}

}  // namespace

namespace detail {

void SplitContextText(std::string_view text, size_t max,
                      const std::function<bool(std::string_view)>& emit) {
  std::string current;
  bool begun = false;
  auto close = [&]() {
    bool go_on = true;
    if (!current.empty()) go_on = emit(current);
    current.clear();
    begun = false;
    return go_on;
  };
  for (std::string_view line : SplitLines(text)) {
    if (line.size() > max) {
      if (!close()) return;
      std::string_view rest = line;
      while (rest.size() > max) {
        size_t cut = RuneStartAtOrBefore(rest, max);
        if (cut == 0) cut = max;  // no character start to back up to
        if (!emit(rest.substr(0, cut))) return;
        size_t half = cut / 2;
        size_t next = RuneStartAtOrBefore(rest, half);
        if (next == 0) next = half > 0 ? half : cut;
        rest.remove_prefix(next);
      }
      current.assign(rest);
      begun = true;
      continue;
    }
    if (begun && current.size() + 1 + line.size() > max) {
      if (!close()) return;
    }
    if (begun) current.push_back('\n');
    current.append(line);
    begun = true;
  }
  close();
}

size_t JSONStringLength(std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  return quoted.size();
}

}  // namespace detail

namespace {

json::Value InstructionPart(std::string_view text) {
  return json::Value::Object(
      {{"type", json::Value::String("text")}, {"content", json::Value::String(std::string(text))}});
}

bool IsBlank(std::string_view text) { return detail::TrimSpace(text).empty(); }

}  // namespace

bool ApplyContext(Event& event, std::string_view kind, std::string_view source,
                  std::span<const std::string> texts) {
  std::vector<std::string_view> kept;
  for (const auto& t : texts) {
    if (!IsBlank(t)) kept.push_back(t);
  }
  size_t budget = kContextBudgetBytes;
  bool exhausted = false;
  json::Value parts = json::Value::Array();
  for (std::string_view text : kept) {
    if (exhausted) break;
    std::string redacted = redactString(text);
    detail::SplitContextText(redacted, kContextPartBytes, [&](std::string_view part) {
      size_t encoded = detail::JSONStringLength(part);
      if (encoded > budget) {
        exhausted = true;
        return false;
      }
      parts.Append(InstructionPart(part));
      budget -= encoded;
      return true;
    });
  }
  if (parts.items().empty()) return false;
  if (!event.gen_ai) event.gen_ai.emplace();
  event.gen_ai->system_instructions = std::move(parts);
  SystemContextInfo context;
  context.kind = std::string(kind);
  context.source = std::string(source);
  event.system_context = std::move(context);
  event.content = RetainedContent(Join(kept, "\n"), 0);
  if (event.content) event.content->truncated = exhausted;
  return true;
}

SystemContextInfo SkillListing::SystemContext() const {
  SystemContextInfo info;
  info.kind = "skill_listing";
  info.source = source;
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    info.skills.push_back({e.name, SkillNameHash(e.name)});
  }
  return info;
}

std::optional<ContentInfo> SkillListing::Content(int64_t max_entry) const {
  auto content = RetainedContent(Text(), 0);
  if (!content) return content;
  if (max_entry > 0) {
    for (const auto& e : entries) {
      if (static_cast<int64_t>(e.text.size()) > max_entry) content->truncated = true;
    }
  }
  return content;
}

void SkillListing::Apply(Event& event, int64_t max_entry) const {
  if (entries.empty()) return;
  if (!event.gen_ai) event.gen_ai.emplace();
  json::Value parts = json::Value::Array();
  for (const auto& e : entries) parts.Append(InstructionPart(e.text));
  event.gen_ai->system_instructions = std::move(parts);
  event.system_context = SystemContext();
  event.content = Content(max_entry);
}

std::string SkillListing::Text() const {
  std::vector<std::string_view> texts;
  texts.reserve(entries.size());
  for (const auto& e : entries) texts.push_back(e.text);
  return Join(texts, "\n");
}

SkillListing ParseSkillListing(std::string_view source, std::string_view text,
                               std::span<const std::string> known_names) {
  std::set<std::string, std::less<>> known;
  for (const auto& name : known_names) {
    if (!name.empty()) known.insert(name);
  }
  const bool by_known = !known.empty();
  SkillListing listing;
  listing.source = std::string(source);
  std::string name;
  std::vector<std::string_view> lines;
  auto close = [&]() {
    std::string joined = Join(lines, "\n");
    std::string_view trimmed = detail::TrimSpace(joined);
    if (!trimmed.empty()) listing.entries.push_back({name, std::string(trimmed)});
    lines.clear();
  };
  for (std::string_view line : SplitLines(text)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view header = HeaderName(line, known, by_known);
    if (header.empty()) {
      lines.push_back(line);
      continue;
    }
    close();
    name = std::string(header);
    if (by_known) known.erase(name);
    lines.push_back(line);
  }
  close();
  return listing;
}

std::string SkillNameHash(std::string_view name) {
  if (name.empty()) return {};
  return "sha256:" + crypto::Sha256Hex(name);
}

}  // namespace wispen::morvellanobserve
