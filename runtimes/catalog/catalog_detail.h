// What the catalogue's tests look at inside catalog.cc.
#pragma once

#include <cstddef>

#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::catalog::detail {

// The descriptors with their texts emptied, from which Describe puts each
// one together (kRuntimeCount of them), and the one character array that
// holds all their texts.
const Descriptor* DescriptorSkeleton();
const char* DescriptorTexts();
size_t DescriptorTextsSize();

}  // namespace wispen::runtimes::catalog::detail
