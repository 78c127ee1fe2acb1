// The python fake of the upload targets (testdata/fake_cloud.py) run for one
// test on a loopback address, and helpers over the sandbox root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::cloudshuttle::fake {

namespace fs = std::filesystem;

inline const fs::path kRoot = "/tmp/wispen";

class FakeCloud {
 public:
  FakeCloud(const fs::path& dir, const std::string& host = "127.0.0.1") : dir_(dir), host_(host) {
    fs::create_directories(dir);
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const std::string script = std::string(WISPEN_TESTDATA_DIR) + "/fake_cloud.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("python3", "python3", script.c_str(), dir.c_str(), host.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::FILE* f = ::fdopen(fds[0], "r");
    char line[32] = {0};
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    std::fclose(f);
    EXPECT_GT(port_, 0) << "the fake did not start";
  }
  ~FakeCloud() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string Url(const std::string& path = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  // Replaces the fake's steering document.
  void Control(const std::string& json) const {
    testutil::WriteFileOrDie(dir_ / "control.json", json);
  }
  // Every request received so far, oldest first.
  std::vector<json::Value> Requests() const {
    std::vector<json::Value> out;
    const fs::path log = dir_ / "requests.jsonl";
    if (!fs::exists(log)) return out;
    std::string all = testutil::ReadFileOrDie(log);
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      auto v = json::Parse(std::string_view(all).substr(start, nl - start));
      EXPECT_TRUE(v.has_value());
      if (v) out.push_back(*v);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

 private:
  fs::path dir_;
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The text member at `keys` ("" when missing or not text).
inline std::string Str(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = &v;
  for (auto k : keys) {
    if (!p->is_object() || (p = p->Find(k)) == nullptr) return "";
  }
  return p->is_string() ? p->text() : "";
}

inline bool Flag(const json::Value& v, std::string_view key) {
  const json::Value* p = v.is_object() ? v.Find(key) : nullptr;
  return p != nullptr && p->AsBool();
}

// Temporary copies left in the sandbox root.
inline std::vector<std::string> LeftoverCopies() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kRoot, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("wispen-cloud-")) out.push_back(name);
  }
  return out;
}

// n lines "{"n":i}" from `first` on.
inline std::string NumberedLines(int first, int n) {
  std::string out;
  for (int i = first; i < first + n; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

}  // namespace wispen::hookhandler::cloudshuttle::fake
