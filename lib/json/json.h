// Our own JSON layer, whole: values that keep number digits and member order
// (value.h), the escaping writer (writer.h) and the declarative record
// mapping (mapping.h). Include the narrower header when one suffices.
#pragma once

#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
