// devkit subcommand `tomledit`: one JSON request on standard input, one TOML
// line operation, one JSON line out.
#include "internal/tomledit/tomledit.h"

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunTomledit(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty()) return errors::New("usage: tomledit < request");
  const std::string request = ReadAll(in);
  if (!in && !in.eof()) return errors::New("read standard input");
  auto answer = tomledit::ApplyRequest(request);
  if (!answer) return answer.error();
  out << *answer << "\n";
  return {};
}

}  // namespace wispen::devkit
