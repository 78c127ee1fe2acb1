#include "internal/handoff/session.h"

#include <gtest/gtest.h>
