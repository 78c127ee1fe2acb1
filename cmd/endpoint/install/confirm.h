// The yes/no confirmation reader of the commands that ask before acting.
#pragma once

#include <istream>

namespace wispen::cmd {

// Reads one line; true only when it is "y" or "yes" (trimmed, any letter
// case). Anything else, an empty line or a read error without text, is no.
bool confirmNo(std::istream& in);

}  // namespace wispen::cmd
