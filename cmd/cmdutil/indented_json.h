// JSON output of the commands: two-space indent and a line end.
#pragma once

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::cmd {

// Writes `v` as JSON indented by two spaces, then a line end. Objects keep
// their members in the order they were built: a record's members in declared
// order, a map's keys added in byte order by the caller. Texts get the usual
// escapes (<, > and & as \u003c, \u003e and \u0026).
Status writeIndentedJSON(cli::Writer& out, const json::Value& v);

}  // namespace wispen::cmd
