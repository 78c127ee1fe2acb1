// Black-box tests of `wispen-devkit history`: status, enable, reset and the
// line codec through the built tool, and many processes appending with
// small rotation while others read the history at the same time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";

struct ToolRun {
  int status = 0;
  std::string out, err;
};

// Runs the tool through the shell with `input` on its standard input.
ToolRun Tool(const fs::path& dir, const std::string& args, const std::string& input = "") {
  fs::path in = dir / "in.txt", out = dir / "out.txt", err = dir / "err.txt";
  testutil::WriteFileOrDie(in, input);
  std::string cmd = "'" + kTool + "' " + args + " < '" + in.string() + "' > '" + out.string() +
                    "' 2> '" + err.string() + "'";
  ToolRun r;
  r.status = std::system(cmd.c_str());
  r.out = testutil::ReadFileOrDie(out);
  r.err = testutil::ReadFileOrDie(err);
  return r;
}

std::string Event(int writer, int i) {
  return "{\"timestamp\":\"2026-01-05T10:" + std::to_string(10 + writer) + ":" +
         std::to_string(10 + i % 50) + "Z\",\"vendor\":\"wispen\",\"product\":\"endpoint-agent\","
         "\"schema_version\":\"1.0\",\"event\":{\"id\":\"w" + std::to_string(writer) + "-" +
         std::to_string(i) + "\",\"kind\":\"event\",\"action\":\"prompt.submitted\",\"category\":"
         "\"prompt\"},\"endpoint\":{\"hostname\":\"h\",\"os\":\"linux\"},\"user\":{\"name\":\"u\"},"
         "\"severity\":\"info\",\"harness\":{\"name\":\"codex\"},\"session\":{\"id\":\"s" +
         std::to_string(i % 7) + "\"},\"message\":\"step " + std::to_string(i) + "\"}";
}

class HistoryTool : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "rt.jsonl";
    db_ = TempDir() / "db" / "history.db";
    SetEnv("WISPEN_HISTORY_DB", "  " + db_.string() + " ");
  }
  fs::path log_, db_;
};

TEST_F(HistoryTool, Commands) {
  std::string log = "--log '" + log_.string() + "'";
  ToolRun r = Tool(TempDir(), "history status " + log);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"path\":\"" + db_.string() +
                       "\",\"traces\":0,\"events\":0,\"index_rows\":0,\"size_bytes\":0,\"enabled\":false}\n");
  EXPECT_FALSE(fs::exists(db_.parent_path()));
  testutil::WriteFileOrDie(log_, Event(1, 1) + "\n" + Event(1, 2) + "\n");
  r = Tool(TempDir(), "history enable " + log + " --retention-days 36500 --progress");
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(v->Find("events")->text(), "2");
  EXPECT_EQ(v->Find("retention_days")->text(), "36500");
  std::string size = std::to_string(fs::file_size(log_));
  EXPECT_EQ(r.err, size + " " + size + "\n");
  r = Tool(TempDir(), "history enable " + log + " --max-bytes nope");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "wispen-devkit history: invalid --max-bytes \"nope\": want a whole number\n");
  // The codec from standard input to standard output.
  r = Tool(TempDir(), "history line reduce", R"({"b":2,"raw":{"source":"s","x":1},"a":1})");
  EXPECT_EQ(r.out, R"({"a":1,"b":2,"raw":{"source":"s"}})");
  r = Tool(TempDir(), "history line compress", Event(1, 1));
  std::string compressed = r.out;
  r = Tool(TempDir(), "history line decompress", compressed);
  EXPECT_EQ(r.out, Event(1, 1));
  r = Tool(TempDir(), "history line decompress", compressed.substr(0, compressed.size() / 2));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "wispen-devkit history: unexpected EOF\n");
  r = Tool(TempDir(), "history line reduce", "[1]");
  EXPECT_NE(r.status, 0);
  r = Tool(TempDir(), "history reset");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_EQ(Tool(TempDir(), "history reset").status, 0);
}

// Four writers append with small rotation while four readers ask for the
// status and the trace list: every answer decodes, the only error is the
// busy one, and the history equals a rebuild of what it stored.
TEST_F(HistoryTool, ConcurrentWritersAndReaders) {
  testutil::WriteFileOrDie(log_, Event(0, 0) + "\n");
  std::string log = "--log '" + log_.string() + "'";
  ASSERT_EQ(Tool(TempDir(), "history enable " + log + " --retention-days 36500").status, 0);
  fs::path work = TempDir() / "stress";
  fs::create_directories(work);
  std::ostringstream script;
  script << "set -u\nT='" << kTool << "'\nL='" << log_.string() << "'\nW='" << work.string()
         << "'\n";
  for (int w = 1; w <= 4; ++w) {
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += Event(w, i) + "\n";
    testutil::WriteFileOrDie(work / ("events" + std::to_string(w)), lines);
    script << "(while IFS= read -r line; do printf '%s' \"$line\" | \"$T\" append --log \"$L\" "
              "--rotate-size 3000 >/dev/null 2>>\"$W/append.err\"; done < \"$W/events"
           << w << "\") &\n";
  }
  for (int r = 1; r <= 4; ++r) {
    script << "(for i in 1 2 3 4 5; do \"$T\" history status --log \"$L\" >>\"$W/out" << r
           << "\" 2>>\"$W/err" << r << "\"; \"$T\" dashboard read traces --log \"$L\" >>\"$W/out"
           << r << "\" 2>>\"$W/err" << r << "\"; done) &\n";
  }
  script << "wait\n";
  testutil::WriteFileOrDie(work / "run.sh", script.str());
  ASSERT_EQ(std::system(("bash '" + (work / "run.sh").string() + "'").c_str()), 0);
  EXPECT_FALSE(fs::exists(work / "append.err") && fs::file_size(work / "append.err") > 0)
      << testutil::ReadFileOrDie(work / "append.err");
  for (int r = 1; r <= 4; ++r) {
    std::istringstream out(testutil::ReadFileOrDie(work / ("out" + std::to_string(r))));
    std::string line;
    int answers = 0;
    while (std::getline(out, line)) {
      EXPECT_TRUE(json::Parse(line)) << line;
      ++answers;
    }
    std::istringstream err(testutil::ReadFileOrDie(work / ("err" + std::to_string(r))));
    int busy = 0;
    while (std::getline(err, line)) {
      EXPECT_NE(line.find("local history is busy"), std::string::npos) << line;
      ++busy;
    }
    EXPECT_EQ(answers + busy, 10);
  }
  ToolRun status = Tool(TempDir(), "history status " + log);
  ASSERT_EQ(status.status, 0) << status.err;
  auto s = json::Parse(status.out);
  ASSERT_TRUE(s);
  // Fifty archives of 3000 bytes hold every line written: no file left the
  // log before a pass had read it, and every event is stored.
  EXPECT_EQ(s->Find("gaps"), nullptr) << status.out;
  EXPECT_EQ(s->Find("events")->text(), "81");
  ToolRun before = Tool(TempDir(), "dashboard read traces " + log);
  ASSERT_EQ(before.status, 0) << before.err;
  ToolRun rebuilt = Tool(TempDir(), "history enable " + log + " --rebuild");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  auto v = json::Parse(rebuilt.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("events")->text(), s->Find("events")->text());
  ToolRun after = Tool(TempDir(), "dashboard read traces " + log);
  EXPECT_EQ(after.out, before.out);
  // A new database indexing the same files from scratch holds the same.
  SetEnv("WISPEN_HISTORY_DB", (TempDir() / "fresh" / "history.db").string());
  ToolRun fresh = Tool(TempDir(), "history enable " + log + " --retention-days 36500");
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  auto f = json::Parse(fresh.out);
  ASSERT_TRUE(f);
  for (const char* key : {"traces", "events", "oldest_event_at", "newest_event_at"}) {
    ASSERT_NE(f->Find(key), nullptr) << key;
    EXPECT_EQ(f->Find(key)->text(), s->Find(key)->text()) << key;
  }
  ToolRun fresh_traces = Tool(TempDir(), "dashboard read traces " + log);
  EXPECT_EQ(fresh_traces.out, before.out);
}

}  // namespace
}  // namespace wispen::devkit
