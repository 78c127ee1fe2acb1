#include "pkg/morvellanobserve/harness.h"

#include <array>
#include <string_view>

#include "pkg/morvellanobserve/text_detail.h"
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

bool IsOrcaCodexOriginator(std::string_view originator) {
  // Equal without regard to case in the Unicode sense: lower-casing covers
  // the Kelvin sign; the long s (U+017F) folds to "s" without lowering to it.
  const std::string lower = detail::TrimLower(originator);
  std::string key;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower.compare(i, 2, "\xC5\xBF") == 0) {
      key += 's';
      ++i;
    } else {
      key += lower[i];
    }
  }
  return key == "orca_desktop";
}

std::string CodexSurface(std::string_view originator) {
  const std::string key = detail::TrimLower(originator);
  if (key.find("desktop") != std::string::npos && !IsOrcaCodexOriginator(originator)) {
    return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kCodexDesktop));
  }
  return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kCodexCli));
}

}  // namespace wispen::morvellanobserve
