#pragma once

#include <chrono>

// Values the warpsession sources share.
namespace wispen::warpsession::detail {

inline constexpr auto kSettle = std::chrono::seconds(120);

}  // namespace wispen::warpsession::detail
