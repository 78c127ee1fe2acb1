// The command handlers of the hook handler.
#pragma once

#include <optional>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::hookhandler {

// Runs the handler of a command word; nullopt for a word without one (the
// entry answers it neutrally).
std::optional<Status> RunHandler(std::string_view command);

}  // namespace wispen::hookhandler
