#include "cmd/cloud.h"
