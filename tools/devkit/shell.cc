// devkit subcommands of shell command analysis: `shell parse LINE`.
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

namespace sc = wispen::morvellanobserve::shellcmd;

// A JSON string. Kept private here until the devkit writes through the
// shared JSON writer; invalid UTF-8 passes through unchanged.
void Str(std::ostream& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out << "\\u00" << kHex[c >> 4] << kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out << "\\u00" << kHex[c >> 4] << kHex[c & 15];
        } else {
          out << static_cast<char>(c);
        }
    }
  }
  out << '"';
}

const char* Bool(bool b) { return b ? "true" : "false"; }

void WriteAnalysis(std::ostream& out, const sc::Analysis& a) {
  out << "{\"incomplete\":" << Bool(a.Incomplete) << ",\"commands\":[";
  for (size_t i = 0; i < a.Commands.size(); ++i) {
    const sc::Command& c = a.Commands[i];
    if (i > 0) out << ',';
    out << "{\"argv\":[";
    for (size_t k = 0; k < c.Argv.size(); ++k) {
      if (k > 0) out << ',';
      if (c.Argv[k].Known) {
        Str(out, c.Argv[k].Text);
      } else {
        out << "null";
      }
    }
    out << "],\"program\":";
    Str(out, c.unwrapped.program);
    out << ",\"pipeline\":" << c.Pipeline << ",\"stage\":" << c.Stage
        << ",\"nested\":" << Bool(c.Nested) << ",\"in_script\":" << Bool(c.InScript) << ",\"dir\":";
    Str(out, c.Dir);
    out << ",\"dir_set\":" << Bool(c.dir_set) << ",\"writes\":[";
    if (i < a.FileWrites.size()) {
      const auto& writes = a.FileWrites[i];
      for (size_t k = 0; k < writes.size(); ++k) {
        bool exact = false;
        if (i < a.FileEffects.size()) {
          for (const sc::FileEffect& e : a.FileEffects[i]) {
            if (e.Path == writes[k].Path && e.Op == writes[k].Op) exact = true;
          }
        }
        if (k > 0) out << ',';
        out << '[';
        Str(out, writes[k].Path);
        out << ',';
        Str(out, writes[k].Op);
        out << ',' << Bool(exact) << ']';
      }
    }
    out << "],\"reads\":[";
    if (i < a.FileReads.size()) {
      for (size_t k = 0; k < a.FileReads[i].size(); ++k) {
        const sc::FileRead& r = a.FileReads[i][k];
        if (k > 0) out << ',';
        out << '[';
        Str(out, r.Path);
        out << ',';
        Str(out, r.Via);
        out << ',' << Bool(r.Sent) << ']';
      }
    }
    out << "],\"sockets\":[";
    if (i < a.SocketRedirects.size()) {
      for (size_t k = 0; k < a.SocketRedirects[i].size(); ++k) {
        const sc::SocketRedirect& s = a.SocketRedirects[i][k];
        if (k > 0) out << ',';
        out << '[';
        Str(out, s.Path);
        out << ',';
        Str(out, s.Op);
        out << ']';
      }
    }
    out << "],\"installs\":[";
    if (i < a.PackageInstalls.size()) {
      for (size_t k = 0; k < a.PackageInstalls[i].size(); ++k) {
        const sc::PackageInstall& p = a.PackageInstalls[i][k];
        if (k > 0) out << ',';
        out << '[';
        const std::string* fields[] = {&p.Ecosystem, &p.Spec,   &p.Name,
                                       &p.Version,   &p.Source, &p.Registry};
        for (size_t f = 0; f < 6; ++f) {
          if (f > 0) out << ',';
          Str(out, *fields[f]);
        }
        out << ']';
      }
    }
    out << "],\"span\":";
    Str(out, i < a.Spans.size() ? a.Spans[i] : std::string());
    out << '}';
  }
  out << "]}\n";
}

}  // namespace

// `shell parse LINE`: the analysis of LINE (standard input when LINE is
// absent) as one JSON object.
Status RunShell(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty() || args[0] != "parse") {
    return errors::Errorf("usage: shell parse LINE");
  }
  if (args.size() > 2)
    return errors::Errorf("usage: shell parse LINE (quote the line as one argument)");
  std::string line = args.size() == 2 ? args[1] : ReadAll(in);
  WriteAnalysis(out, sc::Read(line));
  return {};
}

}  // namespace wispen::devkit
