// The formatting library's compiled part, built into the hook handler: the
// handler calls only a handful of its functions, and listing the shared
// library would make every hook start load it and the C++ runtime it needs.
// The header defines those functions when it is included without
// FMT_HEADER_ONLY; objects of the executable take precedence over the shared
// library, which --as-needed then leaves out.
//
// Built for the hook handler with WISPEN_FMT_WITHOUT_LOCALE: no format the
// program writes asks for the locale (no 'L' specifier, no locale argument,
// and no global locale is ever set, so the classic one would answer: no
// digit grouping, a '.' before the fraction). The library's static
// separator answers the same, and leaves std::locale and its facets out of
// the program; their tables are a third of the pointers every hook start
// relocates.
#ifdef WISPEN_FMT_WITHOUT_LOCALE
#define FMT_STATIC_THOUSANDS_SEPARATOR 0
#endif
#include <fmt/format-inl.h>

// The templates the library instantiates in its compiled part (format.h
// declares them extern) and the handler or the CLI (which builds this file in
// too) uses.
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
#ifndef WISPEN_FMT_WITHOUT_LOCALE
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
#endif
}  // namespace detail
FMT_END_NAMESPACE
