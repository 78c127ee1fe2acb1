#include "internal/clinesession/store.h"

#include <gtest/gtest.h>
