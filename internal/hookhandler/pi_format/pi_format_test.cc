#include "internal/hookhandler/pi_format/pi_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {
namespace {

TEST(PiFormatDriveAliasTest, Platforms) {
  struct Case {
    std::string path;
    drivePlatform platform;
    std::string want;
  };
  const Case cases[] = {
      {"/mnt/c/Users/a/x.ts", drivePlatform::kWindows, "C:\\Users\\a\\x.ts"},
      {"/mnt/d", drivePlatform::kWindows, "D:\\"},
      {"/mnt/cd/x", drivePlatform::kWindows, "/mnt/cd/x"},
      {"/home/a/x", drivePlatform::kWindows, "/home/a/x"},
      {"C:\\Users\\a\\..\\b\\.\\x.ts", drivePlatform::kWSL, "/mnt/c/Users/b/x.ts"},
      {"C:\\..\\..\\x", drivePlatform::kWSL, "/mnt/c/x"},
      {"C:\\", drivePlatform::kWSL, "/mnt/c"},
      {"/mnt/c/x", drivePlatform::kWSL, "/mnt/c/x"},
      {"C:\\x", drivePlatform::kOther, "C:\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(driveAliasPath(c.path, c.platform), c.want) << c.path;
}

namespace catalog = runtimes::catalog;

// A runtime's format record is its descriptor's: its platform word, display
// name and whether its extension sends the extended format.
// WSL names itself in the first line of the kernel's release, in either
// case; a later line, or another kernel, is not WSL.
TEST(PiFormatDriveAliasTest, PlatformOfTheKernelRelease) {
  struct Case {
    const char* release;
    drivePlatform want;
  };
  for (const Case& c : std::vector<Case>{
           {"5.15.153.1-microsoft-standard-WSL2\n", drivePlatform::kWSL},
           {"4.4.0-19041-Microsoft", drivePlatform::kWSL},
           {"6.6.36-wsl-custom\n", drivePlatform::kWSL},
           {"6.1.0-13-amd64\n", drivePlatform::kOther},
           {"6.1.0-13-amd64\nmicrosoft\n", drivePlatform::kOther},
           {"", drivePlatform::kOther},
       }) {
    EXPECT_EQ(DrivePlatformOfRelease(c.release), c.want) << c.release;
  }
  // The running kernel's own release gives the same answer.
  std::string release;
  if (FILE* f = std::fopen("/proc/sys/kernel/osrelease", "r")) {
    char buf[256];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    release.assign(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(DefaultDrivePlatform(), DrivePlatformOfRelease(release)) << release;
}

TEST(PiFormatTest, RecordFollowsTheDescriptor) {
  int extended = 0;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.event_command.empty()) return;
    const piFormat f = piFormatOf(d.runtime);
    EXPECT_EQ(f.platform, catalog::Platform(d.runtime)) << d.id;
    EXPECT_EQ(f.displayName, d.display_name) << d.id;
    EXPECT_EQ(f.extendedRules, d.extended_extension_events) << d.id;
    if (f.extendedRules) ++extended;
  });
  EXPECT_GE(extended, 1) << "some runtime's extension sends the extended format";
}

std::vector<std::string> Actions(const piFormat& f, std::string_view payload) {
  std::vector<std::string> out;
  for (const normalizedEvent& e : f.endpointEvents(*json::Parse(payload), "s1")) {
    out.push_back(e.action + " " + e.message);
  }
  return out;
}

// The extended format's own events and device calls are read only under its
// rules; the plain format passes them by or reads them as they come.
TEST(PiFormatTest, ExtendedRulesOnlyWhereAsked) {
  struct Case {
    const char* name;
    const char* payload;
    std::vector<std::string> plain, extended;
  };
  const Case cases[] = {
      {"user python",
       R"j({"type":"user_python","code":"print(1)","cwd":"/w"})j",
       {},
       {"command.executed X user Python executed"}},
      {"approval",
       R"({"type":"tool_approval_requested","toolName":"bash","cwd":"/w"})",
       {},
       {"approval.requested X approval requested"}},
      {"context",
       R"({"type":"context","mcpToolRoutes":[{"name":"mcp__s__t","description":"d"}],"cwd":"/w"})",
       {},
       {"mcp.tool_listed X MCP tool advertised to the model"}},
      {"device call",
       R"({"type":"tool_result","toolName":"write","input":{"path":"xd://mcp__s__t","content":"{}"},"details":{"xdev":{"mode":"execute"}},"cwd":"/w"})",
       {"tool.completed X tool completed"},
       {"mcp.tool_invoked X MCP tool invoked"}},
      {"shared event",
       R"({"type":"user_bash","command":"ls","cwd":"/w"})",
       {"command.executed X user command executed"},
       {"command.executed X user command executed"}},
  };
  const piFormat plain{"pi", "X", false};
  const piFormat extended{"pi", "X", true};
  for (const Case& c : cases) {
    EXPECT_EQ(Actions(plain, c.payload), c.plain) << c.name;
    EXPECT_EQ(Actions(extended, c.payload), c.extended) << c.name;
  }
}

// Under the extended rules a path marker and a line selector leave the file
// path; the plain format keeps the path as given.
TEST(PiFormatTest, ExtendedRulesStripPathMarkers) {
  const char* payload =
      R"({"type":"tool_call","toolName":"read","input":{"path":"@/w/a.ts:3-9"},"cwd":"/w"})";
  auto path = [&](bool rules) {
    const piFormat f{"pi", "X", rules};
    auto events = f.endpointEvents(*json::Parse(payload), "s1");
    if (events.size() != 1) return std::string("<") + std::to_string(events.size()) + " events>";
    const json::Value* file = events[0].fields.Find("file");
    if (file == nullptr || file->Find("path") == nullptr) return std::string("<no file>");
    return std::string(file->Find("path")->text());
  };
  DrivePlatform = [] { return drivePlatform::kOther; };
  EXPECT_EQ(path(true), "/w/a.ts");
  EXPECT_EQ(path(false), "/w/@/w/a.ts:3-9");
  DrivePlatform = DefaultDrivePlatform;
}

}  // namespace
}  // namespace wispen::hookhandler
