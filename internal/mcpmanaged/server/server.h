// What a runtime's writer of managed MCP servers stands on: the pushed
// servers, the records of one runtime's apply and status, and the reads and
// replacements of machine-wide files that never follow a link. Depends on
// the file lock package, lib/errors and lib/sys only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::mcpmanaged {

// One pushed server: its https URL and literal header values.
struct Server {
  std::string url;
  std::map<std::string, std::string> headers;
};
using Servers = std::map<std::string, Server>;

// Names in ascending byte order.
std::vector<std::string> Names(const Servers& servers);

// The outcome of one runtime in apply or remove.
struct Result {
  std::string runtime;  // the runtime's first command name
  std::string path;
  std::string action;  // write, unchanged, remove, absent, failed
  // Names written; nullopt only in a failed result.
  std::optional<std::vector<std::string>> servers = std::vector<std::string>{};
  std::vector<std::string> conflicts;
  std::string detail;
  std::optional<Error> Err;
};

// One server found in a runtime's file.
struct Pushed {
  std::string name;
  std::string url;
};

struct RuntimeStatus {
  std::string runtime;
  std::string path;
  std::vector<Pushed> servers;
  std::vector<std::string> warnings;
  std::string error;
};

// One runtime's machine-wide files: the one its pushed servers go into, and
// a file of the machine's own policy that can keep the runtime from using
// them (empty: none), which status warns of.
struct RuntimePaths {
  std::string config;
  std::string policy;
};

struct SystemFile {
  std::string content;
  bool exists = false;
};
// Reads without following a link: "%s is a symlink; Wispen does not write
// through it", "%s is not a regular file"; an absent file is empty.
errors::Result<SystemFile> ReadSystemFile(const std::string& path);
// Replaces through a temporary file in the same folder, keeping an existing
// file's permission bits (0644 for a new one). With `expect`, the file is
// compared with it just before the rename under an exclusive lock on
// "<path>.wispen.lock" and nothing is written when it changed.
errors::Status WriteSystemFile(const std::string& path, std::string_view content,
                               const std::optional<SystemFile>& expect = std::nullopt);
// `r` as a failed result: action "failed", no servers and no conflicts,
// `e`'s message as the detail and `e` as the error.
Result Failed(Result r, Error e);
// Begins `s`, the status of `runtime`'s file at `path`, and reads that
// file: the file, or nullopt with the reason it could not be read in
// `s.error`.
std::optional<SystemFile> ReadStatusFile(RuntimeStatus& s, std::string runtime, std::string path);

// Creates the missing folders of the chain with mode 0755.
errors::Status MkdirReadable(const std::string& dir);

}  // namespace wispen::mcpmanaged
