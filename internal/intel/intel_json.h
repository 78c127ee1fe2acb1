// JSON field lists of the installed-item records.
#pragma once

#include <tuple>

#include "internal/intel/intel.h"
#include "lib/json/mapping.h"

namespace wispen::intel {

constexpr auto JsonFields(json::Tag<InstalledSource>) {
  return json::List{json::Field{"runtime", &InstalledSource::Runtime},
                    json::Field{"name", &InstalledSource::Name},
                    json::Field{"scope", &InstalledSource::Scope}};
}

constexpr auto JsonFields(json::Tag<Installed>) {
  return json::List{json::Field{"kind", &Installed::Kind}, json::Field{"q", &Installed::Q},
                    json::Field{"basis", &Installed::Basis},
                    json::Field{"found_in", &Installed::Sources}};
}

constexpr auto JsonFields(json::Tag<Skipped>) {
  return json::List{json::Field{"kind", &Skipped::Kind}, json::Field{"runtime", &Skipped::Runtime},
                    json::Field{"name", &Skipped::Name}, json::Field{"reason", &Skipped::Reason}};
}

}  // namespace wispen::intel
