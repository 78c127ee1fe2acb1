// devkit subcommands over trace records, share identifiers, path scrubbing
// and metadata digests.
#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/share/share.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/metadata.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/share/share_bundle.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace mo = morvellanobserve;

namespace {

// Flag values of the form "--name VALUE"; the rest are positional.
struct TraceFlags {
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;
};

Result<TraceFlags> ParseTraceFlags(std::span<const std::string> args,
                                   std::initializer_list<std::string_view> known) {
  TraceFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool is_flag = false;
    for (std::string_view k : known) {
      if (a == k) is_flag = true;
    }
    if (!is_flag) {
      f.positional.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) return errors::Errorf("flag {} needs a value", a);
    f.named[a] = args[++i];
  }
  return f;
}

}  // namespace

// trace bundle [--generated-at T] [--version V] < event lines
Status RunTrace(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty() || args[0] != "bundle") {
    return errors::New("usage: trace bundle [--generated-at T] [--version V] < events.jsonl");
  }
  auto flags = ParseTraceFlags(args.subspan(1), {"--generated-at", "--version"});
  if (!flags) return flags.error();
  if (!flags->positional.empty())
    return errors::Errorf("unexpected argument {:?}", flags->positional[0]);
  std::istringstream lines(ReadAll(in));
  std::optional<mo::TraceBuilder> builder;
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    if (sys::TrimSpace(line).empty()) continue;
    auto event = mo::UnmarshalEvent(line);
    if (!event) return errors::Wrap(event.error(), "line {}", n);
    mo::NormalizeTraceEvent(*event);
    if (!builder) builder = mo::NewTraceBuilder(mo::TraceProjectionID(*event), *event);
    builder->Add(*event, mo::TraceEventFromEvent("", 0, *event));
  }
  if (!builder) {
    mo::Event empty;
    builder = mo::NewTraceBuilder(mo::TraceProjectionID(empty), empty);
  }
  std::string generated = flags->named.contains("--generated-at") ? flags->named["--generated-at"]
                                                                  : mo::FormatTimestamp(sys::Now());
  auto bundle = builder->Bundle("cli", generated, flags->named["--version"]);
  out << json::Marshal(bundle, {.indent = true}) << "\n";
  return {};
}

// share external-id HARNESS SESSION | share scrub --dir D --home H < text
Status RunShare(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty() && args[0] == "external-id") {
    if (args.size() != 3) return errors::New("usage: share external-id HARNESS SESSION");
    out << mo::ShareExternalID(args[1], args[2]) << "\n";
    return {};
  }
  if (!args.empty() && args[0] == "leaves") {
    if (args.size() != 1) return errors::New("usage: share leaves < value.json");
    auto tree = json::Parse(ReadAll(in));
    if (!tree) return tree.error();
    for (const auto& leaf : share::shareScanLeaves(*tree)) out << leaf;
    return {};
  }
  if (!args.empty() && args[0] == "scrub") {
    auto flags = ParseTraceFlags(args.subspan(1), {"--dir", "--home"});
    if (!flags) return flags.error();
    if (!flags->positional.empty())
      return errors::Errorf("unexpected argument {:?}", flags->positional[0]);
    mo::detail::PathScrubber scrubber(flags->named["--dir"], flags->named["--home"]);
    out << scrubber.Text(ReadAll(in));
    return {};
  }
  return errors::New(
      "usage: share external-id HARNESS SESSION | share scrub --dir D --home H | share leaves");
}

// metadata (event-id|digest|size) --mode M --key K VALUE
Status RunMetadata(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: metadata (event-id|digest|size) --mode M --key K VALUE";
  if (args.empty()) return errors::Errorf("{}", kUsage);
  const std::string& verb = args[0];
  auto flags = ParseTraceFlags(args.subspan(1), {"--mode", "--key"});
  if (!flags) return flags.error();
  if (flags->positional.size() != 1) return errors::Errorf("{}", kUsage);
  auto digest = mo::NewMetadataDigest(flags->named["--mode"], flags->named["--key"]);
  if (!digest) return digest.error();
  const std::string& value = flags->positional[0];
  if (verb == "event-id") {
    out << mo::EventID(&*digest, value) << "\n";
  } else if (verb == "digest") {
    out << mo::Hash(&*digest, value) << "\n";
  } else if (verb == "size") {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) {
      return errors::Errorf("size {:?} is not a whole number", value);
    }
    out << mo::Size(&*digest, n) << "\n";
  } else {
    return errors::Errorf("{}", kUsage);
  }
  return {};
}

}  // namespace wispen::devkit
