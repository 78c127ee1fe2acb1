#include "internal/handoff/sources.h"

#include <gtest/gtest.h>
