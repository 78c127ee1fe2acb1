// devkit append: one event from standard input through the runtime log
// writer.
#include <charconv>
#include <iostream>
#include <string>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/writer.h"
#include "pkg/morvellanobserve/event/event.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// append (--user | --system | --log PATH) [--budget BYTES] [--rotate-size BYTES] < event.json
Status RunAppend(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: append (--user | --system | --log PATH) [--budget BYTES] [--rotate-size BYTES] < event.json";
  runtimelog::writer::Options options;
  bool chosen = false;
  std::shared_ptr<runtimelog::writer::Budget> budget;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--user" || a == "--system") {
      if (chosen) return errors::New(std::string(kUsage));
      chosen = true;
      options.user_mode = a == "--user";
    } else if (a == "--log" && i + 1 < args.size()) {
      if (chosen) return errors::New(std::string(kUsage));
      chosen = true;
      options.path = args[++i];
    } else if (a == "--rotate-size" && i + 1 < args.size()) {
      const std::string& n = args[++i];
      auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), options.rotate_size);
      if (ec != std::errc() || ptr != n.data() + n.size() || options.rotate_size < 1)
        return errors::Errorf("invalid --rotate-size {:?}: want a byte count", n);
    } else if (a == "--budget" && i + 1 < args.size()) {
      const std::string& n = args[++i];
      int64_t limit = 0;
      auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), limit);
      if (ec != std::errc() || ptr != n.data() + n.size() || limit < 0)
        return errors::Errorf("invalid --budget {:?}: want a byte count", n);
      budget = runtimelog::writer::NewBudget(limit);
      options.budget = budget.get();
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  if (!chosen) return errors::New(std::string(kUsage));
  auto event = morvellanobserve::UnmarshalEvent(ReadAll(in));
  if (!event) return errors::Wrap(event.error(), "decode event");
  auto path = runtimelog::writer::AppendEvent(options, std::move(*event));
  if (!path) return path.error();
  out << path->string() << "\n";
  return {};
}

}  // namespace wispen::devkit
