// The JSON field lists of the cursor file's records: sessionsync's line
// cursor, one per session file by path.
#pragma once

#include "internal/sessionsync/line_cursor_json.h"
#include "internal/sessionsync/path_cursors_json.h"
#include "runtimes/qwen/store/store.h"
