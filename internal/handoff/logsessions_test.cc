#include "internal/handoff/logsessions.h"

#include <gtest/gtest.h>
