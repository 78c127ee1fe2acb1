#include "internal/embedded/embedded.h"

extern "C" {
extern const char wispen_hooks_blob_start[];
extern const char wispen_hooks_blob_end[];
}

namespace wispen::embedded {

std::string_view HookHandlerBytes() {
  return std::string_view(wispen_hooks_blob_start,
                          static_cast<size_t>(wispen_hooks_blob_end - wispen_hooks_blob_start));
}

}  // namespace wispen::embedded
