#include "internal/clinesession/records.h"

#include <gtest/gtest.h>
