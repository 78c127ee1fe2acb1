#include "lib/unicode/unicode.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>

namespace wispen::unicode {
namespace {

// Every cased character lies below this bound (the highest is in the
// supplementary letter blocks around U+1E900).
constexpr char32_t kFoldScanLimit = 0x20000;

struct FoldEntry {
  char32_t rune;
  char32_t next;  // next member of the orbit, cyclic
  char32_t min;   // smallest member of the orbit
};

struct FoldTable {
  std::vector<FoldEntry> entries;  // sorted by rune; only runes with real orbits
};

const FoldTable& Folds() {
  static FoldTable* table = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* t = new FoldTable;
    // Group every character by its simple case fold; each group is an orbit.
    std::vector<std::pair<char32_t, char32_t>> by_fold;  // (fold, rune)
    for (char32_t c = 0; c < kFoldScanLimit; ++c) {
      auto f = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      if (f != c) {
        by_fold.emplace_back(f, c);
        by_fold.emplace_back(f, f);
      }
    }
    std::sort(by_fold.begin(), by_fold.end());
    by_fold.erase(std::unique(by_fold.begin(), by_fold.end()), by_fold.end());
    for (size_t i = 0; i < by_fold.size();) {
      size_t j = i;
      while (j < by_fold.size() && by_fold[j].first == by_fold[i].first) ++j;
      if (j - i > 1) {
        char32_t min = by_fold[i].second;
        for (size_t k = i; k < j; ++k) {
          char32_t next = k + 1 < j ? by_fold[k + 1].second : min;
          t->entries.push_back({by_fold[k].second, next, min});
        }
      }
      i = j;
    }
    std::sort(t->entries.begin(), t->entries.end(),
              [](const FoldEntry& a, const FoldEntry& b) { return a.rune < b.rune; });
    table = t;
  });
  return *table;
}

const FoldEntry* FindFold(char32_t r) {
  const auto& e = Folds().entries;
  auto it = std::lower_bound(e.begin(), e.end(), r,
                             [](const FoldEntry& a, char32_t v) { return a.rune < v; });
  if (it == e.end() || it->rune != r) return nullptr;
  return &*it;
}

}  // namespace

Decoded DecodeLastRune(std::string_view s, size_t pos) {
  if (pos == 0 || pos > s.size()) return {kReplacement, 0};
  size_t start = pos - 1;
  // Walk back over at most three continuation bytes to a lead byte.
  size_t lim = pos >= 4 ? pos - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Decoded d = DecodeRune(s, start);
  if (start + static_cast<size_t>(d.width) != pos) return {kReplacement, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) {
    // The ASCII letters k and s have a third member outside ASCII.
    if (r == 'K') return 'k';
    if (r == 'k') return 0x212A;
    if (r == 'S') return 's';
    if (r == 's') return 0x17F;
    if (r >= 'A' && r <= 'Z') return r + 32;
    if (r >= 'a' && r <= 'z') return r - 32;
    return r;
  }
  const FoldEntry* e = FindFold(r);
  return e ? e->next : r;
}

std::vector<char32_t> FoldOrbit(char32_t r) {
  std::vector<char32_t> out{r};
  for (char32_t f = SimpleFold(r); f != r; f = SimpleFold(f)) out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

void AddFoldedRange(char32_t lo, char32_t hi, Ranges* out) {
  out->emplace_back(lo, hi);
  const auto& e = Folds().entries;
  auto it = std::lower_bound(e.begin(), e.end(), lo,
                             [](const FoldEntry& a, char32_t v) { return a.rune < v; });
  for (; it != e.end() && it->rune <= hi; ++it) {
    // Each orbit member outside [lo, hi] is added; walking the cycle once.
    for (char32_t f = it->next; f != it->rune; f = SimpleFold(f)) {
      if (f < lo || f > hi) out->emplace_back(f, f);
    }
  }
}

char32_t CanonRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const FoldEntry* e = FindFold(r);
  return e ? e->min : r;
}

std::string CanonString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    AppendRune(out, CanonRune(d.rune));
    i += static_cast<size_t>(d.width);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsControl(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_CONTROL_CHAR; }

bool IsFormat(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR; }

bool IsOtherSymbol(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_OTHER_SYMBOL; }

bool IsOtherDefaultIgnorable(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x034F, 0x034F},   {0x115F, 0x1160},   {0x17B4, 0x17B5},  {0x2065, 0x2065},
      {0x3164, 0x3164},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},  {0xE0000, 0xE0000},
      {0xE0002, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF}};
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

bool IsVariationSelector(char32_t r) {
  return (r >= 0x180B && r <= 0x180D) || r == 0x180F || (r >= 0xFE00 && r <= 0xFE0F) ||
         (r >= 0xE0100 && r <= 0xE01EF);
}

bool IsMark(char32_t r) {
  if (r < 0x80) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_M_MASK) != 0;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    AppendRune(out, ToLower(d.rune));
    i += static_cast<size_t>(d.width);
  }
  return out;
}

namespace {

// The name held in the row rather than pointed to: a pointer in constant
// data is a relocation for every program's start.
struct CategoryName {
  char name[3];
  uint32_t mask;
};

const CategoryName kCategories[] = {
    {"C", U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK},
    {"Cc", U_GC_CC_MASK},
    {"Cf", U_GC_CF_MASK},
    {"Co", U_GC_CO_MASK},
    {"Cs", U_GC_CS_MASK},
    {"L", U_GC_L_MASK},
    {"Ll", U_GC_LL_MASK},
    {"Lm", U_GC_LM_MASK},
    {"Lo", U_GC_LO_MASK},
    {"Lt", U_GC_LT_MASK},
    {"Lu", U_GC_LU_MASK},
    {"M", U_GC_M_MASK},
    {"Mc", U_GC_MC_MASK},
    {"Me", U_GC_ME_MASK},
    {"Mn", U_GC_MN_MASK},
    {"N", U_GC_N_MASK},
    {"Nd", U_GC_ND_MASK},
    {"Nl", U_GC_NL_MASK},
    {"No", U_GC_NO_MASK},
    {"P", U_GC_P_MASK},
    {"Pc", U_GC_PC_MASK},
    {"Pd", U_GC_PD_MASK},
    {"Pe", U_GC_PE_MASK},
    {"Pf", U_GC_PF_MASK},
    {"Pi", U_GC_PI_MASK},
    {"Po", U_GC_PO_MASK},
    {"Ps", U_GC_PS_MASK},
    {"S", U_GC_S_MASK},
    {"Sc", U_GC_SC_MASK},
    {"Sk", U_GC_SK_MASK},
    {"Sm", U_GC_SM_MASK},
    {"So", U_GC_SO_MASK},
    {"Z", U_GC_Z_MASK},
    {"Zl", U_GC_ZL_MASK},
    {"Zp", U_GC_ZP_MASK},
    {"Zs", U_GC_ZS_MASK},
};

void SetToRanges(USet* set, Ranges* out) {
  out->clear();
  int32_t n = uset_getRangeCount(set);
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo = 0, hi = 0;
    UErrorCode err = U_ZERO_ERROR;
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &err);
    if (U_FAILURE(err)) continue;
    out->emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
  }
}

}  // namespace

bool PropertyRanges(std::string_view name, Ranges* out) {
  if (name == "Any") {
    *out = {{0, kMaxRune}};
    return true;
  }
  USet* set = nullptr;
  for (const auto& c : kCategories) {
    if (name == c.name) {
      set = uset_openEmpty();
      UErrorCode err = U_ZERO_ERROR;
      uset_applyIntPropertyValue(set, UCHAR_GENERAL_CATEGORY_MASK, static_cast<int32_t>(c.mask),
                                 &err);
      if (U_FAILURE(err)) {
        uset_close(set);
        return false;
      }
      break;
    }
  }
  if (set == nullptr) {
    std::string n(name);
    int32_t v = u_getPropertyValueEnum(UCHAR_SCRIPT, n.c_str());
    if (v == UCHAR_INVALID_CODE) return false;
    // Only the exact long name is a script name (no loose or short forms).
    const char* long_name =
        u_getPropertyValueName(UCHAR_SCRIPT, v, U_LONG_PROPERTY_NAME);
    if (long_name == nullptr || n != long_name) return false;
    set = uset_openEmpty();
    UErrorCode err = U_ZERO_ERROR;
    uset_applyIntPropertyValue(set, UCHAR_SCRIPT, v, &err);
    if (U_FAILURE(err)) {
      uset_close(set);
      return false;
    }
  }
  SetToRanges(set, out);
  uset_close(set);
  return true;
}

}  // namespace wispen::unicode
