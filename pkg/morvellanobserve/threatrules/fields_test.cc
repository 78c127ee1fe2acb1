#include "pkg/morvellanobserve/threatrules/fields.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::threatrules {
namespace {

TEST(FieldsTest, EventFieldsWithTheirTypes) {
  auto fields = EventFields();
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(std::is_sorted(fields.begin(), fields.end(),
                             [](const Field& a, const Field& b) { return a.path < b.path; }));
  auto type_of = [&](std::string path) -> std::string {
    for (const auto& f : fields)
      if (f.path == path) return f.type;
    return "(absent)";
  };
  EXPECT_EQ(type_of("event.action"), "string");
  EXPECT_EQ(type_of("sequence"), "uint");
  EXPECT_EQ(type_of("field_truncated"), "bool");
  EXPECT_EQ(type_of("command.exit_code"), "int");
  EXPECT_EQ(type_of("gen_ai.evaluation.score.value"), "double");
  EXPECT_EQ(type_of("content.excerpts"), "list(morvellanobserve.ContentExcerpt)");
  EXPECT_EQ(type_of("command.parsed_commands"), "list(morvellanobserve.ParsedCommand)");
  EXPECT_EQ(type_of("gen_ai.request.stop_sequences"), "list(string)");
  EXPECT_EQ(type_of("gen_ai.tool.call.arguments_text"), "string");
  EXPECT_EQ(type_of("content.excerpt_scan.plan"), "string");
  for (std::string hidden : {"tool.argument", "raw", "gen_ai.tool.call.arguments", "gen_ai.system_instructions",
                             "content.excerpts.text"})
    EXPECT_EQ(type_of(hidden), "(absent)") << hidden;
  EXPECT_EQ(fields.size(), 177u);

  std::string list = RenderFieldsList();
  EXPECT_EQ(list.substr(0, list.find('\n') + 1), "e.approval.decision" + std::string(44 - 17, ' ') + " string\n");
  EXPECT_NE(list.find("\ne.gen_ai.usage.cache_creation.ephemeral_1h_input_tokens int\n"), std::string::npos);
}

TEST(FieldsTest, SpecAndDerivedMembers) {
  std::vector<std::string> paths;
  for (const auto& f : SpecFieldList()) paths.push_back(f.path + " " + f.version);
  std::vector<std::string> want = {
      "command.parsed_commands[].package_installs v2.3", "gen_ai.tool.call.arguments_text v2.2",
      "content.excerpts v2.1", "content.excerpt_scan v2.1", "command.parsed_commands[].args v2.0",
      "command.parsed_commands[].file_writes v2.0", "command.parsed_commands[].cwd v2.0",
      "command.parsed_commands[].file_reads v2.0", "command.parsed_commands[].script_sends v2.0",
      "command.parsed_commands[].socket_redirects v2.0", "command.parsed_commands[].earlier_stages v2.0",
      "command.parsed_commands[].later_stages v2.0", "command.parsed_commands[].runs_read v2.0",
      "command.parsed_commands[].span v2.0", "command.parsed_incomplete v2.0", "command.parsed_commands v1.2"};
  EXPECT_EQ(paths, want);
  EXPECT_EQ(DerivedFields(),
            (std::vector<std::string>{"command.parsed_commands", "command.parsed_incomplete",
                                      "gen_ai.system_instructions_text", "gen_ai.tool.call.arguments_text",
                                      "gen_ai.tool.call.result_text"}));
  EXPECT_EQ(SpecNote("gen_ai.tool.call.arguments_text"), " (spec v2.2)");
  EXPECT_EQ(SpecNote("gen_ai.tool.call.result_text"), "");
}

TEST(FieldsTest, MarkdownReference) {
  std::string md = RenderFieldsMarkdown();
  EXPECT_EQ(md.rfind("# Threat Rules \xe2\x80\x94 Event field reference\n\nGenerated from the Wispen `Event` schema.", 0),
            0u);
  EXPECT_NE(md.find("| Field | Type |\n|---|---|\n| `e.approval.decision` | string |\n"), std::string::npos);
  size_t a = md.find("- `e.command.parsed_commands` (spec v1.2): `command.command` read as a bash command line:\n"
                     "  one entry per command it runs");
  size_t b = md.find("- `e.command.parsed_incomplete` (spec v2.0): true when");
  size_t c = md.find("- `e.gen_ai.system_instructions_text`: `gen_ai.system_instructions` as text");
  size_t d = md.find("- `e.gen_ai.tool.call.arguments_text` (spec v2.2): ");
  size_t e = md.find("- `e.gen_ai.tool.call.result_text`: ");
  ASSERT_NE(a, std::string::npos);
  EXPECT_TRUE(a < b && b < c && c < d && d < e && e != std::string::npos);
  EXPECT_NE(md.find("  The first 4096 bytes are read;"), std::string::npos);
  EXPECT_NE(md.find("(more than 256 commands,"), std::string::npos);
  EXPECT_NE(md.find("the whole is capped at 65536 bytes."), std::string::npos);
  EXPECT_NE(md.find("| `name` | string | v1.2 | The base name"), std::string::npos);
  EXPECT_NE(md.find("| `env` | map(string, string) | v1.2 |"), std::string::npos);
  EXPECT_NE(md.find("| `file_effects` | list({path, op}) | v1.2 |"), std::string::npos);
  EXPECT_NE(md.find("| `package_installs` | list({ecosystem, spec, name, version, source, registry}) | v2.3 |"),
            std::string::npos);
  EXPECT_NE(md.find("| `earlier_stages` | list(int) | v2.0 |"), std::string::npos);
  EXPECT_NE(md.find("`c.args.matches(\"(?m)^auth\\ntoken$\")`"), std::string::npos);
  EXPECT_TRUE(md.ends_with(" and the loop or the line when it is in a loop or a function. |\n"));
}

TEST(FieldsTest, UndefinedFieldFailsValidation) {
  auto r = DecodeRule(
      "id: x\nversion: 1\ntitle: T\nseverity: low\nstatus: experimental\nposture: detect\n"
      "match: 'e.command.nope == \"\"'\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n");
  ASSERT_TRUE(r);
  auto st = r->Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("match: compile match: ERROR: <input>:1:10: undefined field 'nope'", 0), 0u)
      << st.error().Message();
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
