#include "runtimes/senpi/store/sessions.h"

#include <filesystem>
#include <optional>

#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::senpisession {

namespace catalog = runtimes::catalog;

Result<std::string> SessionsDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  std::optional<Result<std::string>> agent;
  catalog::ForEachName(catalog::Describe(catalog::Runtime::kSenpi).job_env_paths,
                       [&](std::string_view name) {
                         if (agent || name.empty()) return;
                         const std::string var(name);
                         const std::string value(sys::TrimSpace(sys::GetenvOr(var)));
                         if (value.empty()) return;
                         auto expanded = homepath::ExpandTilde(value, *home);
                         if (!expanded) {
                           agent = errors::Wrap(expanded.error(), "resolve {}", var);
                         } else {
                           agent = *expanded;
                         }
                       });
  if (!agent) agent = (std::filesystem::path(*home) / ".omo" / "agent").string();
  if (!*agent) return agent->error();
  return (std::filesystem::path(**agent) / "sessions").string();
}

}  // namespace wispen::senpisession
