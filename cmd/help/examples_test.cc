#include "cmd/help/examples.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/help/examples_detail.h"
#include "cmd/root.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

cli::Command* Find(cli::Command& root, const std::vector<std::string>& path) {
  cli::Command* c = &root;
  for (const std::string& name : path) {
    cli::Command* next = nullptr;
    for (const auto& child : c->Commands()) {
      if (child->Name() == name) next = child.get();
    }
    if (next == nullptr) return nullptr;
    c = next;
  }
  return c;
}

// A renamed or moved command would silently lose its example: every command a
// new user meets first is checked by its path in the built tree.
TEST(HelpExamplesTest, FirstCommandsCarryAnExampleNamingThemselves) {
  auto root = NewRootCommand();
  const std::vector<std::vector<std::string>> paths = {
      {"endpoint", "install"}, {"endpoint", "uninstall"},      {"status"},
      {"doctor"},              {"endpoint", "discover"},       {"endpoint", "hooks", "install"},
      {"endpoint", "hooks", "status"}, {"endpoint", "dashboard"}, {"traces"},
      {"token-usage"},         {"scan"},                       {"rules", "lint"},
      {"handoff", "list"},     {"handoff", "export"},          {"share"},
      {"memory"},              {"mcp", "serve"}};
  for (const auto& path : paths) {
    std::string joined;
    for (const auto& p : path) joined += (joined.empty() ? "" : " ") + p;
    cli::Command* c = Find(*root, path);
    ASSERT_NE(c, nullptr) << joined;
    EXPECT_NE(c->example.find("wispen " + joined), std::string::npos)
        << joined << ":\n"
        << c->example;
  }
}

// The words of one shell command line from its first "wispen": quotes
// joined, and cut where a pipe, redirection or command substitution ends it.
std::vector<std::string> InvocationWords(std::string_view line) {
  std::vector<std::string> words;
  const size_t at = line.find("wispen ");
  if (at == std::string_view::npos) return words;
  std::string word;
  bool have = false;
  char quote = 0;
  for (size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      have = true;
      continue;
    }
    if (c == '|' || c == '>' || c == '<' || c == ')' || c == ';' || c == '&') break;
    if (c == ' ' || c == '\t') {
      if (have) words.push_back(word);
      word.clear();
      have = false;
      continue;
    }
    word += c;
    have = true;
  }
  if (have) words.push_back(word);
  return words;
}

cli::Flag* ExampleShortFlag(const cli::Command& c, char letter) {
  if (cli::Flag* f = const_cast<cli::Command&>(c).Flags().LookupShort(letter)) return f;
  for (const cli::Command* up = &c; up != nullptr; up = up->Parent()) {
    if (cli::Flag* f = const_cast<cli::Command*>(up)->PersistentFlags().LookupShort(letter)) {
      return f;
    }
  }
  return nullptr;
}

// Checks one invocation against the tree: the command path exists and runs,
// every flag is one the command has and takes its value, and the positional
// arguments pass the command's own check. Returns the command, or null with
// `why` set.
const cli::Command* CheckInvocation(cli::Command& root, const std::vector<std::string>& words,
                                    std::string& why) {
  cli::Command* c = &root;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    cli::Command* next = c->FindChild(words[i]);
    if (next == nullptr) break;
    c = next;
  }
  if (!c->Runnable()) {
    why = c->CommandPath() + " does not run";
    return nullptr;
  }
  std::vector<std::string> positional;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      positional.insert(positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (c->disable_flag_parsing || w.size() < 2 || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    cli::Flag* flag = nullptr;
    std::optional<std::string> value;
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name == "help") continue;
      flag = c->LookupFlag(name);
      if (eq != std::string::npos) value = w.substr(eq + 1);
    } else if (w.size() == 2) {
      flag = ExampleShortFlag(*c, w[1]);
    }
    if (flag == nullptr) {
      why = c->CommandPath() + " has no flag " + w;
      return nullptr;
    }
    if (!value && flag->kind() != cli::FlagKind::kBool) {
      if (i + 1 >= words.size()) {
        why = w + " needs a value";
        return nullptr;
      }
      value = words[++i];
    }
    if (value) {
      if (auto st = flag->Set(*value); !st) {
        why = w + " " + *value + ": " + st.error().Message();
        return nullptr;
      }
    }
  }
  if (c->args && !c->disable_flag_parsing) {
    if (auto st = c->args(*c, positional); !st) {
      why = c->CommandPath() + ": " + st.error().Message();
      return nullptr;
    }
  }
  return c;
}

void CollectAllCommands(cli::Command& c, std::vector<cli::Command*>& out) {
  out.push_back(&c);
  for (const auto& child : c.Commands()) {
    if (child->IsAvailableCommand()) CollectAllCommands(*child, out);
  }
}

void CollectLeafCommands(cli::Command& c, std::vector<cli::Command*>& out) {
  bool parent = false;
  for (const auto& child : c.Commands()) {
    if (!child->IsAvailableCommand()) continue;
    parent = true;
    CollectLeafCommands(*child, out);
  }
  if (!parent && c.HasParent()) out.push_back(&c);
}

// The lines of an example, a line ending in a backslash joined with the next.
std::vector<std::string> ExampleLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    std::string line;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      line += text.substr(from, nl - from);
      from = nl + 1;
      if (!line.ends_with('\\')) break;
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Whether an example line is a call rather than blank or a comment.
bool IsExampleCall(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first != std::string::npos && line[first] != '#';
}

// Every command a user can run on its own shows at least one call of itself,
// and every call an example shows parses against the tree as written.
TEST(HelpExamplesTest, EveryLeafHasExamplesThatParse) {
  auto root = NewRootCommand();
  std::vector<cli::Command*> leaves;
  CollectLeafCommands(*root, leaves);
  ASSERT_GT(leaves.size(), 200u);
  for (cli::Command* leaf : leaves) {
    const std::string path = leaf->CommandPath();
    EXPECT_FALSE(leaf->example.empty()) << path << " has no example";
    bool names_itself = false;
    for (const std::string& line : ExampleLines(leaf->example)) {
      EXPECT_TRUE(line.empty() || line.starts_with("  ")) << path << ": " << line;
      if (!IsExampleCall(line)) continue;
      const std::vector<std::string> words = InvocationWords(line);
      ASSERT_FALSE(words.empty()) << path << ": no wispen call in: " << line;
      std::string why;
      const cli::Command* named = CheckInvocation(*root, words, why);
      EXPECT_NE(named, nullptr) << path << ": " << line << ": " << why;
      if (named == leaf) names_itself = true;
    }
    EXPECT_TRUE(names_itself) << path << ":\n" << leaf->example;
  }
}

// Every page, groups and the root included, shows examples: a group without
// its own shows its first subcommands' first calls, and each call parses.
TEST(HelpExamplesTest, EveryCommandShowsExamplesThatParse) {
  auto root = NewRootCommand();
  std::vector<cli::Command*> all;
  CollectAllCommands(*root, all);
  ASSERT_GT(all.size(), 250u);
  for (cli::Command* c : all) {
    const std::string path = c->CommandPath();
    const std::string text = c->ExampleText();
    EXPECT_FALSE(text.empty()) << path << " shows no example";
    EXPECT_NE(c->UsageString().find("Examples:\n" + text), std::string::npos) << path;
    EXPECT_NE(c->GenMarkdown().find("### Examples\n\n```\n" + text), std::string::npos) << path;
    for (const std::string& line : ExampleLines(text)) {
      if (!IsExampleCall(line)) continue;
      const std::vector<std::string> words = InvocationWords(line);
      ASSERT_FALSE(words.empty()) << path << ": no wispen call in: " << line;
      std::string why;
      EXPECT_NE(CheckInvocation(*root, words, why), nullptr) << path << ": " << line << ": " << why;
    }
  }
}

TEST(HelpExamplesTest, InvocationCheckRejectsWhatTheTreeLacks) {
  auto root = NewRootCommand();
  struct Case {
    const char* line;
    const char* why;  // "" when the call is sound
  };
  const Case cases[] = {
      {"  wispen scan --json", ""},
      {"  eval \"$(wispen packages shell-init bash)\"", ""},
      {"  wispen endpoint traces show \"TRACE ID\" --limit 5 | head", ""},
      {"  wispen scan --no-such-flag", "wispen scan has no flag --no-such-flag"},
      {"  wispen endpoint traces show TRACE_ID --limit many",
       "--limit many: parsing \"many\": invalid syntax"},
      {"  wispen endpoint", "wispen endpoint does not run"},
  };
  for (const Case& c : cases) {
    std::string why;
    const cli::Command* named = CheckInvocation(*root, InvocationWords(c.line), why);
    EXPECT_EQ(named == nullptr, *c.why != '\0') << c.line;
    if (*c.why != '\0') {
      EXPECT_EQ(why, c.why) << c.line;
    }
  }
}

class HelpExamplesRunTest : public testutil::TempHomeTest {};

std::string ExampleShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::set<std::string> ExampleFilesUnder(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}

// The examples of read-only commands run as written on an empty HOME: each
// succeeds and leaves no file behind.
TEST_F(HelpExamplesRunTest, ReadOnlyExamplesRunOnAnEmptyHome) {
  const std::vector<std::vector<std::string>> safe = {
      {"pricing", "info"},  {"pricing", "list"},   {"pricing", "show"},
      {"rules", "fields"},  {"lenses", "spec"},    {"lenses", "list"},
      {"feedback", "schema"}, {"completion"},      {"endpoint", "claude", "status"},
      {"endpoint", "codex", "status"}, {"endpoint", "cline", "status"},
      {"endpoint", "opencode", "status"}, {"endpoint", "pi", "status"},
  };
  auto root = NewRootCommand();
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  const std::filesystem::path bin = TempDir() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(wispen, bin / "wispen");
  const std::filesystem::path work = TempDir() / "work";
  std::filesystem::create_directories(work);
  const std::set<std::string> before = ExampleFilesUnder(Home());
  int ran = 0;
  for (const auto& path : safe) {
    cli::Command* c = Find(*root, path);
    ASSERT_NE(c, nullptr) << path[0];
    size_t from = 0;
    while (from < c->example.size()) {
      size_t nl = c->example.find('\n', from);
      if (nl == std::string::npos) nl = c->example.size();
      std::string line = c->example.substr(from, nl - from);
      from = nl + 1;
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty() || line[0] == '#') continue;
      // A line that redirects into a file writes, so it is only parsed.
      if (line.find('>') != std::string::npos) continue;
      const std::string script = "cd '" + work.string() + "' && export PATH='" + bin.string() +
                                 ":/usr/bin:/bin' WISPEN_TELEMETRY=0 DO_NOT_TRACK=1 && { " +
                                 line + "\n} >/dev/null 2>'" + (TempDir() / "err").string() + "'";
      const int status = std::system(("bash -c " + ExampleShellQuoted(script)).c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << line << ": " << testutil::ReadFileOrDie(TempDir() / "err");
      ++ran;
    }
  }
  EXPECT_GT(ran, 15);
  EXPECT_EQ(ExampleFilesUnder(Home()), before);
  EXPECT_TRUE(ExampleFilesUnder(work).empty());
}

// An example a command sets for itself is kept.
TEST(HelpExamplesTest, KeepsACommandsOwnExample) {
  cli::Command root("wispen");
  auto scan = std::make_unique<cli::Command>("scan");
  scan->example = "  own";
  root.AddCommand(std::move(scan));
  AddHelpExamples(root);
  EXPECT_EQ(root.Commands()[0]->example, "  own");
}

// The tables name runtimes by place; the names come from the descriptors,
// and anything else in braces is left alone.
TEST(HelpExamplesTest, RuntimeNamesComeFromTheDescriptors) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"--harness {1.hook},{2.hook}", "--harness claude,codex"},
      {"--harness {3.hook} --json", "--harness opencode --json"},
      {"--harness {1.id}", "--harness claude_code"},
      {"-- {1.launch} -p", "-- claude -p"},
      {"# Only {1.name} and {2.name}", "# Only Claude Code and Codex"},
      // Not a place, no runtime at the place, an unknown name, no closing
      // brace: kept as written.
      {"{\"a\": 1} {0.hook} {9.hook} {1.folder} {12.hook} {1.hook", 
       "{\"a\": 1} {0.hook} {9.hook} {1.folder} {12.hook} {1.hook"},
      {"", ""},
      {"}{1.hook}{", "}claude{"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ExpandRuntimeNames(c.text), c.want) << c.text;
  }
}

// No example of the built tree keeps a place of the tables unfilled.
TEST(HelpExamplesTest, NoExampleKeepsARuntimePlace) {
  auto root = NewRootCommand();
  std::vector<cli::Command*> all;
  CollectAllCommands(*root, all);
  for (cli::Command* c : all) {
    for (const char* field : {".hook}", ".id}", ".launch}", ".name}"}) {
      EXPECT_EQ(c->example.find(field), std::string::npos) << c->CommandPath() << ":\n"
                                                           << c->example;
    }
  }
}

}  // namespace
}  // namespace wispen::cmd
