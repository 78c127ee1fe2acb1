// How the command-line program ends once its command is done.
#pragma once

namespace wispen::cmd {

// Ends the process with `code`: buffered output is flushed, and the
// destructors of the program's static objects are not run. They only free
// what the end of the process frees, and running them touched pages of code
// all over the program at every exit.
[[noreturn]] void endProcess(int code);

}  // namespace wispen::cmd
