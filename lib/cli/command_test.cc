#include <gtest/gtest.h>

#include <filesystem>

#include "lib/cli/cli.h"
#include "lib/testutil/testutil.h"

namespace wispen::cli {
namespace {

// A small tree:
//   app [--verbose] (runnable root, version 1.2.3, persistent pre-run)
//     serve (alias s): --port/-p int, --name/-n string, --timeout duration,
//                      --tag strings, -a/-b bools
//     remote (group)
//       add <name>: required --url, exactly one argument
//     secret (hidden)
//     fail: returns an error; --quiet silences its error line
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "An app");
  StringWriter out, err;
  std::vector<std::string> calls;  // "prerun:<cmd>" and "run:<cmd>"
  std::vector<std::string> last_args;
  Command* serve = nullptr;

  Tree() {
    root->long_help = "App does things.";
    root->version = "1.2.3";
    root->PersistentFlags().Bool("verbose", 0, false, "Talk more");
    root->persistent_pre_run = [this](Command& c, const std::vector<std::string>&) -> Status {
      calls.push_back("prerun:" + c.Name());
      return {};
    };
    root->run = Record();
    root->SetOut(&out);
    root->SetErr(&err);

    auto s = std::make_unique<Command>("serve [dir]", "Serve files");
    s->aliases = {"s"};
    s->Flags().Int("port", 'p', 8080, "Port to listen on");
    s->Flags().String("name", 'n', "", "Server name");
    s->Flags().Duration("timeout", 0, std::chrono::seconds(30), "Idle timeout");
    s->Flags().StringSlice("tag", 0, {}, "Tags");
    s->Flags().Bool("all", 'a', false, "All");
    s->Flags().Bool("bare", 'b', false, "Bare");
    s->Flags().Bool("json", 'j', false, "JSON output");
    s->MarkFlagsMutuallyExclusive({"all", "json"});
    s->run = Record();
    serve = &root->AddCommand(std::move(s));

    auto remote = std::make_unique<Command>("remote", "Manage remotes");
    auto add = std::make_unique<Command>("add <name>", "Add a remote");
    add->Flags().String("url", 0, "", "Remote address");
    add->MarkFlagRequired("url");
    add->Flags().Bool("fetch", 0, false, "Fetch now");
    add->Flags().Bool("no-fetch", 0, false, "Do not fetch");
    add->MarkFlagsOneRequired({"fetch", "no-fetch"});
    add->args = ExactArgs(1);
    add->run = Record();
    remote->AddCommand(std::move(add));
    root->AddCommand(std::move(remote));

    auto secret = std::make_unique<Command>("secret", "Hidden thing");
    secret->hidden = true;
    secret->run = Record();
    root->AddCommand(std::move(secret));

    auto fail = std::make_unique<Command>("fail", "Always fails");
    fail->Flags().Bool("quiet", 0, false, "Silence the error");
    fail->run = [](Command& c, const std::vector<std::string>&) -> Status {
      if (c.LookupFlag("quiet")->Bool()) {
        c.silence_errors = true;
        c.silence_usage = true;
      }
      return errors::ExitStatus(3);
    };
    root->AddCommand(std::move(fail));
  }

  RunFunc Record() {
    return [this](Command& c, const std::vector<std::string>& args) -> Status {
      calls.push_back("run:" + c.Name());
      last_args = args;
      return {};
    };
  }

  Status Run(std::vector<std::string> args) { return root->Execute(args); }
  Flag& ServeFlag(const char* name) { return *serve->LookupFlag(name); }
};

TEST(CommandTest, ParsesFlagForms) {
  Tree t;
  ASSERT_TRUE(t.Run({"--verbose", "s", "-p", "81", "--name=web", "--timeout", "1m30s", "--tag",
                     "a,b", "--tag=c", "-ab", "dir1", "--", "--not-a-flag", "-p"}));
  EXPECT_EQ(t.calls, (std::vector<std::string>{"prerun:serve", "run:serve"}));
  EXPECT_EQ(t.last_args, (std::vector<std::string>{"dir1", "--not-a-flag", "-p"}));
  EXPECT_EQ(t.ServeFlag("port").Int(), 81);
  EXPECT_EQ(t.ServeFlag("name").String(), "web");
  EXPECT_EQ(t.ServeFlag("timeout").Duration(), std::chrono::seconds(90));
  EXPECT_EQ(t.ServeFlag("tag").StringSlice(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(t.ServeFlag("all").Bool());
  EXPECT_TRUE(t.ServeFlag("bare").Bool());
  EXPECT_TRUE(t.ServeFlag("verbose").Bool());
  EXPECT_EQ(t.err.str(), "");
}

TEST(CommandTest, ShortValueForms) {
  Tree t;
  ASSERT_TRUE(t.Run({"serve", "-p90", "-nweb", "-b=false"}));
  EXPECT_EQ(t.ServeFlag("port").Int(), 90);
  EXPECT_EQ(t.ServeFlag("name").String(), "web");
  EXPECT_FALSE(t.ServeFlag("bare").Bool());
  EXPECT_TRUE(t.ServeFlag("bare").changed);
}

TEST(CommandTest, FlagValueIsNotMistakenForCommand) {
  Tree t;
  ASSERT_TRUE(t.Run({"serve", "--name", "remote"}));
  EXPECT_EQ(t.calls.back(), "run:serve");
  EXPECT_EQ(t.ServeFlag("name").String(), "remote");
}

TEST(CommandTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;  // usage printed after the error line
  };
  const Case cases[] = {
      {{"serve", "--nosuch"}, "unknown flag: --nosuch", true},
      {{"serve", "-z"}, "unknown shorthand flag: 'z' in -z", true},
      {{"serve", "-az"}, "unknown shorthand flag: 'z' in -az", true},
      {{"serve", "--port"}, "flag needs an argument: --port", true},
      {{"serve", "-p"}, "flag needs an argument: 'p' in -p", true},
      {{"serve", "--port", "x"},
       "invalid argument \"x\" for \"-p, --port\" flag: parsing \"x\": invalid syntax",
       true},
      {{"serve", "--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: parsing \"maybe\": invalid syntax",
       true},
      {{"serve", "-a", "-j"},
       "if any flags in the group [all json] are set none of the others can be; [all json] were "
       "all set",
       true},
      {{"remote", "add", "origin"}, "required flag(s) \"url\" not set", true},
      {{"remote", "add", "--url", "u"}, "accepts 1 arg(s), received 0", true},
      {{"remote", "add", "--url", "u", "x"},
       "at least one of the flags in the group [fetch no-fetch] is required",
       true},
      {{"fail"}, "exit status 3", true},
  };
  for (const auto& c : cases) {
    Tree t;
    Status st = t.Run(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
    std::string want = "Error: " + c.message + "\n";
    EXPECT_EQ(t.err.str(), want);
    // Usage goes to the command's output when one is set.
    EXPECT_EQ(t.out.str().find("Usage:") == 0, c.usage) << t.out.str();
    for (const auto& call : t.calls) EXPECT_NE(call, "run:" + c.args[0]);
  }
}

TEST(CommandTest, ErrorLineEscapesControlsAndKeepsLines) {
  Command root("app", "");
  root.silence_usage = true;
  auto child = std::make_unique<Command>("show", "");
  child->run = [](Command&, const std::vector<std::string>&) -> Status {
    return Error("trace not found: \x1b]0;owned\x07id\xc2\x9b\xe2\x80\xae\nsecond\tline");
  };
  root.AddCommand(std::move(child));
  StringWriter out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  EXPECT_FALSE(root.Execute({"show"}));
  EXPECT_EQ(err.str(), "Error: trace not found: \\x1b]0;owned\\x07id\\u009b\\u202e\nsecond\tline\n");
  EXPECT_FALSE(root.Execute({"\x1b[2Jnosuch"}));
  EXPECT_NE(err.str().find("\\x1b[2Jnosuch"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find('\x1b'), std::string::npos) << err.str();
}

TEST(CommandTest, UnknownCommand) {
  Tree t;
  Status st = t.Run({"nosuch"});
  ASSERT_FALSE(st);
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"nosuch\" for \"app\"\nRun 'app --help' for usage.\n");
  EXPECT_TRUE(t.calls.empty());

  Tree near;
  ASSERT_FALSE(near.Run({"serv"}));
  EXPECT_EQ(near.err.str(),
            "Error: unknown command \"serv\" for \"app\"\n\nDid you mean this?\n\tserve\n\n"
            "Run 'app --help' for usage.\n");

  Tree group;
  ASSERT_FALSE(group.Run({"remote", "nosuch"}));
  EXPECT_EQ(group.err.str(),
            "Error: unknown command \"nosuch\" for \"app remote\"\nRun 'app --help' for usage.\n");
}

TEST(CommandTest, SilencedErrorKeepsExitStatus) {
  Tree t;
  Status st = t.Run({"fail", "--quiet"});
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::ExitStatusOf(st.error()), 3);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(t.out.str(), "");
}

TEST(CommandTest, HelpVersionAndGroupsRunNoHooks) {
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;
  };
  const Case cases[] = {
      {{"--help"}, "App does things.\n\nUsage:\n  app [flags]\n  app [command]\n"},
      {{"serve", "-h"}, "Serve files\n\nUsage:\n  app serve [dir] [flags]\n"},
      {{"remote"}, "Manage remotes\n\nUsage:\n  app remote [command]\n"},
      {{"remote", "add", "--help"}, "Add a remote\n\nUsage:\n  app remote add <name> [flags]\n"},
      {{"--version"}, "app version 1.2.3\n"},
      {{"-v"}, "app version 1.2.3\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_TRUE(t.Run(c.args)) << c.args[0];
    EXPECT_EQ(t.out.str().substr(0, c.starts_with.size()), c.starts_with);
    EXPECT_TRUE(t.calls.empty()) << c.args[0];
  }
  Tree custom;
  custom.root->version_template = "{name} v{version}!\n";
  ASSERT_TRUE(custom.Run({"--version"}));
  EXPECT_EQ(custom.out.str(), "app v1.2.3!\n");
}

TEST(CommandTest, HelpCommand) {
  Tree t;
  ASSERT_TRUE(t.Run({"help", "remote", "add"}));
  EXPECT_EQ(t.out.str().substr(0, 13), "Add a remote\n");
  Tree unknown;
  ASSERT_TRUE(unknown.Run({"help", "nosuch"}));
  EXPECT_EQ(unknown.out.str().substr(0, 31), "Unknown help topic \"nosuch\"\nUsa");
}

TEST(CommandTest, RootUsageListsVisibleCommandsSorted) {
  Tree t;
  t.root->InitDefaults();
  EXPECT_EQ(t.root->UsageString(),
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  fail        Always fails\n"
            "  help        Help about any command\n"
            "  remote      Manage remotes\n"
            "  serve       Serve files\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for app\n"
            "      --verbose   Talk more\n"
            "  -v, --version   version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(t.serve->UsageString(),
            "Usage:\n"
            "  app serve [dir] [flags]\n"
            "\n"
            "Aliases:\n"
            "  serve, s\n"
            "\n"
            "Flags:\n"
            "  -a, --all                All\n"
            "  -b, --bare               Bare\n"
            "  -h, --help               help for serve\n"
            "  -j, --json               JSON output\n"
            "  -n, --name string        Server name\n"
            "  -p, --port int           Port to listen on (default 8080)\n"
            "      --tag strings        Tags\n"
            "      --timeout duration   Idle timeout (default 30s)\n"
            "\n"
            "Global Flags:\n"
            "      --verbose   Talk more\n");
}

TEST(CommandTest, HiddenCommandRunsButIsNotListed) {
  Tree t;
  ASSERT_TRUE(t.Run({"secret"}));
  EXPECT_EQ(t.calls, (std::vector<std::string>{"prerun:secret", "run:secret"}));
  t.out.clear();
  ASSERT_TRUE(t.Run({"--help"}));
  EXPECT_EQ(t.out.str().find("secret"), std::string::npos);
  EXPECT_EQ(t.out.str().find("__complete"), std::string::npos);
}

TEST(CommandTest, NearestPersistentPreRunWins) {
  Tree t;
  std::vector<std::string> seen;
  Command* remote = t.root->FindChild("remote");
  remote->persistent_pre_run = [&](Command& c, const std::vector<std::string>&) -> Status {
    seen.push_back(c.CommandPath());
    return {};
  };
  ASSERT_TRUE(t.Run({"remote", "add", "--url=u", "--fetch", "x"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"app remote add"}));
  EXPECT_EQ(t.calls, (std::vector<std::string>{"run:add"}));

  Tree failing;
  failing.root->persistent_pre_run = [](Command&, const std::vector<std::string>&) -> Status {
    return errors::New("pre-run failed");
  };
  ASSERT_FALSE(failing.Run({"serve"}));
  EXPECT_TRUE(failing.calls.empty());
  EXPECT_EQ(failing.err.str(), "Error: pre-run failed\n");
}

TEST(CommandTest, WritersInheritAndExposeFiles) {
  Command root("app");
  Command& child = root.AddCommand(std::make_unique<Command>("child"));
  EXPECT_EQ(&child.OutOrStdout(), &Stdout());
  EXPECT_EQ(&child.OutOrStderr(), &Stderr());
  EXPECT_EQ(child.OutOrStdout().Fd(), 1);
  EXPECT_EQ(child.ErrOrStderr().Fd(), 2);
  EXPECT_EQ(child.InFd(), 0);
  StringWriter out;
  root.SetOut(&out);
  root.SetIn(-1);
  EXPECT_EQ(&child.OutOrStdout(), &out);
  EXPECT_EQ(&child.OutOrStderr(), &out);
  EXPECT_EQ(child.OutOrStdout().Fd(), -1);
  EXPECT_EQ(child.InFd(), -1);
}

// The same app as one tree built whole or with its groups built on first
// use: `remote` (alias `r`, a group whose `add` leaf has flags of its own
// beside the root's persistent -v) and the hidden `secret`, each counted
// when built.
struct AppTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "An app");
  StringWriter out, err;
  int builds = 0;
  std::string ran;

  explicit AppTree(bool lazy) {
    root->version = "1.2.3";
    root->PersistentFlags().Bool("verbose", 'v', false, "Talk more");
    root->SetOut(&out);
    root->SetErr(&err);
    auto serve = std::make_unique<Command>("serve", "Serve files");
    serve->run = Run();
    root->AddCommand(std::move(serve));
    auto remote = [this] {
      ++builds;
      auto group = std::make_unique<Command>("remote", "Manage remotes");
      group->aliases = {"r"};
      group->long_help = "Remotes are other copies.";
      auto add = std::make_unique<Command>("add <name>", "Add a remote");
      add->Flags().String("url", 'u', "", "Remote address");
      add->Flags().Bool("view", 0, false, "View it");
      add->args = ExactArgs(1);
      add->run = Run();
      group->AddCommand(std::move(add));
      return group;
    };
    auto secret = [this] {
      ++builds;
      auto c = std::make_unique<Command>("secret", "Hidden thing");
      c->hidden = true;
      c->run = Run();
      return c;
    };
    if (lazy) {
      auto stub = std::make_unique<Command>("remote", "Manage remotes");
      stub->aliases = {"r"};
      root->AddLazyCommand(std::move(stub), remote);
      auto hidden = std::make_unique<Command>("secret", "Hidden thing");
      hidden->hidden = true;
      root->AddLazyCommand(std::move(hidden), secret);
    } else {
      root->AddCommand(remote());
      root->AddCommand(secret());
      builds = 0;
    }
  }

  RunFunc Run() {
    return [this](Command& c, const std::vector<std::string>&) -> Status {
      ran = c.CommandPath();
      return {};
    };
  }
};

// A tree whose groups are built on first use answers every command line
// byte for byte as the tree built whole, and builds a group only when the
// line reaches into it.
TEST(CommandTest, LazyChildrenAnswerAsTheWholeTree) {
  struct Case {
    std::vector<std::string> args;
    int builds;  // groups the lazy tree builds for this line
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{}, 0},
      {{"--version"}, 0},
      {{"serve"}, 0},
      {{"remot"}, 0},
      {{"nosuch"}, 0},
      {{"remote"}, 1},
      {{"r", "add", "x", "-u", "a", "-v"}, 1},
      {{"remote", "add", "--help"}, 1},
      {{"remote", "add"}, 1},
      {{"remote", "nosuch"}, 1},
      {{"help", "remote", "add"}, 1},
      {{"secret"}, 1},
      {{"__complete", ""}, 0},
      {{"__complete", "remote", "add", "-"}, 1},
      {{"__complete", "help", ""}, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    AppTree whole(false), lazy(true);
    Status a = whole.root->Execute(c.args);
    Status b = lazy.root->Execute(c.args);
    EXPECT_EQ(static_cast<bool>(a), static_cast<bool>(b));
    EXPECT_EQ(whole.out.str(), lazy.out.str());
    EXPECT_EQ(whole.err.str(), lazy.err.str());
    EXPECT_EQ(whole.ran, lazy.ran);
    EXPECT_EQ(lazy.builds, c.builds);
  }
  // A walk of the tree builds every child, with the defaults the rest has.
  AppTree whole(false), lazy(true);
  whole.root->InitDefaults();
  lazy.root->InitDefaults();
  EXPECT_EQ(lazy.root->Commands().size(), whole.root->Commands().size());
  EXPECT_EQ(lazy.builds, 2);
  for (size_t i = 0; i < whole.root->Commands().size(); ++i) {
    EXPECT_EQ(lazy.root->Commands()[i]->GenMarkdown(), whole.root->Commands()[i]->GenMarkdown());
  }
  // The add leaf's -v is the root's persistent flag, and its help flag has -h.
  Command* add = lazy.root->FindChild("remote")->FindChild("add");
  ASSERT_NE(add, nullptr);
  ASSERT_NE(add->LookupFlag("help"), nullptr);
  EXPECT_EQ(add->LookupFlag("help")->shorthand, 'h');
  EXPECT_EQ(add->Parent(), lazy.root->FindChild("r"));
}

// A built command that differs from its stub in what the parent lists of it
// is a programming error, found the first time it is built.
TEST(CommandDeathTest, LazyChildUnlikeItsStubAborts) {
  Command root("app");
  root.AddLazyCommand(std::make_unique<Command>("remote", "Manage remotes"),
                      [] { return std::make_unique<Command>("remote", "Manage the remotes"); });
  EXPECT_DEATH(root.FindChild("remote"), "cli: the command app remote was built unlike its stub");
}

class DocsTest : public testutil::TempHomeTest {};

TEST_F(DocsTest, OneMarkdownFilePerAvailableCommand) {
  Tree t;
  t.root->InitDefaults();
  ASSERT_TRUE(t.root->GenMarkdownTree(TempDir().string()));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(TempDir())) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"app.md", "app_fail.md", "app_remote.md",
                                             "app_remote_add.md", "app_serve.md"}));
  EXPECT_EQ(testutil::ReadFileOrDie(TempDir() / "app_remote_add.md"),
            "## app remote add\n"
            "\n"
            "Add a remote\n"
            "\n"
            "```\n"
            "app remote add <name> [flags]\n"
            "```\n"
            "\n"
            "### Options\n"
            "\n"
            "```\n"
            "      --fetch        Fetch now\n"
            "  -h, --help         help for add\n"
            "      --no-fetch     Do not fetch\n"
            "      --url string   Remote address\n"
            "```\n"
            "\n"
            "### Options inherited from parent commands\n"
            "\n"
            "```\n"
            "      --verbose   Talk more\n"
            "```\n"
            "\n"
            "### SEE ALSO\n"
            "\n"
            "* [app remote](app_remote.md)\t - Manage remotes\n"
            "\n");
  std::string top = testutil::ReadFileOrDie(TempDir() / "app.md");
  EXPECT_NE(top.find("### Synopsis\n\nApp does things.\n"), std::string::npos);
  EXPECT_NE(top.find("* [app serve](app_serve.md)\t - Serve files\n"), std::string::npos);
  EXPECT_EQ(top.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace wispen::cli
