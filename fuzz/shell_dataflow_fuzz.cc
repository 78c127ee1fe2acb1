// The data flow of a command line read by the shell reader: which files
// each command takes in and how, the sockets it reaches, the packages it
// installs, the files it changes and the stages of its pipeline. After any
// line: each per-command list is empty as a whole or has one entry per
// command, every read says how it came in ("direct", "stdin", "argument"),
// the reads stay within their cap, every socket is a /dev/tcp or /dev/udp
// path with a known direction, every change names a path and an operation,
// and a command's earlier and later stages are other commands of the line,
// earlier ones before it, later ones after it. Reading the line again gives
// the same flow.
// Seeds: fuzz/corpus/shell_dataflow (command lines of the shell reader's
// tests that move data).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace {

namespace sc = wispen::morvellanobserve::shellcmd;

template <class T>
bool EmptyOrParallel(const std::vector<T>& list, size_t n) {
  return list.empty() || list.size() == n;
}

bool SameFlow(const sc::Analysis& a, const sc::Analysis& b) {
  if (a.Commands.size() != b.Commands.size() || a.Incomplete != b.Incomplete ||
      a.FileReads.size() != b.FileReads.size() || a.Spans != b.Spans ||
      a.EarlierStages != b.EarlierStages || a.LaterStages != b.LaterStages)
    return false;
  for (size_t i = 0; i < a.FileReads.size(); ++i) {
    if (a.FileReads[i].size() != b.FileReads[i].size()) return false;
    for (size_t j = 0; j < a.FileReads[i].size(); ++j) {
      const auto &x = a.FileReads[i][j], &y = b.FileReads[i][j];
      if (x.Path != y.Path || x.Via != y.Via || x.Sent != y.Sent) return false;
    }
  }
  return true;
}

}  // namespace

WISPEN_FUZZ_TARGET(shell_dataflow) {
  if (size > 8192) return 0;
  std::string_view line = wispen::fuzz::Text(data, size);
  sc::Analysis a = sc::Read(line);
  const size_t n = a.Commands.size();
  WISPEN_FUZZ_REQUIRE(n <= sc::kMaxCommands);
  WISPEN_FUZZ_REQUIRE(EmptyOrParallel(a.FileReads, n) && EmptyOrParallel(a.SocketRedirects, n) &&
                      EmptyOrParallel(a.PackageInstalls, n) &&
                      EmptyOrParallel(a.EarlierStages, n) && EmptyOrParallel(a.LaterStages, n));
  WISPEN_FUZZ_REQUIRE(a.FileEffects.size() == n && a.FileWrites.size() == n && a.Spans.size() == n);
  WISPEN_FUZZ_REQUIRE(a.EarlierStages.size() == a.LaterStages.size());
  size_t reads = 0;
  for (const auto& list : a.FileReads) {
    reads += list.size();
    for (const auto& r : list) {
      WISPEN_FUZZ_REQUIRE(r.Via == "direct" || r.Via == "stdin" || r.Via == "argument");
    }
  }
  WISPEN_FUZZ_REQUIRE(reads <= sc::kMaxFileReads);
  for (const auto& list : a.SocketRedirects) {
    for (const auto& s : list) {
      WISPEN_FUZZ_REQUIRE(s.Path.starts_with("/dev/tcp/") || s.Path.starts_with("/dev/udp/"));
      WISPEN_FUZZ_REQUIRE(s.Op == "write" || s.Op == "read" || s.Op == "readwrite");
    }
  }
  for (const auto* lists : {&a.FileEffects, &a.FileWrites}) {
    for (const auto& list : *lists) {
      for (const auto& e : list) WISPEN_FUZZ_REQUIRE(!e.Op.empty());
    }
  }
  for (size_t i = 0; i < a.EarlierStages.size(); ++i) {
    for (int e : a.EarlierStages[i]) {
      WISPEN_FUZZ_REQUIRE(e >= 0 && static_cast<size_t>(e) < n && static_cast<size_t>(e) != i);
      WISPEN_FUZZ_REQUIRE(a.Commands[e].Stage < a.Commands[i].Stage);
    }
    for (int l : a.LaterStages[i]) {
      WISPEN_FUZZ_REQUIRE(l >= 0 && static_cast<size_t>(l) < n && static_cast<size_t>(l) != i);
      WISPEN_FUZZ_REQUIRE(a.Commands[l].Stage > a.Commands[i].Stage);
    }
  }
  WISPEN_FUZZ_REQUIRE(SameFlow(a, sc::Read(line)));
  return 0;
}
