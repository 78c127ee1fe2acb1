// The prompts' reader of standard input. <iostream> gives every object that
// includes it a static initialiser building the eight standard streams (and
// the locale under them) at every start of the program; `wispen` prints
// through Writer and reads only a prompt's answer, so it builds its one
// input stream when a command first asks.
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <istream>

#include "lib/cli/cli.h"

namespace wispen::cli {

std::istream& StandardInput() {
  // As std::cin reads: through stdio's stdin, a character at a time, so
  // what a prompt's answer leaves stays for stdio's other readers.
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stdin);
  static std::istream in(&buffer);
  return in;
}

}  // namespace wispen::cli
