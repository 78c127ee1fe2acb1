#include "internal/endpoint/dashboard/inventory_views.h"
