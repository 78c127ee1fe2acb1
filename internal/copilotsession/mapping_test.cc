#include "internal/copilotsession/mapping.h"
