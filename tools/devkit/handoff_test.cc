#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/handoff/detached.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::devkit {
Status RunHandoff(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

struct OpenerRun {
  json::Value out;
  std::string err;
};

OpenerRun Opener(const std::string& os, const std::string& mode, const std::string& env,
           const std::string& found, const std::string& dir = "/work/proj") {
  std::string input = R"({"os":")" + os + R"(","mode":")" + mode +
                      R"(","executable":"/opt/w/wispen","spec_path":"/h/launch-0123456789abcdef01234567.json","command_path":"/h/launch-0123456789abcdef01234567.command","launch_id":"0123456789abcdef01234567","plan_dir":")" +
                      dir + R"(","env":)" + env + R"(,"found":)" + found + "}";
  std::istringstream in(input);
  std::ostringstream out;
  std::vector<std::string> args{"opener"};
  Status s = RunHandoff(args, in, out);
  if (!s) return {{}, s.error().Message()};
  auto v = json::Parse(out.str());
  EXPECT_TRUE(v) << out.str();
  return {v ? *v : json::Value(), ""};
}

std::vector<std::string> OpenerArgs(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Value* a = v.Find("args")) {
    for (const auto& i : a->items()) out.push_back(i.text());
  }
  return out;
}

std::string OpenerStr(const json::Value& v, const char* key) {
  const json::Value* m = v.Find(key);
  return m ? m->text() : "";
}

TEST(DevkitHandoffTest, Openers) {
  const std::vector<std::string> child{"/opt/w/wispen", "handoff", "_launch", "--spec",
                                       "/h/launch-0123456789abcdef01234567.json"};
  struct Case {
    const char* name;
    std::string os, mode, env, found, dir;
    std::string terminal, program;
    std::vector<std::string> head;  // leading arguments
    bool child_follows, needs_script;
  };
  const Case cases[] = {
      {"windows terminal escapes ;", "windows", "new-terminal", "{}", R"(["wt.exe"])",
       "C:/a;b", "Windows Terminal", "/fake/bin/wt.exe",
       {"-w", "new", "new-tab", "--startingDirectory", "C:/a\\;b"}, true, false},
      {"cmux", "darwin", "new-terminal",
       R"({"CMUX_SOCKET_PATH":" /tmp/cmux.sock ","CMUX_WORKSPACE_ID":"ws1"})", R"(["cmux"])",
       "/p", "cmux", "/fake/bin/cmux",
       {"--socket", "/tmp/cmux.sock", "new-surface", "--type", "terminal", "--command",
        "'/h/launch-0123456789abcdef01234567.command'", "--focus", "true", "--workspace", "ws1"},
       false, true},
      {"terminal.app", "darwin", "auto", "{}", R"(["open"])", "/p", "Terminal.app",
       "/fake/bin/open", {"-a", "Terminal.app", "/h/launch-0123456789abcdef01234567.command"},
       false, true},
      {"foot", "linux", "new-terminal", R"({"DISPLAY":":0"})", R"(["foot"])", "/p", "foot",
       "/fake/bin/foot", {"--working-directory=/p"}, true, false},
      {"kitty", "linux", "new-terminal", R"({"DISPLAY":":0"})", R"(["kitty"])", "/p", "kitty",
       "/fake/bin/kitty", {"--directory", "/p"}, true, false},
      {"konsole", "linux", "new-terminal", R"({"DISPLAY":":0"})", R"(["konsole"])", "/p",
       "konsole", "/fake/bin/konsole", {"--workdir", "/p", "-e"}, true, false},
      {"wezterm", "linux", "new-terminal", R"({"DISPLAY":":0"})", R"(["wezterm"])", "/p",
       "wezterm", "/fake/bin/wezterm", {"start", "--cwd", "/p", "--"}, true, false},
      {"alacritty", "linux", "new-terminal", R"({"WAYLAND_DISPLAY":"w-0"})",
       R"(["alacritty"])", "/p", "alacritty", "/fake/bin/alacritty",
       {"--working-directory", "/p", "-e"}, true, false},
      {"gnome-terminal", "linux", "new-terminal", R"({"DISPLAY":":0"})",
       R"(["gnome-terminal","xterm"])", "/p", "gnome-terminal", "/fake/bin/gnome-terminal",
       {"--working-directory=/p", "--"}, true, false},
      {"xdg-terminal-exec first", "linux", "auto", R"({"DISPLAY":":0"})",
       R"(["xterm","xdg-terminal-exec"])", "/p", "xdg-terminal-exec",
       "/fake/bin/xdg-terminal-exec", {"--dir=/p", "--"}, true, false},
      {"xterm", "linux", "new-terminal", R"({"DISPLAY":":0"})", R"(["xterm"])", "/p", "xterm",
       "/fake/bin/xterm", {"-e"}, true, false},
      {"TERMINAL wins", "linux", "new-terminal", R"({"DISPLAY":":0","TERMINAL":"st"})",
       R"(["st","xterm"])", "/p", "st", "/fake/bin/st", {"-e"}, true, false},
      {"TERMINAL with a space is ignored", "linux", "new-terminal",
       R"({"DISPLAY":":0","TERMINAL":"my term"})", R"(["my term","kitty"])", "/p", "kitty",
       "/fake/bin/kitty", {"--directory", "/p"}, true, false},
      {"forwarded display over ssh", "linux", "auto",
       R"({"DISPLAY":"localhost:10.0","SSH_CONNECTION":"1 2 3 4"})", R"(["xterm","tmux"])",
       "/p", "xterm", "/fake/bin/xterm", {"-e"}, true, false},
      {"auto over ssh is tmux", "linux", "auto", R"({"DISPLAY":":0","SSH_TTY":"/dev/pts/1"})",
       R"(["xterm","tmux"])", "/p", "tmux", "/fake/bin/tmux",
       {"new-session", "-d", "-s", "wispen-handoff-01234567", "-c", "/p",
        "'/h/launch-0123456789abcdef01234567.command'"},
       false, true},
      {"auto without a terminal is tmux", "linux", "auto", R"({"DISPLAY":":0"})",
       R"(["tmux"])", "/p", "tmux", "/fake/bin/tmux",
       {"new-session", "-d", "-s", "wispen-handoff-01234567"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenerRun r = Opener(c.os, c.mode, c.env, c.found, c.dir);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(OpenerStr(r.out, "terminal"), c.terminal);
    EXPECT_EQ(OpenerStr(r.out, "program"), c.program);
    std::vector<std::string> args = OpenerArgs(r.out);
    ASSERT_GE(args.size(), c.head.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + c.head.size()), c.head);
    if (c.child_follows) {
      std::vector<std::string> rest(args.begin() + c.head.size(), args.end());
      if (c.os == "windows") {
        EXPECT_EQ(rest.size(), 5u);
      } else {
        EXPECT_EQ(rest, child);
      }
    }
    const json::Value* needs = r.out.Find("needs_script");
    ASSERT_TRUE(needs);
    EXPECT_EQ(needs->AsBool(), c.needs_script);
    if (c.terminal == "tmux") {
      EXPECT_EQ(OpenerStr(r.out, "attach"), "tmux attach -t wispen-handoff-01234567");
    }
  }
}

TEST(DevkitHandoffTest, OpenerErrors) {
  struct Case {
    std::string os, mode, env, found, err;
  } cases[] = {
      {"windows", "tmux", "{}", R"(["tmux"])",
       "tmux launch is not supported on Windows; use --launch new-terminal"},
      {"linux", "tmux", "{}", "[]", "launch with tmux: tmux was not found on PATH"},
      {"windows", "new-terminal", "{}", "[]",
       "open a new Windows terminal: neither wt.exe nor PowerShell was found"},
      {"darwin", "new-terminal", "{}", "[]", "open Terminal.app: open was not found"},
      {"freebsd", "new-terminal", "{}", "[]", "open a new terminal: unsupported platform freebsd"},
      {"linux", "new-terminal", R"({"DISPLAY":":0","SSH_CONNECTION":"x"})", R"(["xterm"])",
       "open a new Linux terminal: no local graphical display is available; use --launch tmux"},
      {"linux", "new-terminal", R"({"DISPLAY":":0"})", "[]",
       "open a new Linux terminal: no supported terminal emulator was found; set TERMINAL or use "
       "--launch tmux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(Opener(c.os, c.mode, c.env, c.found).err, c.err);
  }
}

// Decodes standard base64.
std::string OpenerUnbase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

TEST(DevkitHandoffTest, PowerShellScriptDecodes) {
  OpenerRun r = Opener("windows", "new-terminal", "{}", R"(["pwsh"])", "C:/Users/ü/proj");
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(OpenerStr(r.out, "terminal"), "PowerShell");
  std::vector<std::string> args = OpenerArgs(r.out);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2], "-EncodedCommand");
  std::string utf16 = OpenerUnbase64(args[3]);
  std::string script;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    // Only the basic plane appears here: the ü is one unit.
    unsigned u = static_cast<unsigned char>(utf16[i]) | static_cast<unsigned char>(utf16[i + 1]) << 8;
    if (u < 0x80) {
      script += static_cast<char>(u);
    } else {
      script += static_cast<char>(0xc0 | (u >> 6));
      script += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  const std::string head =
      "$d={param($s)[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($s))};"
      "Start-Process -FilePath (&$d '";
  ASSERT_EQ(script.substr(0, head.size()), head);
  std::vector<std::string> inner;
  size_t pos = head.size() - 6;
  while ((pos = script.find("(&$d '", pos)) != std::string::npos) {
    pos += 6;
    size_t end = script.find('\'', pos);
    inner.push_back(OpenerUnbase64(script.substr(pos, end - pos)));
    pos = end;
  }
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0], "/opt/w/wispen");
  EXPECT_EQ(inner[1], "handoff _launch --spec /h/launch-0123456789abcdef01234567.json");
  EXPECT_EQ(inner[2], "C:/Users/ü/proj");
}

TEST(DevkitHandoffTest, QuotesWindowsArguments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a b", "\"a b\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"", "\"\""},
      {"C:\\plain\\path", "C:\\plain\\path"},
  };
  for (const Case& c : cases) EXPECT_EQ(handoff::quoteWindowsArg(c.in), c.want) << c.in;
  EXPECT_EQ(handoff::windowsCommandLine({"a", "b c"}), "a \"b c\"");
  EXPECT_EQ(handoff::quotePOSIX("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(handoff::encodePowerShell("A😀"), "QQA92ADe");
}

}  // namespace
}  // namespace wispen::devkit
