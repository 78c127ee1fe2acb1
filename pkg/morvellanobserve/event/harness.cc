#include "pkg/morvellanobserve/event/harness.h"

#include <array>
#include <memory>
#include <string>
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
  // text). It is made on a thread's first call, so that every thread the
  // program starts does not carry it.
  struct Last {
    std::string in, out;
  };
  thread_local std::unique_ptr<Last> last;
  if (!last) {
    last = std::make_unique<Last>();
    last->out = NormalizeHarnessNameOnce(name);
    last->in.assign(name);
  } else if (name != last->in) {
    last->out = NormalizeHarnessNameOnce(name);
    last->in.assign(name);
  }
  return last->out;
}

}  // namespace wispen::morvellanobserve
