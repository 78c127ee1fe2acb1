#include "internal/endpoint/dashboard/lenses.h"
