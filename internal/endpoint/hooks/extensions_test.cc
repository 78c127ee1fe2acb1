#include "internal/endpoint/hooks/extensions.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/plugin_test.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class ExtensionTest : public PluginFileTest {
 protected:
  // The member of the runtime whose hook command word is `platform`, as its
  // descriptor gives it (no folder).
  static managedExtension Member(std::string_view platform) {
    auto runtime = runtimes::catalog::FindPlatform(platform);
    EXPECT_TRUE(runtime.has_value()) << platform;
    return managedExtensionOf(runtime.value_or(runtimes::catalog::Runtime{}), nullptr);
  }
};

TEST_F(ExtensionTest, RenderArgumentVectorAndPlaceholders) {
  struct Case {
    const char* name;
    std::string templ;
    std::string log, config;
    std::string want;  // the whole text, or the error
    bool fails = false;
  };
  const std::string head = "// __WISPEN_MANAGED_MARKER__\nconst argv = ";
  const Case cases[] = {
      {"all flags", head + "[\"__WISPEN_ARGV__\"];\n", "/l/r.jsonl", "/c.json",
       "// wispen-managed-pi-extension:v1\nconst argv = "
       "[\"/h/a\\u0026b\\u003cc\\u003e\",\"--platform\",\"pi\",\"--log\",\"/l/r.jsonl\","
       "\"--config\",\"/c.json\",\"pi-event\"];\n"},
      {"no log, no config", head + "[\"__WISPEN_ARGV__\"]; // [\"__WISPEN_ARGV__\"]\n", "", "",
       "// wispen-managed-pi-extension:v1\nconst argv = "
       "[\"/h/a\\u0026b\\u003cc\\u003e\",\"--platform\",\"pi\",\"pi-event\"]; // "
       "[\"/h/a\\u0026b\\u003cc\\u003e\",\"--platform\",\"pi\",\"pi-event\"]\n"},
      {"space after the bracket", head + "[ \"__WISPEN_ARGV__\"];\n", "", "",
       "pi extension template is missing the [\"__WISPEN_ARGV__\"] placeholder", true},
      {"stray placeholder", head + "[\"__WISPEN_ARGV__\"]; const x = \"__WISPEN_X\";\n", "", "",
       "pi extension template contains unresolved Wispen placeholders", true},
  };
  const fs::path handler = "/h/a&b<c>";
  for (const Case& c : cases) {
    managedExtension ext = Member("pi");
    ext.templateText = c.templ;
    auto text = ext.render(handler, c.log, c.config);
    if (c.fails) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().Message(), c.want) << c.name;
      // Nothing is written when rendering fails.
      const fs::path file = TempDir() / c.name / "wispen.ts";
      fs::create_directories(file.parent_path());
      EXPECT_FALSE(ext.install(file, handler, c.log, c.config)) << c.name;
      EXPECT_FALSE(fs::exists(file)) << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
    EXPECT_TRUE(extensionReferencesBinary(*text, handler.string())) << c.name;
    EXPECT_FALSE(extensionReferencesBinary(*text, "/h/other")) << c.name;
    EXPECT_FALSE(extensionReferencesBinary(*text, "")) << c.name;
  }

  // The carried templates: marker, title, managing command, nothing left over.
  struct Carried {
    const char* platform;
    std::string title;
  };
  const Carried carried[] = {
      {"amp", "// Wispen endpoint telemetry plugin for Amp."},
      {"omo",
       "// Wispen endpoint telemetry extension for Senpi (the standalone edition of "
       "oh-my-openagent)."},
      {"omp", "// Wispen endpoint telemetry extension for Oh My Pi."},
      {"pi", "// Wispen endpoint telemetry extension for Pi."},
      {"prime", "// Wispen endpoint telemetry extension for Prime Agent."},
  };
  for (const Carried& c : carried) {
    const managedExtension ext = Member(c.platform);
    auto text = ext.render("/h/wispen-hooks", "/l", "/c");
    ASSERT_TRUE(text) << ext.platform << ": " << text.error().Message();
    EXPECT_TRUE(text->starts_with("// " + ext.marker + "\n" + c.title +
                                  "\n// Managed by wispen endpoint hooks install --harness " +
                                  ext.platform + ".\n"))
        << text->substr(0, 300);
    EXPECT_NE(text->find("export async function sendToWispen"), std::string::npos);
  }
  EXPECT_TRUE(ExtensionTemplate("cline").starts_with(
      "// __WISPEN_MANAGED_MARKER__\n// Wispen endpoint telemetry plugin for Cline.\n"));
  EXPECT_EQ(ExtensionTemplate("shared"), "");
  EXPECT_EQ(ExtensionTemplate("nope"), "");
}

// Every member installs its own file at the project level, rewrites it in
// place and removes it again, as the hook commands reach it (its row of the
// target table).
TEST_F(ExtensionTest, ProjectInstallForEveryMember) {
  struct Case {
    const char* platform;
    std::string file, marker, message;
  };
  const Case members[] = {
      {"amp", ".amp/plugins/wispen.ts", "wispen-managed-amp-plugin:v1",
       "Amp endpoint hooks installed"},
      {"omo", ".omo/agent/extensions/wispen.ts", "wispen-managed-omo-extension:v1",
       "Senpi endpoint hooks installed"},
      {"omp", ".omp/extensions/wispen.ts", "wispen-managed-omp-extension:v1",
       "Oh My Pi endpoint hooks installed"},
      {"pi", ".pi/extensions/wispen.ts", "wispen-managed-pi-extension:v1",
       "Pi endpoint hooks installed"},
      {"prime", ".prime/agent/extensions/wispen.ts", "wispen-managed-prime-extension:v1",
       "Prime Agent endpoint hooks installed"},
  };
  for (const Case& m : members) {
    SCOPED_TRACE(m.platform);
    auto runtime = runtimes::catalog::FindPlatform(m.platform);
    ASSERT_TRUE(runtime.has_value());
    const TargetOps* ops = TargetRowOf(*runtime);
    ASSERT_NE(ops, nullptr);
    auto status = ops->install("project", "", true);
    ASSERT_TRUE(status) << m.file << ": " << status.error().Message();
    EXPECT_EQ(status->Path, m.file);
    EXPECT_EQ(status->Message, m.message);
    EXPECT_EQ(FirstLine(Work() / m.file), "// " + m.marker);
    // A reinstall rewrites the own file in place.
    ASSERT_TRUE(ops->install("project", "/tmp/other.jsonl", true)) << m.file;
    EXPECT_NE(testutil::ReadFileOrDie(Work() / m.file).find("/tmp/other.jsonl"),
              std::string::npos);
    auto removed = ops->uninstall("project", "", true);
    ASSERT_TRUE(removed) << m.file;
    EXPECT_FALSE(fs::exists(Work() / m.file)) << m.file;
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
