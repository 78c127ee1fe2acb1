// The field reference: every member of the event a rule expression can
// name, with its type as the checker names it, the members that need a
// newer rule spec, the members computed only for rules, and the Markdown
// reference and plain listing built from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::threatrules {

struct Field {
  std::string path;  // below `e`, points between levels ("event.action")
  std::string type;  // "string", "int", "list(string)", ...
};

// The visible members sorted by path (byte order). Without the shared
// environment, every walked member with a plain type word.
std::vector<Field> EventFields();

// A member that carries a spec version.
struct SpecFieldInfo {
  std::string name;     // its expression name
  std::string path;     // a list level adds "[]"
  std::string version;  // "v2.0"
  std::string spec;     // "threat-rules/v2.0"
  SpecVersion since;
};

// Newest version first; equal versions in declaration order. Computed once.
const std::vector<SpecFieldInfo>& SpecFieldList();

// " (spec v2.0)" for a path of the spec list, else "".
std::string SpecNote(std::string_view path);

// The paths of the members computed only for rules (json "-"), sorted.
const std::vector<std::string>& DerivedFields();

// The documentation text of a derived member ("" for another path).
std::string DerivedFieldDoc(std::string_view path);

// One line per field: "e." and the path padded to 44, a blank, the type.
std::string RenderFieldsList();

// The Markdown reference.
std::string RenderFieldsMarkdown();

}  // namespace wispen::morvellanobserve::threatrules
