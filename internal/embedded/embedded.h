// Files carried inside the wispen executable and written out on install.
// Nothing here is computed at start-up; the bytes live in read-only data.
#pragma once

#include <string_view>

namespace wispen::embedded {

// The bytes of the wispen-hooks hook handler executable built with this
// wispen, exactly as the linker produced it.
std::string_view HookHandlerBytes();

}  // namespace wispen::embedded
