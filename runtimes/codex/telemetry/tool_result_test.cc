#include "runtimes/codex/telemetry/tool_result.h"

#include <gtest/gtest.h>

namespace wispen::codexsession {
namespace {

TEST(CodexToolResult, McpCalls) {
  CodexToolResultInput in;
  in.name = " get_file ";
  in.namespace_ = "mcp__github";
  in.call_id = " c1 ";
  in.arguments = json::Value::String("{\"path\":\"a\"}");
  in.output = "contents";
  auto f = NormalizeCodexToolResult(in);
  EXPECT_EQ(f.action, "mcp.tool_invoked");
  EXPECT_EQ(f.category, "mcp");
  EXPECT_EQ(f.message, "Codex MCP tool completed");
  EXPECT_EQ(f.severity, "info");
  EXPECT_EQ(f.tool->name, "mcp__github__get_file");
  EXPECT_EQ(f.mcp->server, "github");
  EXPECT_EQ(f.mcp->tool, "get_file");
  EXPECT_EQ(f.gen_ai_tool->call->id, "c1");
  EXPECT_TRUE(f.gen_ai_tool->call->arguments.is_object());
  EXPECT_EQ(f.gen_ai_tool->call->result, json::Value::String("contents"));
  ASSERT_TRUE(f.content);
  EXPECT_EQ(f.content->bytes, 8);

  in.namespace_ = "mcp__";
  f = NormalizeCodexToolResult(in);
  EXPECT_EQ(f.action, "tool.completed");
  EXPECT_EQ(f.tool->name, "get_file");

  in.namespace_ = "";
  in.name = "mcp__fs__read";
  f = NormalizeCodexToolResult(in);
  EXPECT_EQ(f.mcp->server, "fs");
  EXPECT_EQ(f.mcp->tool, "read");
  EXPECT_EQ(f.tool->name, "mcp__fs__read");
  in.name = "mcp__fs";
  EXPECT_FALSE(NormalizeCodexToolResult(in).mcp);
}

TEST(CodexToolResult, ShellExitCodes) {
  struct Case {
    std::string output;
    bool failed;
    std::optional<int64_t> code;
    std::string severity;
  } cases[] = {
      {"Exit code: 2\nOutput:\nboom", false, 2, "medium"},
      {"Process exited with code 0\n", false, 0, "info"},
      {"Process exited with code 0\n", true, 0, "medium"},
      {"Exit code: abc\nExit code: 1", false, std::nullopt, "info"},
      {"Output:\nExit code: 1", false, std::nullopt, "info"},
      {"plain output", false, std::nullopt, "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    CodexToolResultInput in;
    in.name = "exec_command";
    in.arguments = json::Value::String("{\"cmd\":\"ls -la\"}");
    in.output = c.output;
    in.failed = c.failed;
    in.duration_ms = 7;
    auto f = NormalizeCodexToolResult(in);
    EXPECT_EQ(f.action, "command.executed");
    EXPECT_EQ(f.message, "Codex command completed");
    ASSERT_TRUE(f.command);
    EXPECT_EQ(f.command->command, "ls -la");
    EXPECT_EQ(f.tool->command, "ls -la");
    EXPECT_EQ(f.command->exit_code, c.code);
    EXPECT_EQ(f.command->duration_ms, 7);
    EXPECT_EQ(f.severity, c.severity);
    EXPECT_TRUE(f.gen_ai_tool->call->result.is_null());
  }
  CodexToolResultInput raw;
  raw.name = "shell";
  raw.arguments = json::Value::String("  echo hi ");
  raw.output = std::string(5000, 'x');
  raw.truncated = true;
  auto f = NormalizeCodexToolResult(raw);
  EXPECT_EQ(f.command->command, "echo hi");
  EXPECT_TRUE(f.content->truncated);
}

TEST(CodexToolResult, ViewImageAndGeneric) {
  CodexToolResultInput in;
  in.name = "view_image";
  in.arguments = json::Value::String("{\"path\":\" /tmp/a.png \"}");
  auto f = NormalizeCodexToolResult(in);
  EXPECT_EQ(f.action, "file.read");
  EXPECT_EQ(f.file->path, "/tmp/a.png");
  EXPECT_EQ(f.file->operation, "read");
  EXPECT_EQ(f.tool->path, "/tmp/a.png");
  in.failed = true;
  f = NormalizeCodexToolResult(in);
  EXPECT_EQ(f.action, "tool.failed");
  EXPECT_EQ(f.message, "Codex tool failed");
  EXPECT_TRUE(f.file);
  in.name = "View_Image";
  in.failed = false;
  f = NormalizeCodexToolResult(in);
  EXPECT_EQ(f.action, "tool.completed");
  EXPECT_FALSE(f.file);
}

}  // namespace
}  // namespace wispen::codexsession
