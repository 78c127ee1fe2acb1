// Edit diffs: every runtime's shape of a file change (edit and write tool
// calls, structured and patch-text hunks, editor commands, fragments, whole
// contents) as one unified-diff text. Coarse on purpose: an edit is one hunk
// removing every old line and adding every new one. Pure functions, no I/O;
// headers carry the file's base name only. Depends on lib/json and the
// runtime catalogue (for a runtime's own whole-file write tools) only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace wispen::hookhandler::diff {

// Every operation returns "" for no diff. Absent objects are null values.

// The diff of a tool call from its name, input and response.
std::string FromToolResponse(std::string_view tool_name, const json::Value& input,
                             const json::Value& response);
// One edit diff per object of `edits` ("old_string", "new_string"), joined
// by a blank line.
std::string FromCursorEdits(std::string_view path, const json::Value& edits);
// An editor command ("create", "str_replace", "insert", "append"; the tool
// name decides when the command is empty).
std::string FromEditorCommandWrite(std::string_view command, std::string_view tool_name,
                                   const json::Value& input, const json::Value& response);
// The edit diff of two fragments; none when the path is empty or they are equal.
std::string FromEditFragments(std::string_view path, std::string_view old_text,
                              std::string_view new_text);
// The write diff of new against old content; none when the path is empty or
// the contents are equal.
std::string FromContentChange(std::string_view path, std::string_view old_content,
                              std::string_view new_content);
// Blanks and then double quotes stripped from both ends.
std::string NormalizePath(std::string_view path);
// For each key in order, the first non-empty text under it in the objects.
std::string GetStringFromMaps(std::initializer_list<std::string_view> keys,
                              std::initializer_list<const json::Value*> objects);

// Lines of a text: none for "", one trailing line feed dropped, split at
// every line feed (carriage returns kept).
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace wispen::hookhandler::diff
