#include "internal/endpoint/siempack/siempack.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::siempack {
namespace {

class SiempackTest : public testutil::TempHomeTest {};

TEST(SiempackEscape, EscaperFollowsTheFileName) {
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"a.json", "<a>&\"b\"\\", "\\u003ca\\u003e\\u0026\\\"b\\\"\\\\"},
      {"a.json", "x\xe2\x80\xa8y\xe2\x80\xa9", "x\\u2028y\\u2029"},
      {"a.json", "bad\xff\x01\t", "bad\\ufffd\\u0001\\t"},
      {"a.json", "del\x7f", "del\x7f"},
      {"a.json", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"vector.toml.tmpl", "C:\\Logs\\del\x7f", "C:\\\\Logs\\\\del\\u007f"},
      {"pack/x.toml", "a\"b", "a\\\"b"},
      {"a.yaml", "nel\xc2\x85", "nel\\u0085"},
      {"a.yml", "bom\xef\xbb\xbf del\x7f", "bom\\ufeff del\\u007f"},
      {"a.yaml", "<plain>", "\\u003cplain\\u003e"},
      {"s.sh", "a\\b$c`d\"e}f g", "a\\\\b\\$c\\`d\\\"e\"}\"f g"},
      {"s.sh.tmpl", "$HOME/x", "\\$HOME/x"},
      {"conf.YAML", "\"<x>\"", "\"<x>\""},
      {"notes.tmpl", "\"<x>\"", "\"<x>\""},
      {".tmpl", "\"x\"", "\"x\""},
      {"dir.d/file", "\"x\"", "\"x\""},
      {"dir.d\\file", "\"x\"", "\"x\""},
      {"rules.xml", "<\"&>", "<\"&>"},
      {"noext", "\\", "\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderLogPath(c.name, "{{LOG_PATH}}", c.path), c.want) << c.name << " " << c.path;
  }
  EXPECT_EQ(TOMLEscape("a\x7f"), "a\\u007f");
  EXPECT_EQ(JSONEscapeForString("a\x7f"), "a\x7f");
}

TEST(SiempackRender, FillsEveryPlaceholderInOnePass) {
  const std::string out = RenderLogPath(
      "vector.toml",
      "a={{LOG_PATH}} i={{INVENTORY_LOG_PATH}} b={{BACKFILL_LOG_PATH}} {{OTHER}} {{ {{LOG_PATH}",
      "/var/log/x/runtime.jsonl");
  EXPECT_EQ(out,
            "a=/var/log/x/runtime.jsonl i=/var/log/x/inventory_state.jsonl "
            "b=/var/log/x/cloud-backfill.jsonl {{OTHER}} {{ {{LOG_PATH}");
  // A path holding placeholder text is inserted literally, never re-scanned.
  EXPECT_EQ(RenderLogPath("x.txt", "[{{LOG_PATH}}]", "/a/{{LOG_PATH}}/{{INVENTORY_LOG_PATH}}"),
            "[/a/{{LOG_PATH}}/{{INVENTORY_LOG_PATH}}]");
  EXPECT_EQ(RenderLogPath("x.txt", "no placeholders {}", "/l"), "no placeholders {}");
}

TEST(SiempackRender, RetainedPathsAreFiftyOneQuotedEscapedPaths) {
  const std::string out =
      RenderLogPath("vector.toml.tmpl", "[\"{{RETAINED_LOG_PATHS}}\"]", "C:\\Logs\\runtime.jsonl");
  EXPECT_TRUE(out.starts_with("[\"C:\\\\Logs\\\\runtime.jsonl\", \"C:\\\\Logs\\\\runtime.jsonl.1\", "))
      << out;
  EXPECT_TRUE(out.ends_with(", \"C:\\\\Logs\\\\runtime.jsonl.50\"]")) << out;
  size_t quotes = 0;
  for (size_t p = out.find("\", \""); p != std::string::npos; p = out.find("\", \"", p + 1)) {
    ++quotes;
  }
  EXPECT_EQ(quotes, 50u);
}

TEST(SiempackPaths, SiblingLogs) {
  EXPECT_EQ(InventoryLogPath(""), "inventory_state.jsonl");
  EXPECT_EQ(BackfillLogPath(""), "cloud-backfill.jsonl");
  EXPECT_EQ(InventoryLogPath("runtime.jsonl"), "inventory_state.jsonl");
  EXPECT_EQ(BackfillLogPath("/var/log/x/runtime.jsonl"), "/var/log/x/cloud-backfill.jsonl");
  EXPECT_EQ(InventoryLogPath("/var/log/x/runtime.jsonl"), "/var/log/x/inventory_state.jsonl");
  EXPECT_EQ(Mode("smoke.sh"), 0755u);
  EXPECT_EQ(Mode("README.md"), 0644u);
  EXPECT_EQ(Mode("smoke.sh.tmpl"), 0644u);
}

const StoredFile kFiles[] = {
    {"pack/README.md", "read {{LOG_PATH}}\n"},
    {"pack/smoke.sh.tmpl", "LOG=\"${WISPEN_LOG:-{{LOG_PATH}}}\"\n"},
    {"pack/conf.json.tmpl", "{\"path\":\"{{LOG_PATH}}\"}\n"},
};

Pack TestPack(std::vector<PackAsset> assets) {
  return Pack{"demo", StoredTree(kFiles), "/default/runtime.jsonl", "wispen-demo-pack",
              std::move(assets)};
}

mode_t FileMode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SiempackTest, InstallWritesTheAssetsWithTheirModes) {
  const Pack pack = TestPack({{"pack/README.md", "README.md", false},
                              {"pack/smoke.sh.tmpl", "smoke.sh", true},
                              {"pack/conf.json.tmpl", "conf.json", true}});
  // Defaults: the pack's folder under the working directory and its log path.
  ASSERT_TRUE(pack.Install("", ""));
  const auto dir = std::filesystem::current_path() / "wispen-demo-pack";
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "README.md"), "read {{LOG_PATH}}\n");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "smoke.sh"),
            "LOG=\"${WISPEN_LOG:-/default/runtime.jsonl}\"\n");
  EXPECT_EQ(FileMode(dir / "smoke.sh"), 0755u);
  EXPECT_EQ(FileMode(dir / "README.md"), 0644u);

  // Installing again over it replaces every file's content.
  const auto out = TempDir() / "a" / "b";
  ASSERT_TRUE(pack.Install(out, "/x/$y}/runtime.jsonl"));
  ASSERT_TRUE(pack.Install(out, "/x/<z>/runtime.jsonl"));
  EXPECT_EQ(testutil::ReadFileOrDie(out / "smoke.sh"),
            "LOG=\"${WISPEN_LOG:-/x/<z>/runtime.jsonl}\"\n");
  EXPECT_EQ(testutil::ReadFileOrDie(out / "conf.json"),
            "{\"path\":\"/x/\\u003cz\\u003e/runtime.jsonl\"}\n");
}

TEST_F(SiempackTest, MissingAssetFailsBeforeAnythingIsWritten) {
  const Pack pack =
      TestPack({{"pack/README.md", "README.md", false}, {"pack/gone.toml", "gone.toml", false}});
  const auto out = TempDir() / "out";
  Status s = pack.Install(out, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "demo pack asset \"pack/gone.toml\": open pack/gone.toml: file does not exist");
  EXPECT_TRUE(errors::Is(s.error(), sys::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(out));

  auto r = pack.Render("pack/conf.json.tmpl", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"path\":\"/default/runtime.jsonl\"}\n");
}

TEST_F(SiempackTest, InstallReportsTheWriteErrorAndKeepsEarlierFiles) {
  const auto out = TempDir() / "out";
  std::filesystem::create_directories(out / "b.txt");  // a folder where a file must go
  const std::vector<File> files{{"a.txt", "A", false}, {"b.txt", "B", false}, {"c.txt", "C", false}};
  Status s = Install(out, files, "/l");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("b.txt"), std::string::npos) << s.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(out / "a.txt"), "A");
  EXPECT_FALSE(std::filesystem::exists(out / "c.txt"));
}

}  // namespace
}  // namespace wispen::endpoint::siempack
