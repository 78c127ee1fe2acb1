// The narrowed views of a scan that `endpoint inventory` shows and records:
// what stays in the default view, in a view of named sections, and in the
// scan of the named runtimes. Light header.
#pragma once

#include <string>
#include <vector>

#include "internal/endpoint/inventory/inventory.h"

namespace wispen::endpoint::inventory {

// The sections a view is narrowed to.
struct Sections {
  bool MCP = false;
  bool Skills = false;
  bool Hooks = false;
  bool Any() const { return MCP || Skills || Hooks; }
};

// A configuration stays in a section view when it defines an MCP server
// (MCP) or is a hook configuration (Hooks).
bool KeepConfigInSections(const Config& c, const Sections& s);

// The default view: the configurations that exist, the servers those define
// (by source path hash), the skills that exist.
void KeepExisting(Result& r);
// A section view (no section named: unchanged): the servers only with MCP,
// the skills only with Skills, the configurations by KeepConfigInSections.
void KeepSections(Result& r, const Sections& s);

// Only the records of the named runtimes (blank names dropped; none named:
// unchanged); the time and user scope are kept.
Result FilterByRuntimes(const std::vector<std::string>& runtimes, const Result& result);

}  // namespace wispen::endpoint::inventory
