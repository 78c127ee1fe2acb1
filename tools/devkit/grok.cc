// devkit subcommand of the Grok Build collector: `grok map SESSION_DIR`
// reads one pre-2.0 session folder and prints every mapped event as one JSON
// line (sanitised as the sync sink prints), then one line with the held
// flag, the malformed-line count and the stream mapped.
#include <charconv>
#include <chrono>
#include <ostream>
#include <span>
#include <string>

#include "runtimes/grok/store/legacy_map.h"
#include "runtimes/grok/store/legacy_store.h"
#include "internal/sessionsync/sink.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

constexpr std::string_view kGrokUsage =
    "usage: grok map SESSION_DIR [--now RFC3339] [--settled] [--min-chat-line N] "
    "[--min-updates-line N]";

Result<int64_t> ParseLine(std::string_view flag, const std::string& v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return errors::Errorf("invalid {} \"{}\"", flag, v);
  }
  return n;
}

}  // namespace

Status RunGrok(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.size() < 2 || args[0] != "map") return errors::New(std::string(kGrokUsage));
  groksession::MapOptions o;
  o.Now = sys::Now();
  std::string dir;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--settled") {
      o.Settled = true;
      continue;
    }
    if (!a.starts_with("--")) {
      if (!dir.empty()) return errors::New(std::string(kGrokUsage));
      dir = a;
      continue;
    }
    if (i + 1 >= args.size()) return errors::New(std::string(kGrokUsage));
    const std::string& v = args[++i];
    if (a == "--now") {
      auto t = sys::ParseRFC3339(v);
      if (!t) return errors::Errorf("invalid --now \"{}\"", v);
      o.Now = *t;
    } else if (a == "--min-chat-line" || a == "--min-updates-line") {
      auto n = ParseLine(a, v);
      if (!n) return n.error();
      (a == "--min-chat-line" ? o.MinChatLine : o.MinUpdatesLine) = *n;
    } else {
      return errors::New(std::string(kGrokUsage));
    }
  }
  if (dir.empty()) return errors::New(std::string(kGrokUsage));
  auto ref = groksession::sessionRefAt(dir);
  if (!ref) return ref.error();
  groksession::ReadResult read = groksession::readSession(*ref);
  if (read.error) return *read.error;
  const groksession::MapResult r = groksession::mapSession(read.data, o);
  StreamWriter w(out);
  sessionsync::Sink sink;
  sink.print = true;
  sink.out = &w;
  for (const groksession::MappedEvent& m : r.out) {
    if (auto s = sink.Emit(m.Event); !s) return s.error();
  }
  json::Writer line;
  line.BeginObject();
  line.Key("held");
  line.Bool(r.held);
  line.Key("malformed_lines");
  line.Int(read.malformed);
  line.Key("conversation");
  line.String(r.conversation);
  line.EndObject();
  out << line.Take() << "\n";
  out.flush();
  return {};
}

}  // namespace wispen::devkit
