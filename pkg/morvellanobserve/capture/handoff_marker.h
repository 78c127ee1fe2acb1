// Handoff markers and small shared helpers: the tag written into the first
// prompt of a resumed session, file URIs, loopback hosts, workspace spool
// directories and the admission check for staged hook lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wispen::morvellanobserve {

// "[wispen-handoff from=HARNESS session=ID]" with the harness normalised;
// "" when the normalised harness (1-64 of a-z 0-9 _ -) or the session id
// (1-200 of letters, digits . _ : -) is not well-formed.
std::string HandoffMarker(std::string_view source_harness, std::string_view source_session_id);

struct HandoffSource {
  std::string harness;  // normalised again
  std::string session_id;
};
// The first complete marker anywhere in `text`; nullopt when there is none.
std::optional<HandoffSource> ParseHandoffMarker(std::string_view text);

namespace detail {
// The whole text of the first complete marker in `text`, or "".
std::string handoffMarker(std::string_view text);
}  // namespace detail

// The local path of a "file" URI ("//host/path" for a host other than
// localhost, a drive letter without its leading slash); "" for anything
// that is not a file URI.
std::string FilePathFromURI(std::string_view uri);

// True for "localhost" (any case) and addresses in 127.0.0.0/8 or ::1, with
// or without a port and brackets.
bool IsLoopbackHost(std::string_view host);

// root/.wispen/spool/HARNESS/SESSION; nullopt when the root is blank or a
// name is not 1-128 of ASCII letters, digits . _ - without a leading ".".
std::optional<std::filesystem::path> WorkspaceSpoolDir(std::string_view root,
                                                       std::string_view harness,
                                                       std::string_view session_id);
// root/.wispen/dsh-spool/SESSION, under the same conditions.
std::optional<std::filesystem::path> LegacyDSHSpoolDir(std::string_view root,
                                                       std::string_view session_id);

// Whether a staged hook line may enter the log: our vendor and product, the
// expected session and harness, a hook or plugin collection method, and a
// non-empty action that only this system does not emit itself.
bool AdmitStagedLine(std::string_view line, std::string_view harness, std::string_view session_id);

}  // namespace wispen::morvellanobserve
