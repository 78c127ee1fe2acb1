#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <istream>
#include <string>

#include "lib/cli/cli.h"

namespace wispen::cli {
namespace {

// A child whose standard input is a pipe holding `input` reads a line
// through StandardInput, then the rest through stdio; answers what it read,
// "answer|rest", on a second pipe.
std::string ReadInChild(const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    std::string answer;
    std::string text;
    if (std::getline(StandardInput(), answer)) text = answer;
    text += '|';
    char rest[64] = {};
    if (std::fgets(rest, sizeof rest, stdin) != nullptr) text += rest;
    if (StandardInput().get() == std::char_traits<char>::eof()) text += "|eof";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(StandardInputTest, ReadsALineAndLeavesTheRestToStdio) {
  EXPECT_EQ(ReadInChild("yes\nrest of it\n"), "yes|rest of it\n|eof");
  EXPECT_EQ(ReadInChild("no newline"), "no newline||eof");
  EXPECT_EQ(ReadInChild(""), "||eof");
}

TEST(StandardInputTest, IsOneStream) { EXPECT_EQ(&StandardInput(), &StandardInput()); }

}  // namespace
}  // namespace wispen::cli
