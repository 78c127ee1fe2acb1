// The ICU functions the tree calls, forwarded to libicuuc loaded on first
// use. ICU's headers rename each function with the library's version
// (u_charType is u_charType_72), so these definitions carry the same names
// as the library's own, and the symbols are looked up by those names.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utext.h>
#include <unicode/uvernum.h>

#include <cstdio>
#include <cstdlib>

#include "lib/lazylib/lazylib.h"

#define WISPEN_ICU_TEXT(x) #x
#define WISPEN_ICU_NAME(x) WISPEN_ICU_TEXT(x)
#define WISPEN_ICU_SONAME "libicuuc.so." WISPEN_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)

namespace wispen::lazylib {

namespace {

struct IcuApi {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_foldCase) fold_case = nullptr;
  decltype(&u_tolower) to_lower = nullptr;
  decltype(&u_getIntPropertyValue) get_int_property_value = nullptr;
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&u_getPropertyValueEnum) get_property_value_enum = nullptr;
  decltype(&u_getPropertyValueName) get_property_value_name = nullptr;
  decltype(&u_isUWhiteSpace) is_u_white_space = nullptr;
  decltype(&uset_openEmpty) uset_open_empty = nullptr;
  decltype(&uset_close) uset_close_ = nullptr;
  decltype(&uset_applyIntPropertyValue) uset_apply_int_property_value = nullptr;
  decltype(&uset_getRangeCount) uset_get_range_count = nullptr;
  decltype(&uset_getItem) uset_get_item = nullptr;
  decltype(&ubrk_open) ubrk_open_ = nullptr;
  decltype(&ubrk_close) ubrk_close_ = nullptr;
  decltype(&ubrk_setUText) ubrk_set_utext = nullptr;
  decltype(&ubrk_first) ubrk_first_ = nullptr;
  decltype(&ubrk_next) ubrk_next_ = nullptr;
  decltype(&utext_openUTF8) utext_open_utf8 = nullptr;
  decltype(&utext_close) utext_close_ = nullptr;
  bool ok = false;
  std::string error;
};

IcuApi LoadIcuApi() {
  IcuApi a;
  static Library lib(WISPEN_ICU_SONAME);
  lib.Bind(WISPEN_ICU_NAME(u_charType), a.char_type);
  lib.Bind(WISPEN_ICU_NAME(u_foldCase), a.fold_case);
  lib.Bind(WISPEN_ICU_NAME(u_tolower), a.to_lower);
  lib.Bind(WISPEN_ICU_NAME(u_getIntPropertyValue), a.get_int_property_value);
  lib.Bind(WISPEN_ICU_NAME(u_hasBinaryProperty), a.has_binary_property);
  lib.Bind(WISPEN_ICU_NAME(u_getPropertyValueEnum), a.get_property_value_enum);
  lib.Bind(WISPEN_ICU_NAME(u_getPropertyValueName), a.get_property_value_name);
  lib.Bind(WISPEN_ICU_NAME(u_isUWhiteSpace), a.is_u_white_space);
  lib.Bind(WISPEN_ICU_NAME(uset_openEmpty), a.uset_open_empty);
  lib.Bind(WISPEN_ICU_NAME(uset_close), a.uset_close_);
  lib.Bind(WISPEN_ICU_NAME(uset_applyIntPropertyValue), a.uset_apply_int_property_value);
  lib.Bind(WISPEN_ICU_NAME(uset_getRangeCount), a.uset_get_range_count);
  lib.Bind(WISPEN_ICU_NAME(uset_getItem), a.uset_get_item);
  lib.Bind(WISPEN_ICU_NAME(ubrk_open), a.ubrk_open_);
  lib.Bind(WISPEN_ICU_NAME(ubrk_close), a.ubrk_close_);
  lib.Bind(WISPEN_ICU_NAME(ubrk_setUText), a.ubrk_set_utext);
  lib.Bind(WISPEN_ICU_NAME(ubrk_first), a.ubrk_first_);
  lib.Bind(WISPEN_ICU_NAME(ubrk_next), a.ubrk_next_);
  lib.Bind(WISPEN_ICU_NAME(utext_openUTF8), a.utext_open_utf8);
  lib.Bind(WISPEN_ICU_NAME(utext_close), a.utext_close_);
  a.ok = lib.ok();
  a.error = lib.error();
  return a;
}

const IcuApi& IcuLoaded() {
  static const IcuApi api = LoadIcuApi();
  return api;
}

// The library every caller needs; without it no answer would be right.
const IcuApi& Icu() {
  const IcuApi& api = IcuLoaded();
  if (!api.ok) {
    std::fprintf(stderr, "wispen: cannot load ICU: %s\n", api.error.c_str());
    std::abort();
  }
  return api;
}

}  // namespace

bool LoadIcu() { return IcuLoaded().ok; }

}  // namespace wispen::lazylib

namespace lz = wispen::lazylib;

int8_t u_charType(UChar32 c) { return lz::Icu().char_type(c); }
UChar32 u_foldCase(UChar32 c, uint32_t options) { return lz::Icu().fold_case(c, options); }
UChar32 u_tolower(UChar32 c) { return lz::Icu().to_lower(c); }
int32_t u_getIntPropertyValue(UChar32 c, UProperty which) {
  return lz::Icu().get_int_property_value(c, which);
}
UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
  return lz::Icu().has_binary_property(c, which);
}
int32_t u_getPropertyValueEnum(UProperty property, const char* alias) {
  return lz::Icu().get_property_value_enum(property, alias);
}
const char* u_getPropertyValueName(UProperty property, int32_t value,
                                   UPropertyNameChoice name_choice) {
  return lz::Icu().get_property_value_name(property, value, name_choice);
}
UBool u_isUWhiteSpace(UChar32 c) { return lz::Icu().is_u_white_space(c); }
USet* uset_openEmpty() { return lz::Icu().uset_open_empty(); }
void uset_close(USet* set) { lz::Icu().uset_close_(set); }
void uset_applyIntPropertyValue(USet* set, UProperty prop, int32_t value, UErrorCode* ec) {
  lz::Icu().uset_apply_int_property_value(set, prop, value, ec);
}
int32_t uset_getRangeCount(const USet* set) { return lz::Icu().uset_get_range_count(set); }
int32_t uset_getItem(const USet* set, int32_t item_index, UChar32* start, UChar32* end,
                     UChar* str, int32_t str_capacity, UErrorCode* ec) {
  return lz::Icu().uset_get_item(set, item_index, start, end, str, str_capacity, ec);
}
UBreakIterator* ubrk_open(UBreakIteratorType type, const char* locale, const UChar* text,
                          int32_t text_length, UErrorCode* status) {
  return lz::Icu().ubrk_open_(type, locale, text, text_length, status);
}
void ubrk_close(UBreakIterator* bi) { lz::Icu().ubrk_close_(bi); }
void ubrk_setUText(UBreakIterator* bi, UText* text, UErrorCode* status) {
  lz::Icu().ubrk_set_utext(bi, text, status);
}
int32_t ubrk_first(UBreakIterator* bi) { return lz::Icu().ubrk_first_(bi); }
int32_t ubrk_next(UBreakIterator* bi) { return lz::Icu().ubrk_next_(bi); }
UText* utext_openUTF8(UText* ut, const char* s, int64_t length, UErrorCode* status) {
  return lz::Icu().utext_open_utf8(ut, s, length, status);
}
UText* utext_close(UText* ut) { return lz::Icu().utext_close_(ut); }
