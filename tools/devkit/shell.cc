// devkit subcommands of shell command analysis: `shell parse LINE` and
// `shell install-command ARG...`.
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/writer.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

namespace sc = wispen::morvellanobserve::shellcmd;

void WriteAnalysis(std::ostream& out, const sc::Analysis& a) {
  json::Writer w;
  w.BeginObject();
  w.Key("incomplete");
  w.Bool(a.Incomplete);
  w.Key("commands");
  w.BeginArray();
  for (size_t i = 0; i < a.Commands.size(); ++i) {
    const sc::Command& c = a.Commands[i];
    w.BeginObject();
    w.Key("argv");
    w.BeginArray();
    for (const sc::Word& word : c.Argv) {
      if (word.Known) {
        w.String(word.Text);
      } else {
        w.Null();
      }
    }
    w.EndArray();
    w.Key("program");
    w.String(c.unwrapped.program);
    w.Key("pipeline");
    w.Int(c.Pipeline);
    w.Key("stage");
    w.Int(c.Stage);
    w.Key("nested");
    w.Bool(c.Nested);
    w.Key("in_script");
    w.Bool(c.InScript);
    w.Key("carrier");
    w.Int(static_cast<int64_t>(c.shell) - 1);
    w.Key("runs_read");
    w.Bool(c.RunsRead());
    w.Key("hand_on_unknown");
    w.Bool(c.HandOnUnknown);
    w.Key("dir");
    w.String(c.Dir);
    w.Key("dir_set");
    w.Bool(c.dir_set);
    w.Key("writes");
    w.BeginArray();
    if (i < a.FileWrites.size()) {
      // The exact writes are the same writes in the same order, so they
      // pair up with the full list front to back.
      const std::vector<sc::FileEffect>* exact =
          i < a.FileEffects.size() ? &a.FileEffects[i] : nullptr;
      size_t next = 0;
      for (const sc::FileEffect& e : a.FileWrites[i]) {
        bool is_exact = exact != nullptr && next < exact->size() && (*exact)[next].Path == e.Path &&
                        (*exact)[next].Op == e.Op;
        if (is_exact) ++next;
        w.BeginArray();
        w.String(e.Path);
        w.String(e.Op);
        w.Bool(is_exact);
        w.EndArray();
      }
    }
    w.EndArray();
    w.Key("reads");
    w.BeginArray();
    if (i < a.FileReads.size()) {
      for (const sc::FileRead& r : a.FileReads[i]) {
        w.BeginArray();
        w.String(r.Path);
        w.String(r.Via);
        w.Bool(r.Sent);
        w.EndArray();
      }
    }
    w.EndArray();
    w.Key("sockets");
    w.BeginArray();
    if (i < a.SocketRedirects.size()) {
      for (const sc::SocketRedirect& s : a.SocketRedirects[i]) {
        w.BeginArray();
        w.String(s.Path);
        w.String(s.Op);
        w.EndArray();
      }
    }
    w.EndArray();
    w.Key("installs");
    w.BeginArray();
    if (i < a.PackageInstalls.size()) {
      for (const sc::PackageInstall& p : a.PackageInstalls[i]) {
        w.BeginArray();
        for (const std::string* f :
             {&p.Ecosystem, &p.Spec, &p.Name, &p.Version, &p.Source, &p.Registry}) {
          w.String(*f);
        }
        w.EndArray();
      }
    }
    w.EndArray();
    w.Key("span");
    w.String(i < a.Spans.size() ? a.Spans[i] : std::string());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out << w.str() << '\n';
}

}  // namespace

// `shell parse LINE`: the analysis of LINE (standard input when LINE is
// absent) as one JSON object. `shell install-command ARG...`: "true" when
// the argument vector installs packages, else "false".
Status RunShell(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty() && args[0] == "install-command") {
    if (args.size() < 2) return errors::Errorf("usage: shell install-command PROGRAM [ARG...]");
    out << (sc::InstallCommand(args.subspan(1)) ? "true" : "false") << '\n';
    return {};
  }
  if (args.empty() || args[0] != "parse") {
    return errors::Errorf("usage: shell parse LINE | shell install-command PROGRAM [ARG...]");
  }
  if (args.size() > 2)
    return errors::Errorf("usage: shell parse LINE (quote the line as one argument)");
  std::string line = args.size() == 2 ? args[1] : ReadAll(in);
  WriteAnalysis(out, sc::Read(line));
  return {};
}

}  // namespace wispen::devkit
