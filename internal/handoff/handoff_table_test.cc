#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handoff/handoff_row.h"
#include "internal/handoff/session.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::handoff {
namespace {

namespace catalog = runtimes::catalog;
using Args = std::vector<std::string>;

// Every runtime hand-over lists has a row, and no other.
TEST(HandoffTable, RowExactlyWhereHandOverListsTheRuntime) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    EXPECT_EQ(HandoffRowOf(d.runtime) != nullptr, HasHandoffRow(d)) << d.id;
  });
}

// The arguments each runtime is started again with, from its row.
TEST(HandoffTable, ArgumentsOfEachRuntime) {
  struct Case {
    const char* id;
    Session session;
    std::optional<Args> resume;  // nullopt: this session is not reopened
    std::optional<Args> fresh;   // nullopt: it cannot start from a brief
    bool directory_bound = false;
  };
  const Session plain{.ID = "id1", .SourcePath = "/s/f.jsonl", .Key = "k1"};
  const Session sub{.ID = "id1", .SourcePath = "/s/f.jsonl", .Subagent = true};
  const std::vector<Case> cases = {
      {"claude_code", plain, Args{"--resume", "id1"}, Args{"P"}},
      {"claude_code", Session{.ID = "id1", .SourcePath = "/r.jsonl", .Store = "recorded"},
       Args{"--resume", "/r.jsonl"}, Args{"P"}},
      {"claude_code", sub, std::nullopt, Args{"P"}},
      {"codex_cli", plain, Args{"resume", "id1"}, Args{"P"}},
      {"opencode", plain, Args{"--session", "id1"}, Args{"--prompt", "P"}},
      {"kilo_code", plain, Args{"--session", "id1"}, Args{"--prompt", "P"}},
      {"pi_cli", plain, Args{"--session", "/s/f.jsonl"}, Args{"--", "P"}},
      {"prime_agent", sub, std::nullopt, Args{"--", "P"}},
      {"factory", plain, Args{"--resume", "id1"}, Args{"P"}},
      {"hermes", plain, Args{"--resume", "id1"}, std::nullopt},
      {"grok", plain, Args{"--permission-mode", "default", "--resume", "id1"},
       Args{"--permission-mode", "default", "P"}, true},
      {"openclaw_gateway", plain, Args{"tui", "--session", "k1"},
       Args{"tui", "--session", newHandoffSessionKey("P"), "--message", "P"}},
      {"gemini_cli", plain, std::nullopt,
       Args{"--approval-mode", "default", "--prompt-interactive", "P"}},
      {"kiro", plain, std::nullopt, Args{"chat", "P"}},
      {"codex_cli", Session{.ID = "-x"}, std::nullopt, Args{"P"}},
  };
  for (const Case& c : cases) {
    const Runtime* row = LookupRuntime(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    ASSERT_NE(row->Launcher, nullptr) << c.id;
    const Launcher& l = *row->Launcher;
    std::optional<Args> resume;
    if (l.ResumeArgs) resume = l.ResumeArgs(c.session);
    EXPECT_EQ(resume, c.resume) << c.id << " " << c.session.ID;
    std::optional<Args> fresh;
    if (l.NewArgs) fresh = l.NewArgs("P");
    EXPECT_EQ(fresh, c.fresh) << c.id;
    EXPECT_EQ(l.DirectoryBound, c.directory_bound) << c.id;
  }
}

// A runtime listed without arguments or a store of its own has no launcher
// and no source.
TEST(HandoffTable, ListedWithoutLauncher) {
  for (const char* id : {"deepseek_harness", "zed_agent"}) {
    const Runtime* row = LookupRuntime(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->Launcher, nullptr) << id;
    EXPECT_FALSE(static_cast<bool>(row->NewSource)) << id;
  }
}

}  // namespace
}  // namespace wispen::handoff
