#include "cmd/handoff.h"

#include <gtest/gtest.h>
