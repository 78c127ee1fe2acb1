#include "internal/settingsfile/settingsfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testutil/testutil.h"

namespace wispen::settingsfile {
namespace {

TEST(SettingsFileProblem, NamesTheLineOfEachFormat) {
  struct Case {
    const char* name;
    Format format;
    std::string text;
    std::optional<std::string> want;  // nullopt: reads
  } cases[] = {
      {"json object", Format::kJson, "{\"a\": 1}\n", std::nullopt},
      {"json with comments and a trailing comma", Format::kJson,
       "{\n  // mine\n  \"a\": [1, 2,],\n}\n", std::nullopt},
      {"blank json", Format::kJson, " \n", std::nullopt},
      {"json cut short", Format::kJson, "{\n  \"log_path\": ",
       "line 2 column 15: unexpected end of JSON input"},
      {"json with a stray character", Format::kJson, "{\n  \"a\": 1,\n  x\n}\n",
       "line 3 column 3: invalid character 'x' looking for beginning of object key string"},
      {"json array root", Format::kJson, "[1]\n", "the document is not a JSON object"},
      {"toml", Format::kToml, "[otel]\nenvironment = \"dev\"\n", std::nullopt},
      {"toml unterminated string", Format::kToml, "model = \"gpt\n[x]\n",
       "line 1 column 13: Error while parsing string: unescaped control characters other than "
       "TAB (U+0009) are explicitly prohibited"},
      {"toml repeated key", Format::kToml, "a = 1\na = 2\n",
       "line 2 column 5: Error while parsing key-value pair: cannot redefine existing integer 'a'"},
      {"yaml", Format::kYaml, "hooks:\n  - a\n", std::nullopt},
      {"yaml unclosed flow", Format::kYaml, "a: [1, 2\nb: 3\n", "line 2: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Problem(c.text, c.format);
    if (!c.want) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    EXPECT_EQ(got.value_or("(reads)"), *c.want);
  }
}

TEST(SettingsFileProblem, FormatsByNameAndExtension) {
  EXPECT_EQ(FormatNamed("JSONC"), Format::kJson);
  EXPECT_EQ(FormatNamed("yml"), Format::kYaml);
  EXPECT_EQ(FormatNamed("metadata_only"), std::nullopt);
  EXPECT_EQ(FormatOfPath("/h/.codex/config.toml"), Format::kToml);
  EXPECT_EQ(FormatOfPath("/h/.goose/config.yaml"), Format::kYaml);
  EXPECT_EQ(FormatOfPath("/h/.claude/settings.json"), Format::kJson);
  EXPECT_EQ(FormatOfPath("/h/.pi/extension.ts"), std::nullopt);
  EXPECT_EQ(FormatOfPath("/h/README"), std::nullopt);
}

class SettingsFileCheckTest : public testutil::TempHomeTest {};

TEST_F(SettingsFileCheckTest, OnlyAFileThatWasReadCanBeBroken) {
  const auto dir = TempDir();
  testutil::WriteFileOrDie(dir / "config.toml", "model = \"gpt\n");
  auto broken = CheckFile(dir / "config.toml", Format::kToml);
  ASSERT_TRUE(broken);
  EXPECT_EQ(Describe(*broken),
            (dir / "config.toml").string() +
                " does not parse (line 1 column 13: Error while parsing string: unescaped control "
                "characters other than TAB (U+0009) are explicitly prohibited)");
  testutil::WriteFileOrDie(dir / "good.toml", "a = 1\n");
  EXPECT_FALSE(CheckFile(dir / "good.toml", Format::kToml));
  EXPECT_FALSE(CheckFile(dir / "missing.toml", Format::kToml));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(CheckFile(dir / "fifo.json", Format::kJson));
}

}  // namespace
}  // namespace wispen::settingsfile
