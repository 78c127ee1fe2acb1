#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

using Lines = std::vector<std::string>;

// Every install of every command, as "ecosystem|spec|name|version|source|registry".
Lines InstallsOfLine(const std::string& line) {
  Analysis a = Read(line);
  EXPECT_FALSE(a.Incomplete) << line;
  if (!a.PackageInstalls.empty()) {
    EXPECT_EQ(a.PackageInstalls.size(), a.Commands.size());
  }
  Lines out;
  for (const std::vector<PackageInstall>& list : a.PackageInstalls) {
    for (const PackageInstall& p : list) {
      out.push_back(p.Ecosystem + "|" + p.Spec + "|" + p.Name + "|" + p.Version + "|" + p.Source +
                    "|" + p.Registry);
    }
  }
  return out;
}

TEST(Packages, NpmFamily) {
  struct Row {
    std::string line;
    Lines installs;
  } rows[] = {
      {"npm i lodash@^4.17.0", {"npm|lodash@^4.17.0|lodash|^4.17.0|registry|"}},
      {"npm isntall left-pad", {"npm|left-pad|left-pad||registry|"}},
      {"npm ci; npm install; yarn install; npm run build", {}},
      {"npm install @scope/pkg@1.2.3 @scope/pkg",
       {"npm|@scope/pkg@1.2.3|@scope/pkg|1.2.3|registry|", "npm|@scope/pkg|@scope/pkg||registry|"}},
      {"npm install my-alias@npm:real-pkg@2", {"npm|my-alias@npm:real-pkg@2|real-pkg|2|registry|"}},
      {"npm install a@npm:github:o/r b@npm:./x", {}},
      {"npm install owner/repo#main", {"npm|owner/repo#main|||git|"}},
      {"npm install ./dir pkg.tgz x@file:../x",
       {"npm|./dir|||path|", "npm|pkg.tgz|||path|", "npm|x@file:../x|x||path|"}},
      {"npm install x@git+https://h/r.git https://h/p.tgz",
       {"npm|x@git+https://h/r.git|x||git|", "npm|https://h/p.tgz|||url|"}},
      {"npm --registry A install foo --registry B", {"npm|foo|foo||registry|B"}},
      {"npm --registry A install foo", {"npm|foo|foo||registry|A"}},
      {"npm install --registry=A foo", {"npm|foo|foo||registry|A"}},
      {"npm install --tag beta foo", {"npm|foo|foo||registry|"}},
      {"npm install --some-flag bar", {"npm|bar|bar||registry|"}},
      {"npm install $PKG; npm --registry install", {}},
      {"yarn global add foo; yarn add bar", {"npm|foo|foo||registry|", "npm|bar|bar||registry|"}},
      {"yarn global foo", {}},
      {"pnpm -C dir add x; bun a y", {"npm|x|x||registry|", "npm|y|y||registry|"}},
      {"sudo npm install x; env CI=1 npm i y", {"npm|x|x||registry|", "npm|y|y||registry|"}},
      {"sudo -l npm install x", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(InstallsOfLine(row.line), row.installs) << row.line;
  }
}

TEST(Packages, PythonFamily) {
  struct Row {
    std::string line;
    Lines installs;
  } rows[] = {
      {"pip install -r requirements.txt", {}},
      {"pip3 install -rrequirements.txt x", {"pypi|x|x||registry|"}},
      {"pip install 'Foo_Bar.baz[extra]>=1.0; python_version>=3.8'",
       {"pypi|Foo_Bar.baz[extra]>=1.0; python_version>=3.8|foo-bar-baz|>=1.0|registry|"}},
      {"pip install -e .", {"pypi|.|||path|"}},
      {"pip install git+https://h/r.git", {"pypi|git+https://h/r.git|||git|"}},
      {"pip install 'pkg @ https://h/p.whl'", {"pypi|pkg @ https://h/p.whl|pkg||url|"}},
      {"pip install pkg @ https://h/p.whl",
       {"pypi|pkg|pkg||registry|", "pypi|https://h/p.whl|||url|"}},
      {"pip install name@1.0 a/b", {"pypi|name@1.0|name|1.0|registry|", "pypi|a/b|||path|"}},
      {"python3 -W ignore -m pip install x", {"pypi|x|x||registry|"}},
      {"python -c 'import x'; python -m venv env; python -m pip3 install x", {}},
      {"uv tool install ruff --with black",
       {"pypi|ruff|ruff||registry|", "pypi|black|black||registry|"}},
      {"uv add --index A --index B x", {"pypi|x|x||registry|A"}},
      {"pip install -i A --index-url B x", {"pypi|x|x||registry|B"}},
      {"uv sync; poetry install; uv pip sync r.txt", {}},
      {"poetry add --source internal requests", {"pypi|requests|requests||registry|internal"}},
      {"pipx install --spec git+https://h/r tool",
       {"pypi|git+https://h/r|||git|", "pypi|tool|tool||registry|"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(InstallsOfLine(row.line), row.installs) << row.line;
  }
}

TEST(Packages, CargoAndGo) {
  struct Row {
    std::string line;
    Lines installs;
  } rows[] = {
      {"cargo +nightly install ripgrep", {"cargo|ripgrep|ripgrep||registry|"}},
      {"cargo install serde --version 1.0", {"cargo|serde|serde|1.0|registry|"}},
      {"cargo install serde@1.2 --version 2", {"cargo|serde@1.2|serde|1.2|registry|"}},
      {"cargo install --git https://h/r", {"cargo|https://h/r|||git|"}},
      {"cargo install --git https://h/r tool --version 3", {"cargo|tool|tool||git|"}},
      {"cargo add --path ../x; cargo build", {}},
      {"cargo add serde --registry corp", {"cargo|serde|serde||registry|corp"}},
      {"go install ./...", {"golang|./...|||path|"}},
      {"go get fmt; go get all; go get x/y", {}},
      {"go get -tags netgo example.com/m@v1",
       {"golang|example.com/m@v1|example.com/m|v1|registry|"}},
      {"go get -tags=netgo example.com/m", {"golang|example.com/m|example.com/m||registry|"}},
      {"go get --- -- example.com/m", {"golang|example.com/m|example.com/m||registry|"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(InstallsOfLine(row.line), row.installs) << row.line;
  }
}

TEST(Packages, InstallCommand) {
  struct Row {
    std::vector<std::string> argv;
    bool want;
  } rows[] = {
      {{"npm", "ci"}, true},
      {{"npm", "isntal", "x"}, true},
      {{"npm"}, false},
      {{"npm", "run", "build"}, false},
      {{"npm", "--registry", "install"}, false},
      {{"npm.cmd", "install", "x"}, true},
      {{"NPM", "install", "x"}, false},
      {{"yarn", "install"}, true},
      {{"yarn", "global", "list"}, true},
      {{"pnpm", "dlx", "x"}, false},
      {{"bun", "i"}, true},
      {{"uv", "sync"}, true},
      {{"uv", "pip", "sync"}, true},
      {{"uv", "tool", "sync"}, false},
      {{"uv", "tool", "install", "ruff"}, true},
      {{"uv", "run", "x"}, false},
      {{"uv", "--directory", "d", "add", "x"}, true},
      {{"python3", "-m", "pip3", "install", "x"}, true},
      {{"py", "-X", "utf8", "-m", "pip", "install", "x"}, true},
      {{"python", "-m", "pip", "list"}, false},
      {{"python", "-c", "code"}, false},
      {{"poetry", "install"}, true},
      {{"pipx", "install", "x"}, true},
      {{"cargo", "+nightly", "install", "x"}, true},
      {{"go", "-C", "dir", "get", "x"}, true},
      {{"go", "build"}, false},
      {{"ls", "install"}, false},
      // Wrappers are looked through.
      {{"sudo", "npm", "install", "x"}, true},
      {{"env", "npm", "i", "x"}, true},
      {{"env", "CI=1", "timeout", "60", "pip", "install", "x"}, true},
      {{"sudo", "-l", "npm", "install"}, false},
      {{"sudo"}, false},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.argv) joined += a + " ";
    EXPECT_EQ(InstallCommand(row.argv), row.want) << joined;
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
