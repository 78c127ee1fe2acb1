#include "tools/devkit/devkit.h"

#include <iostream>
#include <iterator>
#include <sstream>

namespace wispen::devkit {

Status RunRedactRule(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunConfig(std::span<const std::string>, std::istream&, std::ostream&);   // logcfg.cc
Status RunDeliver(std::span<const std::string>, std::istream&, std::ostream&);  // logcfg.cc
Status RunCel(std::span<const std::string> args, std::istream& in, std::ostream& out);

namespace {

Status RunCat(std::span<const std::string>, std::istream& in, std::ostream& out) {
  out << ReadAll(in);
  return {};
}

}  // namespace

Status RunAcl(std::span<const std::string>, std::istream&, std::ostream&);
Status RunLoggroup(std::span<const std::string>, std::istream&, std::ostream&);
Status RunSyslog(std::span<const std::string>, std::istream&, std::ostream&);
Status RunEvent(std::span<const std::string>, std::istream&, std::ostream&);    // event.cc
Status RunHarness(std::span<const std::string>, std::istream&, std::ostream&);  // event.cc
Status RunDedupe(std::span<const std::string>, std::istream&, std::ostream&);   // event.cc
Status RunShell(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunAppend(std::span<const std::string>, std::istream&, std::ostream&);  // append.cc

namespace {

// One line per subcommand; keep the names stable once an issue names them.
const Subcommand kSubcommands[] = {
    {"append", "append (--user|--system|--log PATH) [--budget BYTES]: write stdin's event", RunAppend},
    {"cat", "copies standard input to standard output (a smoke test)", RunCat},
    {"redact-rule", "N: standard input with only credential rule N applied", RunRedactRule},
    {"config", "config save|load (--user|--system): save stdin's config or print it", RunConfig},
    {"deliver", "deliver --socket PATH --log PATH: send stdin's lines via ingest", RunDeliver},
    {"acl", "sddl SPEC [SID] | problems KIND SDDL | family BASE NAME...", RunAcl},
    {"loggroup", "check-group -- NAME | check-account -- NAME", RunLoggroup},
    {"syslog", "(restrict|share|mode) --log PATH [--gid N]", RunSyslog},
    {"event", "event encode|validate|id: re-encode, validate or derive the id of stdin's event", RunEvent},
    {"harness", "harness NAME...: the canonical harness id of each name, one a line", RunHarness},
    {"dedupe", "dedupe --log PATH: whether stdin's event line repeats the log's tail", RunDedupe},
    {"shell", "shell parse LINE: the analysis of a command line as JSON", RunShell},
    {"cel", "cel check EXPR: checked type of a rule expression; cel eval EXPR: evaluate on an event",
     RunCel},
};

}  // namespace

std::string ReadAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace wispen::devkit
