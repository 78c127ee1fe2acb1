#include "internal/copilotsession/collect.h"
