#include "internal/handoff/brief.h"

#include <gtest/gtest.h>
