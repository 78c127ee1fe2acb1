// JSON field list of the Grok Build collector's sweep summary.
#pragma once

#include <tuple>

#include "runtimes/grok/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::groksession {

constexpr auto JsonFields(json::Tag<SummaryResult>) {
  return std::tuple_cat(sessionsync::SessionCountFields(),
                        std::tuple{json::Field{"malformed_lines", &SummaryResult::malformed_lines}},
                        sessionsync::RetentionFields());
}

}  // namespace wispen::groksession
