// devkit subcommands over the event model: encoding, validation, ids,
// harness names and duplicate detection.
#include "pkg/morvellanobserve/event/event.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace mo = morvellanobserve;

namespace {

Result<mo::Event> ReadEvent(std::istream& in) {
  auto event = mo::UnmarshalEvent(ReadAll(in));
  if (!event) return errors::Wrap(event.error(), "decode event");
  return event;
}

// A log the check may read: missing (nothing to repeat) or a regular file
// reached without a final link; a FIFO, device or link is refused, as the
// writer refuses it.
Status CheckLogFile(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return errors::Errorf("runtime log {} is not a regular file", path);
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("runtime log {} is not a regular file", path);
  return {};
}

}  // namespace

// event encode | event validate | event id
Status RunEvent(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() != 1) return errors::New("usage: event encode|validate|id < event.json");
  const std::string& verb = args[0];
  if (verb != "encode" && verb != "validate" && verb != "id") {
    return errors::Errorf("unknown verb {:?}; want encode, validate or id", verb);
  }
  auto event = ReadEvent(in);
  if (!event) return event.error();
  if (verb == "encode") {
    out << mo::MarshalEvent(*event) << "\n";
    return {};
  }
  if (verb == "validate") return mo::Validate(*event);
  // An event that already carries an id keeps it; otherwise the writer
  // derives one from the line in the record's own form.
  std::string id = std::string(sys::TrimSpace(event->event.id));
  if (id.empty()) id = mo::EventIDForLine(mo::MarshalEvent(*event));
  out << id << "\n";
  return {};
}

// harness NAME...
Status RunHarness(std::span<const std::string> args, std::istream&, std::ostream& out) {
  for (const std::string& name : args) out << mo::NormalizeHarnessName(name) << "\n";
  return {};
}

// dedupe --log PATH < line
Status RunDedupe(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  std::string log;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--log" && i + 1 < args.size()) {
      log = args[++i];
    } else if (args[i].starts_with("--log=")) {
      log = args[i].substr(6);
    } else {
      return errors::Errorf("unexpected argument {:?}; usage: dedupe --log PATH < line", args[i]);
    }
  }
  if (log.empty()) return errors::New("usage: dedupe --log PATH < line");
  std::string line = ReadAll(in);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto decoded = json::Parse(line);
  if (!decoded) return errors::Wrap(decoded.error(), "decode event line");
  if (!decoded->is_object()) {
    return errors::Errorf("decode event line: a JSON {} is not an event object",
                          json::KindName(decoded->kind()));
  }
  Status readable = CheckLogFile(log);
  if (!readable) return readable;
  bool dup = mo::IsDuplicateEndpointEvent(log, line, mo::kDefaultDedupeWindowNanos);
  out << (dup ? "duplicate" : "new") << "\n";
  return {};
}

}  // namespace wispen::devkit
