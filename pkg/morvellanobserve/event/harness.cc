#include "pkg/morvellanobserve/event/harness.h"

#include <array>
#include <string_view>

#include "pkg/morvellanobserve/text/text_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {

namespace {

std::string NormalizeHarnessNameOnce(std::string_view name) {
  const std::string key = detail::TrimLower(name);
  if (key.empty()) return "";
  auto r = runtimes::catalog::Recognise(key);
  if (!r) return std::string(name);
  return std::string(runtimes::catalog::Harness(*r));
}

}  // namespace

std::string NormalizeHarnessName(std::string_view name) {
  // An event asks for its harness's name several times (its section, its
  // trace id), and a name no rule or alias holds is compared with all of
  // them: the last answer is kept (the mapping is a pure function of the
  // text).
  thread_local std::string last_in;
  thread_local std::string last_out;
  thread_local bool have_last = false;
  if (!have_last || name != last_in) {
    last_out = NormalizeHarnessNameOnce(name);
    last_in.assign(name);
    have_last = true;
  }
  return last_out;
}

}  // namespace wispen::morvellanobserve
