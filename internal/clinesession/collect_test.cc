#include "internal/clinesession/collect.h"

#include <gtest/gtest.h>
