// Declares a record's JSON mapping as instantiated once, in one .cc, so that
// the files that encode or decode it call that copy instead of building the
// record's field mapping again.
//
// After the record's `JsonFields`, its header says (at global scope)
//   WISPEN_JSON_EXTERN(wispen::ns::Record)
// and one .cc of its folder says WISPEN_JSON_INSTANTIATE(wispen::ns::Record).
// That .cc must see the `JsonFields` of every record the record nests.
// Worth it for a large record that many files encode or decode; a record
// that one or two files use keeps the plain mapping.
#pragma once

#include "lib/json/mapping.h"

#define WISPEN_JSON_EXTERN(T)                                \
  namespace wispen::json {                                   \
  extern template void EncodeTo<T>(Writer&, const T&);       \
  namespace detail {                                         \
  extern template Status Decode<false, T>(const Value&, T&); \
  extern template Status Decode<true, T>(Value&, T&);        \
  }                                                          \
  }

#define WISPEN_JSON_INSTANTIATE(T)                    \
  namespace wispen::json {                            \
  template void EncodeTo<T>(Writer&, const T&);       \
  namespace detail {                                  \
  template Status Decode<false, T>(const Value&, T&); \
  template Status Decode<true, T>(Value&, T&);        \
  }                                                   \
  }
