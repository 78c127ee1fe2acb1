#include "runtimes/codex/handoff/codex_source.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/handoff/sources_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

class CodexSourceTest : public handoff::testing::SourceTest {};

TEST_F(CodexSourceTest, CodexRolloutsOfOneIdAreOneSession) {
  fs::path home = TempDir() / "codex";
  auto rollout = [&](const std::string& name, const std::string& ts, const std::string& text) {
    fs::path p = home / "sessions" / "2025" / "01" / "02" / name;
    testutil::WriteFileOrDie(
        p,
        fmt::format(
            R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"0199a1b2-0000-7000-8000-000000000001","timestamp":"{0}","cwd":"/work/repo","originator":"codex_cli_rs","cli_version":"0.46.0"}}}})"
            "\n"
            R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{1}"}}]}}}})"
            "\n",
            ts, text));
    return p;
  };
  fs::path older = rollout("rollout-2025-01-02T03-00-00-0199a1b2-0000-7000-8000-000000000001.jsonl",
                           "2025-01-02T03:00:00.000Z", "first part");
  fs::path newer = rollout("rollout-2025-01-02T05-00-00-0199a1b2-0000-7000-8000-000000000001.jsonl",
                           "2025-01-02T05:00:00.000Z", "second part");
  Touch(older, 1735786800);
  Touch(newer, 1735794000);
  codexSource src(home.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 1u);
  EXPECT_EQ(l.sessions[0].SourcePath, newer.string());
  EXPECT_EQ(l.sessions[0].Directory, "/work/repo");
  auto events = src.Events(l.sessions[0]);
  ASSERT_TRUE(events) << events.error().Message();
  int started = 0, prompts = 0;
  for (const auto& e : *events) {
    if (e.event.action == "session.started") ++started;
    if (e.event.action == "prompt.submitted") ++prompts;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(prompts, 2);
  fs::remove(older);
  fs::remove(newer);
  auto gone = src.Events(l.sessions[0]);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrSessionNotFound));
}

}  // namespace
}  // namespace wispen::handoff
