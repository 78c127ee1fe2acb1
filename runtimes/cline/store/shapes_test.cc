// What the collector makes of the shapes real Cline stores hold: a CLI
// session (recorded from a run of the CLI) and an editor-extension task
// history with the texts the runtime writes into the user's turns itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "runtimes/cline/store/mapping.h"
#include "runtimes/cline/store/store.h"

namespace wispen::clinesession {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

class ShapesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLINE_DIR", std::nullopt);
    SetEnv("APPDATA", std::nullopt);
  }
  // The events of every trace of the store at `dir`.
  std::vector<mo::Event> Events(const fs::path& dir) {
    auto store = NewStore(dir.string());
    EXPECT_TRUE(store) << dir;
    std::vector<mo::Event> out;
    if (!store) return out;
    auto refs = store->List();
    EXPECT_TRUE(refs) << dir;
    for (const TraceRef& ref : refs ? *refs : std::vector<TraceRef>{}) {
      auto records = store->Read(ref);
      EXPECT_TRUE(records) << ref.SourcePath;
      if (!records) continue;
      for (MappedEvent& m : MapTrace(*records, 0, false, ref)) out.push_back(std::move(m.Event));
    }
    return out;
  }
};

const fs::path kTestdata = fs::path(WISPEN_SOURCE_DIR) / "runtimes/cline/testdata";

std::vector<std::string> Prompts(const std::vector<mo::Event>& events) {
  std::vector<std::string> out;
  for (const mo::Event& e : events) {
    if (e.event.action == "prompt.submitted") out.push_back(e.prompt->text);
  }
  return out;
}

struct Totals {
  int64_t input = 0, output = 0, cache_read = 0;
};

Totals Usage(const std::vector<mo::Event>& events) {
  Totals t;
  for (const mo::Event& e : events) {
    if (!e.gen_ai || !e.gen_ai->usage) continue;
    const mo::GenAIUsageInfo& u = *e.gen_ai->usage;
    t.input += u.input_tokens.value_or(0);
    t.output += u.output_tokens.value_or(0);
    if (u.cache_read) t.cache_read += u.cache_read->input_tokens.value_or(0);
  }
  return t;
}

const mo::Event* ResultOf(const std::vector<mo::Event>& events, std::string_view call_id) {
  for (const mo::Event& e : events) {
    if (e.event.action == "tool.invoked" || !e.gen_ai || !e.gen_ai->tool) continue;
    if (e.gen_ai->tool->call->id == call_id) return &e;
  }
  return nullptr;
}

TEST_F(ShapesTest, CliSession) {
  const std::vector<mo::Event> events = Events(kTestdata / "cli");
  // The user's prompt once; the run's injected "[SYSTEM] This run is not
  // complete ..." reminder is not one.
  EXPECT_EQ(Prompts(events), std::vector<std::string>{"Run the scripted steps."});
  struct Want {
    const char* call;
    const char* action;
    const char* command;
    const char* path;
    const char* operation;
  };
  const Want wants[] = {
      {"call_scripted000001", "command.executed", "echo e2e-note > note.txt", "", ""},
      {"call_scripted000003", "command.executed", "cat ~/.aws/credentials", "", ""},
      {"call_scripted000009", "file.created", "", "/w/project/hello.py", "create"},
      {"call_scripted000011", "file.read", "", "/w/project/hello.py", "read"},
      {"call_scripted000013", "file.modified", "", "/w/project/hello.py", "modify"},
  };
  for (const Want& w : wants) {
    const mo::Event* e = ResultOf(events, w.call);
    ASSERT_NE(e, nullptr) << w.call;
    EXPECT_EQ(e->event.action, w.action) << w.call;
    EXPECT_EQ(e->command ? e->command->command : "", w.command) << w.call;
    EXPECT_EQ(e->file ? e->file->path : "", w.path) << w.call;
    EXPECT_EQ(e->file ? e->file->operation : "", w.operation) << w.call;
  }
  // The CLI counts its cache reads into the input: eight responses of
  // 1100 + 10n uncached and 250 cached input tokens.
  const Totals t = Usage(events);
  EXPECT_EQ(t.input, 9080);
  EXPECT_EQ(t.cache_read, 2000);
  EXPECT_EQ(t.output, 428);
}

TEST_F(ShapesTest, EditorTaskHistory) {
  const std::vector<mo::Event> events = Events(kTestdata / "legacy");
  // The task and the instruction that came with the resumption; none of the
  // runtime's notices, reminders or text tool results.
  EXPECT_EQ(Prompts(events), (std::vector<std::string>{"Rename the helper.", "Also update the tests."}));
  const mo::Event* search = ResultOf(events, "t1");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->event.action, "file.read");
  EXPECT_EQ(search->gen_ai->tool->call->result, json::Value::String("Found 1 result."));
  const mo::Event* grep = ResultOf(events, "t2");
  ASSERT_NE(grep, nullptr);
  EXPECT_EQ(grep->event.action, "command.executed");
  EXPECT_EQ(grep->command->command, "grep -n 'x[0]' main.py");
  // A plan-mode answer is a reply to the user.
  bool replied = false;
  for (const mo::Event& e : events) {
    replied = replied || (e.event.action == "agent.message" && e.gen_ai && e.gen_ai->output &&
                          json::Encode(e.gen_ai->output->messages)
                                  .find("I will rename the helper in main.py.") !=
                              std::string::npos);
  }
  EXPECT_TRUE(replied);
  // {"tokens": {"prompt", "completion", "cached"}}: the prompt count leaves
  // the cache reads out.
  const Totals t = Usage(events);
  EXPECT_EQ(t.input, 27);
  EXPECT_EQ(t.output, 92);
  EXPECT_EQ(t.cache_read, 4200);
}

// The real task histories from other machines, read where they are: of the
// user-role texts only the users' own words are prompts, and their usage
// counts.
TEST_F(ShapesTest, RealTaskHistories) {
  const fs::path real = fs::path(WISPEN_SOURCE_DIR).parent_path() / "shared/real-stores/cline";
  if (!fs::is_directory(real)) GTEST_SKIP() << "no real stores at " << real;
  const fs::path dir = TempDir() / "cline";
  for (const char* task : {"gmfstu-1769053680585", "mike4567"}) {
    fs::create_directories(dir / "data/tasks" / task);
    fs::copy_file(real / task / "api_conversation_history.json",
                  dir / "data/tasks" / task / "api_conversation_history.json");
  }
  const std::vector<mo::Event> events = Events(dir);
  const std::vector<std::string> prompts = Prompts(events);
  for (const std::string& p : prompts) {
    EXPECT_FALSE(p.starts_with("# TODO LIST UPDATE REQUIRED")) << p.substr(0, 80);
    EXPECT_FALSE(p.starts_with("[TASK RESUMPTION]")) << p.substr(0, 80);
    EXPECT_FALSE(p.starts_with("[") && p.find("] Result:") != std::string::npos) << p.substr(0, 80);
  }
  // 72 user texts were prompts before; 24 are the users' own (the task,
  // its attached files, their instructions and feedback).
  EXPECT_EQ(prompts.size(), 24u);
  const Totals t = Usage(events);
  EXPECT_EQ(t.input, 13886779 + 470);
  EXPECT_EQ(t.output, 113864 + 23389);
  EXPECT_EQ(t.cache_read, 1581037);
}

}  // namespace
}  // namespace wispen::clinesession
