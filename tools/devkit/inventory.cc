// devkit subcommand over the inventory scan.
#include <charconv>
#include <istream>
#include <ostream>

#include "internal/endpoint/inventory/inventory.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// inventory scan [--home DIR] [--working-dir DIR | --no-working-dir]
// [--runtime NAME]... [--contents] [--max-content-bytes N] [--now RFC3339]:
// the scan's result as one compact JSON line.
Status RunInventory(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: inventory scan [--home DIR] [--working-dir DIR | --no-working-dir] [--runtime NAME]... "
      "[--contents] [--max-content-bytes N] [--now RFC3339]";
  if (args.empty() || args[0] != "scan") return errors::New(std::string(kUsage));
  endpoint::inventory::ScanOptions options;
  bool working_dir_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> errors::Result<std::string> {
      if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", a);
      return args[++i];
    };
    if (a == "--home" || a == "--working-dir" || a == "--runtime" || a == "--max-content-bytes" ||
        a == "--now") {
      auto v = value();
      if (!v) return v.error();
      if (a == "--home") {
        options.Home = *v;
      } else if (a == "--working-dir") {
        options.WorkingDir = *v;
        working_dir_given = true;
      } else if (a == "--runtime") {
        options.Runtimes.push_back(*v);
      } else if (a == "--max-content-bytes") {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec != std::errc() || p != v->data() + v->size()) {
          return errors::Errorf("--max-content-bytes must be a whole number, not \"{}\"", *v);
        }
        options.MaxContentBytes = n;
      } else {
        auto t = sys::ParseRFC3339(*v);
        if (!t) return errors::Errorf("--now must be RFC3339, not \"{}\"", *v);
        const auto fixed = *t;
        options.Now = [fixed] { return fixed; };
      }
    } else if (a == "--no-working-dir") {
      options.NoWorkingDir = true;
    } else if (a == "--contents") {
      options.IncludeContents = true;
    } else {
      return errors::Errorf("unknown argument \"{}\"\n{}", a, kUsage);
    }
  }
  if (working_dir_given && options.NoWorkingDir) {
    return errors::New("--working-dir and --no-working-dir cannot be combined");
  }
  out << endpoint::inventory::EncodeResult(endpoint::inventory::Scan(options)) << '\n';
  return {};
}

}  // namespace wispen::devkit
