#pragma once

#include <string_view>

// Values the onboarding sources share.
namespace wispen::onboarding::detail {

inline constexpr std::string_view kCancelled = "onboarding cancelled";

}  // namespace wispen::onboarding::detail
