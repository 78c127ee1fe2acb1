#include "pkg/morvellanobserve/learning/skill_file.h"

#include <unicode/uchar.h>

#include <array>
#include <string_view>

#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "pkg/morvellanobserve/text/utf8_text_detail.h"

namespace wispen::morvellanobserve {
namespace {

constexpr size_t kSlugBytes = 48;
constexpr size_t kDescriptionRunes = 1024;

// Calls fn(rune, valid, bytes) for each character; an invalid byte is one
// character of its own.
template <class Fn>
void ForEachRune(std::string_view text, Fn&& fn) {
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = detail::DecodeUTF8(text.substr(i), r);
    bool valid = n != 0;
    if (!valid) n = 1;
    fn(r, valid, text.substr(i, n));
    i += n;
  }
}

bool IsLetter(uint32_t r) { return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0; }

bool IsLetterOrDigit(uint32_t r) {
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

// Simple (one-to-one) lower-casing of every character; invalid bytes stay.
std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachRune(text, [&](uint32_t r, bool valid, std::string_view bytes) {
    if (!valid) {
      out.append(bytes);
    } else {
      unicode::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
  });
  return out;
}

std::string_view Trim(std::string_view text) { return detail::TrimSpace(text); }

// YAML double-quoted scalar; only backslashes and double quotes are escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string TrailingPeriod(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.ends_with('.')) return std::string(text);
  return std::string(text) + ".";
}

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first sentence: up to the first line feed, or up to the first period
// that closes a word and is followed by white space or the end. Periods in
// "18.4" or "Wait..." do not end it.
std::string FirstSentence(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return "Wispen approved project memory.";
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') return std::string(Trim(text.substr(0, i)));
    if (c == '.' && text[i - 1] != '.' && !IsBlankByte(text[i - 1]) &&
        (i + 1 == text.size() || IsBlankByte(text[i + 1]))) {
      return std::string(Trim(text.substr(0, i)));
    }
  }
  return std::string(text);
}

// "When editing" reads on after "Use this skill": the leading condition word
// is lower-cased when only its first letter is upper case.
std::string Clause(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "when", "whenever", "before", "after", "if", "while", "during", "once", "unless"};
  text = Trim(text);
  size_t word_end = 0;
  size_t first_end = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = detail::DecodeUTF8(text.substr(i), r);
    if (n == 0 || !IsLetter(r)) break;
    i += n;
    word_end = i;
    if (first_end == 0) first_end = i;
  }
  std::string_view word = text.substr(0, word_end);
  std::string lower = ToLower(word);
  bool listed = false;
  for (auto w : kWords) listed = listed || lower == w;
  if (!listed) return std::string(text);
  std::string_view rest = word.substr(first_end);
  if (ToLower(rest) != rest) return std::string(text);
  return lower + std::string(text.substr(word_end));
}

std::string Description(const LearningMemoryV1& memory) {
  std::string out = TrailingPeriod(FirstSentence(memory.title));
  std::string applicability = detail::CollapseSpace(memory.applicability);
  if (!applicability.empty()) out += " Use " + TrailingPeriod(Clause(applicability));
  if (detail::CountRunes(out) > kDescriptionRunes) {
    size_t end = 0, count = 0;
    ForEachRune(out, [&](uint32_t, bool, std::string_view bytes) {
      if (count++ < kDescriptionRunes - 1) end += bytes.size();
    });
    out = std::string(Trim(std::string_view(out).substr(0, end))) + "\xE2\x80\xA6";  // "…"
  }
  return out;
}

}  // namespace

std::string LearningSkillSlug(const LearningMemoryV1& memory) {
  std::string_view source = Trim(memory.title);
  if (source.empty()) source = memory.id;
  std::string lower = ToLower(source);
  std::string slug;
  bool hyphen = false;
  std::string_view rest = lower;
  while (!rest.empty() && slug.size() < kSlugBytes) {
    uint32_t r = 0;
    size_t n = detail::DecodeUTF8(rest, r);
    if (n != 0 && IsLetterOrDigit(r)) {
      slug.append(rest.substr(0, n));
      hyphen = false;
    } else if (!hyphen) {
      slug.push_back('-');
      hyphen = true;
    }
    rest.remove_prefix(n == 0 ? 1 : n);
  }
  size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return "wispen-memory";
  slug = slug.substr(start, slug.find_last_not_of('-') - start + 1);
  if (slug.starts_with("wispen-")) return slug;
  return "wispen-" + slug;
}

std::string RenderLearningSkill(const LearningCandidateV1& candidate,
                                const LearningMemoryV1& memory) {
  std::string out = "---\n";
  out += "name: " + LearningSkillSlug(memory) + "\n";
  out += "description: " + Quote(Description(memory)) + "\n";
  out += "metadata:\n";
  out += "  wispen_memory_id: " + Quote(memory.id) + "\n";
  out += "  wispen_candidate_id: " + Quote(candidate.id) + "\n";
  if (!memory.kind.empty()) out += "  wispen_memory_kind: " + Quote(memory.kind) + "\n";
  if (!memory.tags.empty()) {
    std::string tags;
    for (size_t i = 0; i < memory.tags.size(); ++i) {
      if (i > 0) tags += ", ";
      tags += memory.tags[i];
    }
    out += "  wispen_tags: " + Quote(tags) + "\n";
  }
  out += "---\n\n";
  out += "# " + memory.title + "\n\n";
  if (!memory.applicability.empty()) {
    out += "Use this skill " + TrailingPeriod(Clause(memory.applicability)) + "\n\n";
  }
  out += "## Guidance\n\n";
  out += std::string(Trim(memory.body)) + "\n\n";
  if (!memory.evidence.empty()) {
    out += "## Wispen Evidence\n\n";
    for (const auto& e : memory.evidence) {
      out += "- Trace `" + e.trace_id + "`";
      if (!e.summary.empty()) out += ": " + e.summary;
      out += "\n";
    }
  }
  return out;
}

}  // namespace wispen::morvellanobserve
