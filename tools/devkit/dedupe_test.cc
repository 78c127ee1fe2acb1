#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunDedupe(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

const char* kLine =
    R"({"timestamp":"2026-03-01T08:05:09Z","event":{"action":"tool.invoked"},)"
    R"("harness":{"name":"codex"},"session":{"id":"s1"},"tool":{"name":"Bash"},)"
    R"("gen_ai":{"tool":{"call":{"id":"c1"}}}})";

class DevkitDedupe : public testutil::TempHomeTest {
 protected:
  Status Dedupe(const fs::path& log, const std::string& input, std::string* out) {
    std::vector<std::string> args = {"--log", log.string()};
    std::istringstream in(input);
    std::ostringstream o;
    Status s = RunDedupe(args, in, o);
    *out = o.str();
    return s;
  }
};

TEST_F(DevkitDedupe, AnswersForRegularAndMissingLogs) {
  fs::path log = TempDir() / "runtime.jsonl";
  std::string out;
  ASSERT_TRUE(Dedupe(log, std::string(kLine) + "\n", &out));
  EXPECT_EQ(out, "new\n");
  testutil::WriteFileOrDie(log, std::string(kLine) + "\n");
  ASSERT_TRUE(Dedupe(log, kLine, &out));
  EXPECT_EQ(out, "duplicate\n");
}

TEST_F(DevkitDedupe, RefusesInvalidLinesAndLogsThatAreNotFiles) {
  fs::path log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(log, std::string(kLine) + "\n");
  fs::path fifo = TempDir() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path zero = TempDir() / "zero.jsonl";
  fs::create_symlink("/dev/zero", zero);
  fs::path to_file = TempDir() / "link.jsonl";
  fs::create_symlink(log, to_file);
  fs::path dir = TempDir() / "dir.jsonl";
  fs::create_directory(dir);
  struct Row {
    const char* name;
    fs::path log;
    std::string input;
    std::string message;  // empty: a plain error whose text is checked to be non-empty
  } rows[] = {
      {"not json", log, "not json\n", ""},
      {"an array", log, "[1]\n", "decode event line: a JSON array is not an event object"},
      {"empty input", log, "", ""},
      {"two values", log, std::string(kLine) + " {}", ""},
      {"a FIFO", fifo, kLine, "runtime log " + fifo.string() + " is not a regular file"},
      {"a link to /dev/zero", zero, kLine,
       "runtime log " + zero.string() + " is not a regular file"},
      {"a link to a regular file", to_file, kLine,
       "runtime log " + to_file.string() + " is not a regular file"},
      {"a directory", dir, kLine, "runtime log " + dir.string() + " is not a regular file"},
  };
  for (const Row& r : rows) {
    std::string out;
    Status s = Dedupe(r.log, r.input, &out);
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(out, "") << r.name;
    if (r.message.empty()) {
      EXPECT_TRUE(s.error().Message().starts_with("decode event line: ")) << r.name;
    } else {
      EXPECT_EQ(s.error().Message(), r.message) << r.name;
    }
  }
}

}  // namespace
}  // namespace wispen::devkit
