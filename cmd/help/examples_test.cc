#include "cmd/help/examples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/root.h"

namespace wispen::cmd {
namespace {

cli::Command* Find(cli::Command& root, const std::vector<std::string>& path) {
  cli::Command* c = &root;
  for (const std::string& name : path) {
    cli::Command* next = nullptr;
    for (const auto& child : c->Commands()) {
      if (child->Name() == name) next = child.get();
    }
    if (next == nullptr) return nullptr;
    c = next;
  }
  return c;
}

// A renamed or moved command would silently lose its example: every command a
// new user meets first is checked by its path in the built tree.
TEST(HelpExamplesTest, FirstCommandsCarryAnExampleNamingThemselves) {
  auto root = NewRootCommand();
  const std::vector<std::vector<std::string>> paths = {
      {"endpoint", "install"}, {"endpoint", "uninstall"},      {"status"},
      {"doctor"},              {"endpoint", "discover"},       {"endpoint", "hooks", "install"},
      {"endpoint", "hooks", "status"}, {"endpoint", "dashboard"}, {"traces"},
      {"token-usage"},         {"scan"},                       {"rules", "lint"},
      {"handoff", "list"},     {"handoff", "export"},          {"share"},
      {"memory"},              {"mcp", "serve"}};
  for (const auto& path : paths) {
    std::string joined;
    for (const auto& p : path) joined += (joined.empty() ? "" : " ") + p;
    cli::Command* c = Find(*root, path);
    ASSERT_NE(c, nullptr) << joined;
    EXPECT_NE(c->example.find("wispen " + joined), std::string::npos)
        << joined << ":\n"
        << c->example;
  }
}

// An example a command sets for itself is kept.
TEST(HelpExamplesTest, KeepsACommandsOwnExample) {
  cli::Command root("wispen");
  auto scan = std::make_unique<cli::Command>("scan");
  scan->example = "  own";
  root.AddCommand(std::move(scan));
  AddHelpExamples(root);
  EXPECT_EQ(root.Commands()[0]->example, "  own");
}

}  // namespace
}  // namespace wispen::cmd
