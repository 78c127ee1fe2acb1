// The machine-wide endpoint folder secured with POSIX ownership and modes:
// the counterpart of the access-list repair in sysacl.h for systems where a
// folder's protection is its owner and permission bits. Depends only on
// lib/errors and lib/sys.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::runtimelog::sysacl::posix {

// Makes `root` (created 0755 when missing) and every directory and regular
// file below it owned by root with no group or other write bit. Links are
// neither followed nor changed, other special files are left alone, and the
// listed paths (with everything below them) are skipped. Every failure is
// reported, joined; the walk goes on. Privileged.
Status SecureSystemTree(const std::string& root, const std::vector<std::string>& skip);

}  // namespace wispen::runtimelog::sysacl::posix
