// Pre-2.0 session folders written by hand for the store and mapping tests,
// and the version-5 id computed here from SHA-1 as a second derivation.
#pragma once

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/sessionsync/uuid5_test.h"
#include "lib/crypto/crypto.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession::testfix {

namespace fs = std::filesystem;

inline std::string Uuid5(std::string_view key) {
  return sessionsync::testsupport::HandUuid5(std::string_view("\x6b\x2e\x91\x0c\x4f\xd3\x47\x58\xa2\x1b\x7e\x93\x05\xc8\x3d\x61", 16), key);
}

// Sets the modification time of `path` with touch -d (folders too).
inline void Touch(const fs::path& path, std::string_view when) {
  const std::string cmd = fmt::format("touch -d '{}' '{}'", when, path.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One session folder: <root>/<workspace>/<id>/ with the files written.
struct Session {
  fs::path dir;
  void Write(std::string_view name, const std::string& bytes) const {
    testutil::WriteFileOrDie(dir / name, bytes);
  }
};

inline Session MakeSession(const fs::path& root, std::string_view workspace, std::string_view id,
                           const std::string& summary = "{}") {
  Session s{root / workspace / id};
  s.Write("summary.json", summary);
  return s;
}

}  // namespace wispen::groksession::testfix
