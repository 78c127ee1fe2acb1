// devkit subcommand `jsonc`: one JSON request on standard input, one edit of
// the JSON-with-comments editor, one JSON line out.
#include "internal/jsonc/jsonc.h"

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunJsonc(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty()) return errors::New("usage: jsonc < request");
  const std::string request = ReadAll(in);
  if (!in && !in.eof()) return errors::New("read standard input");
  auto answer = jsonc::ApplyRequest(request);
  if (!answer) return answer.error();
  out << *answer << "\n";
  return {};
}

}  // namespace wispen::devkit
