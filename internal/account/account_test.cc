#include "internal/account/account.h"
#include <gtest/gtest.h>
