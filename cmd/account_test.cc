#include "cmd/account.h"
#include <gtest/gtest.h>
