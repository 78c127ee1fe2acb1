// devkit history: the trace history's status, enable and reset, and the
// stored-line codec, over the database that WISPEN_HISTORY_DB names.
#include <iostream>
#include <string>

#include "internal/endpoint/dashboard/history/history.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace hs = endpoint::dashboard::history;

namespace {

Result<int64_t> WholeNumberFlag(std::string_view flag, const std::string& text) {
  try {
    size_t used = 0;
    long long n = std::stoll(text, &used);
    if (used == text.size()) return static_cast<int64_t>(n);
  } catch (...) {
  }
  return errors::Errorf("invalid {} {:?}: want a whole number", flag, text);
}

}  // namespace

// history status --log PATH | history enable --log PATH [--retention-days N]
// [--max-bytes N] [--rebuild] [--progress] | history reset
// | history line (reduce|compress|decompress) < bytes
Status RunHistory(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: history status --log PATH | history enable --log PATH [--retention-days N] "
      "[--max-bytes N] [--rebuild] [--progress] | history reset | history line "
      "(reduce|compress|decompress)";
  if (args.empty()) return errors::New(std::string(kUsage));
  const std::string& op = args[0];
  if (op == "line") {
    if (args.size() != 2) return errors::New(std::string(kUsage));
    std::string input = ReadAll(in);
    if (args[1] == "reduce") {
      auto r = hs::storedLine(input);
      if (!r) return r.error();
      out << *r;
      return {};
    }
    if (args[1] == "compress") {
      out << hs::compressLine(input);
      return {};
    }
    if (args[1] == "decompress") {
      auto r = hs::decompressLine(input);
      if (!r) return r.error();
      out << *r;
      return {};
    }
    return errors::New(std::string(kUsage));
  }
  if (op == "reset") {
    if (args.size() != 1) return errors::New(std::string(kUsage));
    return hs::ResetHistoryStore();
  }
  std::string log;
  int64_t retention = 0, max_bytes = 0;
  bool rebuild = false, progress = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--log" && i + 1 < args.size()) {
      log = args[++i];
    } else if (op == "enable" && a == "--retention-days" && i + 1 < args.size()) {
      auto n = WholeNumberFlag(a, args[++i]);
      if (!n) return n.error();
      retention = *n;
    } else if (op == "enable" && a == "--max-bytes" && i + 1 < args.size()) {
      auto n = WholeNumberFlag(a, args[++i]);
      if (!n) return n.error();
      max_bytes = *n;
    } else if (op == "enable" && a == "--rebuild") {
      rebuild = true;
    } else if (op == "enable" && a == "--progress") {
      progress = true;
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  if (log.empty()) return errors::New(std::string(kUsage));
  if (op == "status") {
    auto s = hs::TraceStoreStatus(log);
    if (!s) return s.error();
    out << hs::EncodeHistoryStatus(*s) << "\n";
    return {};
  }
  if (op == "enable") {
    hs::ProgressFn report;
    if (progress) report = [](int64_t done, int64_t total) { std::cerr << done << " " << total << "\n"; };
    auto s = hs::EnableHistoryStore(log, retention, max_bytes, rebuild, report);
    if (!s) return s.error();
    out << hs::EncodeHistoryStatus(*s) << "\n";
    return {};
  }
  return errors::New(std::string(kUsage));
}

}  // namespace wispen::devkit
