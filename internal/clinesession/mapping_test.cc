#include "internal/clinesession/mapping.h"

#include <gtest/gtest.h>
