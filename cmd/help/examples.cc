#include "cmd/help/examples.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/help/examples_detail.h"
#include "cmd/runtime_commands.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::cmd {

namespace detail {

namespace {

// The runtime at place `order` of the examples; null where none is.
const runtimes::catalog::Descriptor* ExampleRuntime(size_t order) {
  const runtimes::catalog::Descriptor* found = nullptr;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.help_example_order == order) found = &d;
  });
  return found;
}

// Each place the tables use is held by one runtime, and that one has every
// name they take.
constexpr bool ExamplePlacesHeld() {
  for (size_t order = 1; order <= 3; ++order) {
    size_t holders = 0;
    for (const runtimes::catalog::Descriptor& d : runtimes::catalog::kDescriptors) {
      if (d.help_example_order != order) continue;
      ++holders;
      if (d.hook_target.empty() || d.id.empty() || d.launch_command.empty()) return false;
    }
    if (holders != 1) return false;
  }
  return true;
}
static_assert(ExamplePlacesHeld(), "the help examples name three runtimes by place");

}  // namespace

std::string ExpandRuntimeNames(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    const size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    const size_t dot = inner.find('.');
    std::optional<std::string_view> name;
    if (dot == 1 && inner[0] >= '1' && inner[0] <= '9') {
      if (const runtimes::catalog::Descriptor* d = ExampleRuntime(size_t(inner[0] - '0'))) {
        const std::string_view field = inner.substr(dot + 1);
        if (field == "hook") name = d->hook_target;
        if (field == "id") name = d->id;
        if (field == "launch") name = d->launch_command;
        if (field == "name") name = d->short_name.empty() ? d->display_name : d->short_name;
      }
    }
    if (name) {
      out.append(*name);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace detail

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
  if (c != nullptr && c->example.empty()) c->example = detail::ExpandRuntimeNames(e.text);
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
