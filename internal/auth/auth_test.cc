#include "internal/auth/auth.h"
#include <gtest/gtest.h>
