// The onboarding wizard driven in a real terminal: tmux runs
// `wispen-devkit wizard`, send-keys types and capture-pane reads the screen.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/testutil/testutil.h"
#include "lib/testutil/tmux.h"

namespace wispen::devkit {
namespace {

class TmuxWizard : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(TempDir());
    rc_ = TempDir() / "rc.txt";
    result_ = TempDir() / "result.json";
    options_ = TempDir() / "options.json";
  }
  std::string Tmux(const std::string& args) { return tmux_.Run(args); }
  void Start(const std::string& options_json) {
    testutil::WriteFileOrDie(options_, options_json);
    std::string line = fmt::format(
        "'{}/tools/wispen-devkit' wizard '{}' --result '{}'; echo \"rc=\\$?\" >'{}'; sleep 30",
        WISPEN_BINARY_DIR, options_.string(), result_.string(), rc_.string());
    Tmux(fmt::format("new-session -d -x 100 -y 50 \"{}\"", line));
  }
  std::string Screen() { return tmux_.Screen(); }
  bool WaitFor(const std::string& text) { return tmux_.WaitFor(text, std::chrono::seconds(5)); }
  std::string WaitRC() {
    for (int i = 0; i < 100 && !std::filesystem::exists(rc_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(rc_) ? testutil::ReadFileOrDie(rc_) : "";
  }
  void Keys(const std::string& keys, const std::string& then_see) {
    Tmux("send-keys " + keys);
    ASSERT_TRUE(WaitFor(then_see));
  }

  testutil::TmuxServer tmux_{testutil::TmuxSocketName("wispen-wizard")};
  std::filesystem::path rc_, result_, options_;
};

TEST_F(TmuxWizard, EscOnWelcomeCancels) {
  Start("{}");
  ASSERT_TRUE(WaitFor("Welcome to Wispen"));
  Tmux("send-keys Escape");
  EXPECT_EQ(WaitRC(), "rc=1\n");
  EXPECT_NE(Screen().find("onboarding cancelled"), std::string::npos) << Screen();
  EXPECT_FALSE(std::filesystem::exists(result_));
}

TEST_F(TmuxWizard, NoDisplayFinishesWithoutAccount) {
  Start(R"({"no_display": "no display over SSH", "ask_email": true, "offer_agent_tools": true,
            "offer_managed": true, "sign_in": "hang"})");
  ASSERT_TRUE(WaitFor("Welcome to Wispen"));
  Keys("Enter", "No browser on this machine");
  EXPECT_NE(Screen().find("no display over SSH"), std::string::npos) << Screen();
  Keys("Enter", "Your email (optional)");
  Keys("Enter", "Set up your agents");
  Keys("Space", "[ ] Wispen agent skills");
  Keys("Enter", "Ready to set up Wispen");
  std::string s = Screen();
  EXPECT_NE(s.find("Destination: Local only"), std::string::npos) << s;
  EXPECT_NE(s.find("Agent tools: none"), std::string::npos) << s;
  Tmux("send-keys Enter");
  EXPECT_EQ(WaitRC(), "rc=0\n");
  EXPECT_EQ(testutil::ReadFileOrDie(result_),
            "{\"need_login\":false,\"completed\":true,\"destination\":\"local\",\"privacy_mode\":\"\","
            "\"signed_in_email\":\"\",\"without_account\":true,\"connect_cloud_mcp\":false,"
            "\"install_skills\":false,\"email_asked\":true,\"email\":\"\"}\n");
}

}  // namespace
}  // namespace wispen::devkit
