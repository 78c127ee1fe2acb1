// Many hook processes writing one runtime log at once through the devkit's
// `hooks emit`. Its own executable: it runs thousands of processes and gets
// a longer time limit than the other tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

const std::string kDevkit = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a shell line with `input` on standard input.
Ran Shell(const fs::path& scratch, const std::string& line, const std::string& input) {
  fs::create_directories(scratch);
  WriteFileOrDie(scratch / "in", input);
  ::chmod((scratch / "in").c_str(), 0644);
  const std::string full = "(" + line + ") <" + Q((scratch / "in").string()) + " >" +
                           Q((scratch / "out").string()) + " 2>" + Q((scratch / "err").string());
  Ran r;
  int st = std::system(full.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFileOrDie(scratch / "out");
  r.err = ReadFileOrDie(scratch / "err");
  return r;
}

std::vector<json::Value> Lines(const fs::path& path) {
  std::vector<json::Value> out;
  if (!fs::exists(path)) return out;
  std::string text = ReadFileOrDie(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "last line without its line feed";
    auto v = json::Parse(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(v.has_value()) << text.substr(start, 200);
    if (v) out.push_back(*v);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string Text(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = &v;
  for (auto k : keys) {
    if (!p->is_object() || (p = p->Find(k)) == nullptr) return "";
  }
  return p->is_string() ? p->text() : json::Encode(*p);
}

class RotationTest : public testutil::TempHomeTest {};

// Events per hook process: 25 by default, so the suite stays cheap on a small
// machine; WISPEN_STRESS_EVENTS raises it (200 for the full run).
int StressEvents() {
  const char* v = std::getenv("WISPEN_STRESS_EVENTS");
  const int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 25;
}

// 32 hook processes of StressEvents() events each into one log just under its
// rotation size: the log rotates during the run, and every line is whole
// JSON, every event is there exactly once and nothing else is.
TEST_F(RotationTest, ManyProcessesRotateOneLog) {
  const int events = StressEvents();
  const fs::path dir = TempDir() / "many";
  const fs::path log = dir / "rt.jsonl";
  fs::create_directories(dir);
  std::string fill;
  int64_t filler = 0;
  const std::string pad(900, 'f');
  while (fill.size() < 10 * 1024 * 1024 - 100 * 1024) {
    fill += R"({"event":{"action":"filler"},"n":)" + std::to_string(filler++) + R"(,"pad":")" + pad + "\"}\n";
  }
  WriteFileOrDie(log, fill);
  const std::string script = TempDir().string() + "/run.sh";
  WriteFileOrDie(script,
                 "p=$1\n"
                 "j=0\n"
                 "while [ $j -lt " + std::to_string(events) + " ]; do\n"
                 "  printf '{\"action\":\"session.event\",\"category\":\"session\",\"message\":\"p%s-%s\",\"fidelity\":\"observed\"}' $p $j |"
                 " '" + kDevkit + "' hooks emit --platform claude --session s$p --log '" + log.string() + "' || exit 1\n"
                 "  j=$((j+1))\n"
                 "done\n");
  Ran r = Shell(dir, "for p in $(seq 0 31); do sh " + Q(script) + " $p & done; wait", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(fs::path(log.string() + ".1"))) << "the log did not rotate";
  std::map<std::string, int> seen;
  int64_t fillers = 0;
  for (const fs::path& p : {fs::path(log.string() + ".1"), log}) {
    for (const json::Value& v : Lines(p)) {
      if (Text(v, {"event", "action"}) == "filler") {
        ++fillers;
      } else {
        ++seen[Text(v, {"message"})];
      }
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(log.string() + ".2")));
  EXPECT_EQ(fillers, filler);
  EXPECT_EQ(seen.size(), 32u * static_cast<size_t>(events));
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

}  // namespace
}  // namespace wispen::hookhandler
