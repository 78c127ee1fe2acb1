#include <iostream>
#include <string>
#include <vector>

#include "internal/endpoint/dashboard/history/history.h"
#include "tools/devkit/devkit.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // The trace reads ask the history first, as the product's commands do.
  wispen::endpoint::dashboard::history::InstallHistoryReads();
  if (argc < 2 || std::string(argv[1]) == "help" || std::string(argv[1]) == "--help") {
    std::cout << "usage: wispen-devkit <subcommand> [args]\n\nsubcommands:\n";
    for (const auto& sub : wispen::devkit::Subcommands()) {
      std::string help(sub.help);
      for (size_t at = help.find("{}"); at != std::string::npos; at = help.find("{}", at)) {
        help.replace(at, 2, sub.name);
        at += sub.name.size();
      }
      std::cout << "  " << sub.name << "\t" << help << "\n";
    }
    return argc < 2 ? 1 : 0;
  }
  std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& sub : wispen::devkit::Subcommands()) {
    if (sub.name != name) continue;
    auto status = sub.run(args, std::cin, std::cout);
    std::cout.flush();
    if (!status) {
      std::cerr << "wispen-devkit " << name << ": " << status.error().Message() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "wispen-devkit: unknown subcommand \"" << name << "\"\n";
  return 1;
}
