// Test support shared by every test executable: a fixture that gives each test
// a fresh temporary HOME and base directory, and a scoped override of a
// replaceable process-wide function. Linked only into tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace wispen::testutil {

namespace fs = std::filesystem;

// Replaces `target` with `value` for the guard's lifetime.
template <class T>
class Override {
 public:
  template <class U>
  Override(T& target, U&& value) : target_(target), saved_(std::move(target)) {
    target_ = std::forward<U>(value);
  }
  ~Override() { target_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  T& target_;
  T saved_;
};
template <class T, class U>
Override(T&, U&&) -> Override<T>;

// Sets an environment variable for the guard's lifetime (nullopt unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh temporary directory removed (recursively) on destruction.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Fixture: each test runs with HOME=<tmp>/home, ProgramData=<tmp>/programdata
// and the working directory <tmp>/work; variables that steer colour, analytics
// and the runtime's own locations are cleared. Everything is restored after.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's own scratch folder (not HOME).
  fs::path TempDir() const { return root_->path() / "tmp"; }
  fs::path Home() const { return root_->path() / "home"; }
  fs::path ProgramData() const { return root_->path() / "programdata"; }
  // User-mode base directory: ~/.wispen/endpoint under the test HOME.
  fs::path UserBaseDir() const { return Home() / ".wispen" / "endpoint"; }

  // Sets a variable until the end of the test.
  void SetEnv(const char* name, std::optional<std::string> value);

 private:
  std::optional<TempDirectory> root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  fs::path saved_cwd_;
};

// Writes `bytes` to `path`, creating parent folders; fails the test on error.
void WriteFileOrDie(const fs::path& path, const std::string& bytes);
// Reads `path` whole; fails the test on error.
std::string ReadFileOrDie(const fs::path& path);

}  // namespace wispen::testutil
