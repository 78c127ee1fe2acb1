#include "cmd/help/examples.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "cmd/help/examples_detail.h"
#include "cmd/runtime_commands.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

// Every table, the runtimes' rows in list order after the shared ones (no
// two entries name one path, so the order changes nothing).
template <class F>
void ForEachExample(F f) {
  for (std::span<const HelpExample> table :
       {detail::FirstStepExamples(), detail::EndpointExamples(), detail::CommandExamples()}) {
    for (const HelpExample& e : table) f(e);
  }
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    for (const HelpExample& e : CommandsOf(static_cast<runtimes::catalog::Runtime>(i)).examples) {
      f(e);
    }
  }
}

// The child of that name (not an alias); the framework builds only that one
// if it is built on first use.
cli::Command* FindChild(cli::Command& parent, std::string_view name) {
  cli::Command* child = parent.FindChild(name);
  return child != nullptr && child->Name() == name ? child : nullptr;
}

void SetExample(cli::Command* c, const HelpExample& e, size_t from) {
  for (size_t i = from; i < e.path.size(); ++i) {
    if (!e.path[i].empty()) c = c ? FindChild(*c, e.path[i]) : nullptr;
  }
  // A command left out of this build has no example to carry; one that
  // already has its own keeps it.
  if (c != nullptr && c->example.empty()) c->example = std::string(e.text);
}

// The status and sync commands of every runtime's own group (`wispen
// endpoint NAME status|sync`), alike for all, named from the runtime list.
void SetRuntimeExamples(cli::Command& endpoint) {
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    const std::string_view word = d.sync_command;
    if (word.empty() || word.find(' ') != std::string_view::npos) return;
    cli::Command* group = FindChild(endpoint, word);
    if (group == nullptr) return;
    if (cli::Command* status = FindChild(*group, "status"); status && status->example.empty()) {
      status->example = fmt::format(
          "  wispen endpoint {0} status\n"
          "  wispen endpoint {0} status --json",
          word);
    }
    if (cli::Command* sync = FindChild(*group, "sync"); sync && sync->example.empty()) {
      sync->example = fmt::format(
          "  # Show what would be recorded, then record it\n"
          "  wispen endpoint {0} sync --print\n"
          "  wispen endpoint {0} sync\n"
          "  # Keep reading as the runtime writes\n"
          "  wispen endpoint {0} sync --watch --interval 30s",
          word);
    }
  });
}

}  // namespace

void AddHelpExamples(cli::Command& root, std::span<const std::string_view> built_later) {
  ForEachExample([&](const HelpExample& e) {
    if (std::find(built_later.begin(), built_later.end(), e.path[0]) != built_later.end()) return;
    SetExample(&root, e, 0);
  });
  // A group built later gets its examples then: looking it up here would
  // build it at every start.
  const bool endpoint_later =
      std::find(built_later.begin(), built_later.end(), "endpoint") != built_later.end();
  if (endpoint_later) return;
  if (cli::Command* endpoint = FindChild(root, "endpoint")) SetRuntimeExamples(*endpoint);
}

void AddGroupHelpExamples(cli::Command& top) {
  const std::string name = top.Name();
  ForEachExample([&](const HelpExample& e) {
    if (e.path[0] == name) SetExample(&top, e, 1);
  });
  if (top.Name() == "endpoint") SetRuntimeExamples(top);
}

}  // namespace wispen::cmd
