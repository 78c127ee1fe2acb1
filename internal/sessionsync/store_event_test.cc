#include "internal/sessionsync/store_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/morvellanobserve/sanitize/fit.h"

namespace wispen::sessionsync {
namespace {

// The envelope is a polled, observed, local event at the given time; the
// model loses its provider; an unknown repository or branch stays unset.
TEST(StoreEventTest, EnvelopeAndSessionFacts) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772352309120));
  auto e = StoreEvent({.harness = "pi_cli",
                       .session_id = "s1",
                       .cwd = "/w",
                       .model = "anthropic/claude-x",
                       .repository = "https://example.com/r.git",
                       .branch = "main"},
                      at, "prompt.submitted", "prompt", "info", "Prompt submitted");
  EXPECT_EQ(e.harness.name, "pi_cli");
  EXPECT_EQ(e.harness.collection_method, "poll");
  EXPECT_EQ(e.event.action, "prompt.submitted");
  EXPECT_EQ(e.event.category, "prompt");
  EXPECT_EQ(e.event.fidelity, "observed");
  EXPECT_EQ(e.origin, "local");
  EXPECT_EQ(e.message, "Prompt submitted");
  EXPECT_EQ(e.timestamp, "2026-03-01T08:05:09.120000000Z");
  ASSERT_TRUE(e.session);
  EXPECT_EQ(e.session->id, "s1");
  EXPECT_EQ(e.session->working_directory, "/w");
  EXPECT_EQ(e.model, "claude-x");
  EXPECT_EQ(e.repository, "https://example.com/r.git");
  EXPECT_EQ(e.branch, "main");

  auto bare = StoreEvent({.harness = "qwen_code", .session_id = "s2"}, at, "session.started",
                         "session", "info", "Started");
  EXPECT_EQ(bare.model, "");
  EXPECT_EQ(bare.repository, "");
  EXPECT_EQ(bare.branch, "");
  ASSERT_TRUE(bare.session);
  EXPECT_EQ(bare.session->working_directory, "");
}

// A shell call's command goes to the tool, the event's command and its
// content, the content kept up to 4096 bytes.
TEST(StoreEventTest, SetShellCommand) {
  const auto expect_content = [](const morvellanobserve::Event& e, const std::string& cmd) {
    const auto want = morvellanobserve::RetainedContent(cmd, 4096);
    ASSERT_TRUE(want);
    ASSERT_TRUE(e.content);
    EXPECT_EQ(e.content->hash, want->hash);
    EXPECT_EQ(e.content->bytes, want->bytes);
    EXPECT_EQ(e.content->truncated, want->truncated);
    EXPECT_EQ(e.content->excerpts.size(), want->excerpts.size());
  };
  morvellanobserve::Event e;
  e.tool.emplace();
  e.tool->name = "bash";
  SetShellCommand(e, "ls -la");
  EXPECT_EQ(e.tool->name, "bash");
  EXPECT_EQ(e.tool->command, "ls -la");
  ASSERT_TRUE(e.command);
  EXPECT_EQ(e.command->command, "ls -la");
  EXPECT_TRUE(e.command->output.empty());
  expect_content(e, "ls -la");

  const std::string long_cmd(5000, 'x');
  SetShellCommand(e, long_cmd);
  EXPECT_EQ(e.tool->command, long_cmd);
  EXPECT_EQ(e.command->command, long_cmd);
  expect_content(e, long_cmd);
  EXPECT_NE(e.content->truncated, morvellanobserve::RetainedContent(long_cmd, 8192)->truncated);
}

}  // namespace
}  // namespace wispen::sessionsync
