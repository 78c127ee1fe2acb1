// devkit subcommands over the credential scrubber and the sanitisers:
//   redact          standard input scrubbed, no newline added
//   sanitize map    a JSON object sanitised as event attributes are
//   sanitize list   a JSON array sanitised as argument lists are
//   truncate N      standard input cut to the cap N
#include "pkg/morvellanobserve/sanitize/sanitize.h"

#include <charconv>
#include <istream>
#include <ostream>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunRedact(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty()) return Error("usage: redact < text");
  out << morvellanobserve::redactString(ReadAll(in), true);
  return {};
}

Status RunSanitize(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() != 1 || (args[0] != "map" && args[0] != "list")) {
    return Error("usage: sanitize map|list < json");
  }
  auto v = json::Parse(ReadAll(in));
  if (!v) return errors::Wrap(v.error(), "read the JSON value");
  json::Value result;
  if (args[0] == "map") {
    if (!v->is_object()) return Error("sanitize map: the input is not a JSON object");
    result = morvellanobserve::SanitizeMap(*v, true, 0);
  } else {
    if (!v->is_array()) return Error("sanitize list: the input is not a JSON array");
    result = morvellanobserve::SanitizeSlice(*v, true, 0);
  }
  out << json::Encode(result) << "\n";
  return {};
}

Status RunTruncate(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  int n = 0;
  if (args.size() != 1) return Error("usage: truncate N < text");
  const std::string& a = args[0];
  auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
  if (ec != std::errc() || p != a.data() + a.size()) {
    return errors::Errorf("truncate: {} is not a whole number", a);
  }
  out << morvellanobserve::TruncateString(ReadAll(in), n);
  return {};
}

}  // namespace wispen::devkit
