#include "internal/sessionsync/pass.h"

namespace wispen::sessionsync {

std::chrono::steady_clock::time_point DefaultSaveClock() {
  return std::chrono::steady_clock::now();
}

std::function<std::chrono::steady_clock::time_point()> SaveClock = DefaultSaveClock;

}  // namespace wispen::sessionsync
