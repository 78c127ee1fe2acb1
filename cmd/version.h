// Build values stamped in when the executable is built.
#pragma once

namespace wispen::cmd {

extern const char* const kBuildVersion;
extern const char* const kBuildCommit;
extern const char* const kBuildTime;
extern const char* const kBuildEdition;

}  // namespace wispen::cmd
