// How a role's table is assembled from runtimes/runtimes.def: one entry per
// line of the list, in list order, indexable by catalog::Runtime. A role
// header (beside the mechanism that walks the table) declares the row type,
// a constexpr predicate over the descriptor saying which runtimes have a row,
// and `<role>_rows::<enumerator>` for every line; each runtime's role folder
// defines its row. Included by the table sources of this folder only.
#pragma once

#include <array>
#include <cstddef>

#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::tables {

// The row's address for a runtime that has the role, else null. `row` is a
// generic lambda naming the row; it is instantiated only when `kHas`, so a
// runtime without the role needs no definition, and one with the role and
// no row fails to link in every build.
template <class Row, bool kHas, class F>
consteval const Row* RowIf(F row) {
  if constexpr (kHas) {
    return row(0);
  } else {
    return nullptr;
  }
}

// The descriptor of enumerator E, at compile time.
consteval const catalog::Descriptor& DescriptorOf(catalog::Runtime r) {
  return catalog::kDescriptors[static_cast<size_t>(r)];
}

template <class Row>
using Table = std::array<const Row*, catalog::kRuntimeCount>;

}  // namespace wispen::runtimes::tables

// The entry of runtime E in a table of `Row`s: `&rows::E` when `has` (a
// constexpr predicate over the descriptor) holds for E, else null. Use it
// as the WISPEN_RUNTIME of an include of runtimes/runtimes.def.
#define WISPEN_TABLE_ENTRY(Row, has, rows, E)                                            \
  ::wispen::runtimes::tables::RowIf<Row, has(::wispen::runtimes::tables::DescriptorOf(   \
                                             ::wispen::runtimes::catalog::Runtime::E))>( \
      [](auto) { return &rows::E; }),
