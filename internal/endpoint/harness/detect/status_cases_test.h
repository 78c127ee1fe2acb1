// The table the runtimes' discovery tests share: fixture files and
// variables, and the status and message one runtime's discovery gives for
// them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::harness {

struct StatusCase {
  std::string name;
  std::map<std::string, std::string> files;  // relative to HOME, or "./x" to the working folder
  std::map<std::string, std::string> env;
  std::function<Harness()> discover;
  std::string status;
  std::string message;  // a final "*" compares the prefix
};

class StatusRulesTest : public HarnessTest {
 protected:
  // Runs each case from a home and working folder cleared of the runtimes'
  // folders: writes its files and variables, discovers, and expects its
  // status and message. `also` checks more of a case's record.
  void ExpectStatusRules(const std::vector<StatusCase>& cases,
                         const std::function<void(const StatusCase&, const Harness&)>& also = {}) {
    namespace fs = std::filesystem;
    for (const StatusCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::error_code ec;
      for (const char* dir : {".claude", ".gemini", ".codex", ".cursor", ".hermes", ".config",
                              ".codeium", ".local"}) {
        fs::remove_all(Home() / dir, ec);
      }
      for (const char* file : {".bash_profile", ".profile"}) fs::remove(Home() / file, ec);
      fs::remove_all(".agents", ec);
      std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
      for (const auto& [name, value] : c.env) {
        env.push_back(std::make_unique<testutil::ScopedEnv>(name.c_str(), value));
      }
      for (const auto& [rel, content] : c.files) {
        fs::path p = rel.rfind("./", 0) == 0 ? fs::current_path() / rel.substr(2) : Home() / rel;
        testutil::WriteFileOrDie(p, content);
      }
      Harness h = c.discover();
      EXPECT_EQ(h.TelemetryStatus, c.status);
      if (c.message.ends_with("*")) {
        EXPECT_TRUE(h.Message.starts_with(c.message.substr(0, c.message.size() - 1))) << h.Message;
      } else {
        EXPECT_EQ(h.Message, c.message);
      }
      if (also) also(c, h);
    }
  }
};

}  // namespace wispen::endpoint::harness
