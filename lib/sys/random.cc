#include "lib/sys/random.h"

#include <memory>
#include <random>

namespace wispen::sys {

uint64_t ThreadRandom() {
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return (*rng)();
}

}  // namespace wispen::sys
