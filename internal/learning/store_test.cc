// The memory store: its place, ids, times, schema and file handling, the
// record writes, and the three lists with their filters and pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::learning {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-01-02T03:04:05Z plus `nanos`.
system_clock::time_point At(int64_t seconds_after, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::seconds(1767323045 + seconds_after)) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// Runs the sqlite3 tool on a database; returns its standard output.
std::string Sqlite3(const fs::path& db, const std::string& sql, const fs::path& scratch) {
  fs::path out = scratch / "sqlite3.out";
  std::string line = "sqlite3 '" + db.string() + "' \"" + sql + "\" >'" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(line.c_str()), 0) << line << ": " << testutil::ReadFileOrDie(out);
  return testutil::ReadFileOrDie(out);
}

class StoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(TempDir());
    db_ = TempDir() / "base" / "memory.db";
  }
  // Each write gets its own later time, so the list order is known.
  void Tick() { ++tick_; }
  testutil::Override<sys::Clock> clock_{sys::Now, [this] { return At(tick_, 500000000); }};
  int64_t tick_ = 0;
  fs::path db_;

  mo::LearningMemoryV1 Memory(const std::string& title, const std::string& body,
                              const std::vector<std::string>& tags,
                              const std::string& project = "sha256:p") {
    mo::LearningMemoryV1 m;
    m.candidate_id = "candidate_" + title;
    m.kind = "gotcha";
    m.title = title;
    m.body = body;
    m.applicability = std::string(kApplicabilityAnyHarness);
    m.tags = tags;
    m.project.id = project;
    return m;
  }
  void PutMemory(const mo::LearningMemoryV1& m) {
    Tick();
    auto handle = detail::db(db_.string());
    ASSERT_TRUE(handle) << handle.error().Message();
    auto st = detail::putMemory(*handle, m);
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST(PathForRuntimeLog, Places) {
  struct Case {
    std::string log, want;
  } cases[] = {
      {"/d/logs/runtime.jsonl", "/d/memory.db"},
      {"/d/runtime.jsonl", "/d/memory.db"},
      {"  ", "memory.db"},
      {"", "memory.db"},
      {"/d/Logs/runtime.jsonl", "/d/Logs/memory.db"},
      {"logs/runtime.jsonl", "memory.db"},
      {"runtime.jsonl", "memory.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathForRuntimeLog(c.log), c.want) << c.log;
}

TEST(Ids, FormsAndStability) {
  // "a" NUL "b" NUL "c": five bytes hashed.
  EXPECT_EQ(idFor("eval", {"a", "b", "c"}), "eval_8badde10c760e9b702defb4b5e225de7");
  EXPECT_EQ(EvaluationID("a", "b", "c"), "eval_8badde10c760e9b702defb4b5e225de7");

  mo::LearningCandidateV1 c;
  c.project.id = "sha256:p";
  c.kind = "gotcha";
  c.title = "T";
  c.body = "B";
  EXPECT_EQ(CandidateID(c), "candidate_1e3468f300960f78e6bcd5c8f05df1d0") << "no evidence";
  c.evidence.resize(2);
  c.evidence[0].trace_id = "t1";
  c.evidence[0].event_ids = {"e1", "e2"};
  c.evidence[1].trace_id = "t2";
  const std::string id = CandidateID(c);
  EXPECT_EQ(id, "candidate_2f3bd37e0e32b1a60a9702d06a00f73a") << "evidence text t1|e1,e2|t2|";
  mo::LearningCandidateV1 other = c;
  other.tags = {"x"};
  other.applicability = "when";
  other.state = "approved";
  other.source_evaluation_id = "eval_1";
  EXPECT_EQ(CandidateID(other), id);
  std::swap(other.evidence[0], other.evidence[1]);
  EXPECT_NE(CandidateID(other), id) << "evidence order counts";
  EXPECT_EQ(MemoryID("p", "c", "k", "t"), idFor("memory", {"p", "c", "k", "t"}));
}

TEST(NowString, DropsTrailingFractionZeros) {
  struct Case {
    int64_t nanos;
    std::string want;
  } cases[] = {
      {0, "2026-01-02T03:04:05Z"},
      {500000000, "2026-01-02T03:04:05.5Z"},
      {123456789, "2026-01-02T03:04:05.123456789Z"},
      {1000, "2026-01-02T03:04:05.000001Z"},
  };
  for (const Case& c : cases) {
    testutil::Override clock{sys::Now, [&] { return At(0, c.nanos); }};
    EXPECT_EQ(nowString(), c.want);
  }
}

TEST(FirstNonEmpty, Trims) {
  EXPECT_EQ(firstNonEmpty({" ", "\t b \n", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

TEST_F(StoreTest, ReadsOfAMissingFileCreateNothing) {
  Store store(db_.string());
  auto status = store.Status();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->schema_version, "wispen.learning.v1");
  EXPECT_EQ(status->path, db_.string());
  EXPECT_EQ(
      status->evaluations + status->candidates + status->approved_memories + status->size_bytes, 0);
  auto c = store.GetCandidate("candidate_x");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  auto list = store.ListMemories({});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto known = store.KnownProjects();
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());
  EXPECT_FALSE(fs::exists(db_.parent_path()));
}

TEST_F(StoreTest, FirstWriteMakesOwnerOnlyFileWithSchema) {
  Store store(db_.string());
  mo::LearningEvaluationV1 e;
  e.project.id = "sha256:p";
  e.trace.id = "t1";
  e.status = "completed";
  ASSERT_TRUE(store.PutEvaluation(e));
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Sqlite3(db_, "PRAGMA user_version", TempDir()), "1\n");
  EXPECT_EQ(Sqlite3(db_, "PRAGMA journal_mode", TempDir()), "wal\n");
  std::string names =
      Sqlite3(db_, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid",
              TempDir());
  EXPECT_EQ(names,
            "evaluations\nevaluations_by_project_updated\nevaluations_by_project_trace_rubric\n"
            "candidates\ncandidates_by_project_state_updated\ncandidates_by_source_eval\n"
            "memories\nmemories_by_project_updated\nmemories_by_candidate\n");
}

TEST_F(StoreTest, NewerSchemaIsRefusedByEveryOperationAndLeftUnchanged) {
  fs::create_directories(db_.parent_path());
  Sqlite3(db_, "PRAGMA user_version = 2; CREATE TABLE other (x)", TempDir());
  const std::string before = testutil::ReadFileOrDie(db_);
  const std::string want = "memory store schema 2 is newer than this wispen supports (1)";
  Store store(db_.string());
  std::vector<std::pair<std::string, std::optional<Error>>> results;
  auto keep = [&](const char* name, auto r) {
    results.emplace_back(name, r ? std::nullopt : std::optional<Error>(r.error()));
  };
  keep("status", store.Status());
  keep("put evaluation", store.PutEvaluation({}));
  keep("get evaluation", store.GetEvaluation("x"));
  keep("insert candidate", store.InsertCandidate({}));
  keep("get memory", store.GetMemory("x"));
  keep("list evaluations", store.ListEvaluations({}));
  keep("list candidates", store.ListCandidates({}));
  keep("list memories", store.ListMemories({}));
  keep("known projects", store.KnownProjects());
  keep("reject", RejectCandidate(store, "candidate_x", ""));
  for (const auto& [name, err] : results) {
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->Message(), want) << name;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(db_), before);
}

TEST_F(StoreTest, EmptyFileOfAnotherToolIsCompletedByARead) {
  fs::create_directories(db_.parent_path());
  Sqlite3(db_, "CREATE TABLE other (x); DROP TABLE other; PRAGMA user_version = 0", TempDir());
  auto list = Store(db_.string()).ListCandidates({});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Sqlite3(db_, "PRAGMA user_version", TempDir()), "1\n");
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", TempDir()),
            "3\n");
  EXPECT_EQ(Sqlite3(db_,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT "
                    "LIKE 'sqlite_%'",
                    TempDir()),
            "6\n");
}

TEST_F(StoreTest, CompletedEvaluationIsNeverReplacedByAFailedOne) {
  Store store(db_.string());
  mo::LearningEvaluationV1 e;
  e.project.id = "sha256:p";
  e.trace.id = "t1";
  e.rubric_hash = "sha256:r";
  e.evaluator = "jev:first";
  struct Step {
    std::string status, evaluator, want_status, want_evaluator;
  } steps[] = {
      {"failed", "jev:a", "failed", "jev:a"},       {"completed", "jev:b", "completed", "jev:b"},
      {"failed", "jev:c", "completed", "jev:b"},    {"dry_run", "jev:d", "completed", "jev:b"},
      {"completed", "jev:e", "completed", "jev:e"},
  };
  std::string created;
  for (const Step& s : steps) {
    Tick();
    e.status = s.status;
    e.evaluator = s.evaluator;
    ASSERT_TRUE(store.PutEvaluation(e)) << s.status;
    auto got = store.GetEvaluation(EvaluationID("sha256:p", "t1", "sha256:r"));
    ASSERT_TRUE(got && *got) << s.status;
    EXPECT_EQ((*got)->status, s.want_status);
    EXPECT_EQ((*got)->evaluator, s.want_evaluator);
    EXPECT_EQ((*got)->schema_version, "wispen.learning.v1");
    if (created.empty()) created = (*got)->created_at;
  }
  EXPECT_EQ(Sqlite3(db_, "SELECT status, created_at FROM evaluations", TempDir()),
            "completed|" + created + "\n");
  auto status = store.Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->evaluations, 1);
  EXPECT_GT(status->size_bytes, 0);
}

TEST_F(StoreTest, InsertCandidateKeepsTheStoredRowAndItsReview) {
  Store store(db_.string());
  mo::LearningCandidateV1 c;
  c.project.id = "sha256:p";
  c.kind = "gotcha";
  c.title = "T";
  c.body = "B";
  auto first = store.InsertCandidate(c);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->state, "candidate");
  EXPECT_EQ(first->created_at, "2026-01-02T03:04:05.5Z");
  Tick();
  auto rejected = RejectCandidate(store, first->id, " not useful ");
  ASSERT_TRUE(rejected) << rejected.error().Message();
  Tick();
  auto again = store.InsertCandidate(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->state, "rejected");
  EXPECT_EQ(again->review_reason, "not useful");
  EXPECT_EQ(again->rejected_at, "2026-01-02T03:04:06.5Z");
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*), state FROM candidates", TempDir()), "1|rejected\n");
}

TEST_F(StoreTest, FilterErrorsComeBeforeTheFileIsOpened) {
  Store store(db_.string());
  struct Case {
    std::function<Status()> list;
    std::string want;
  } cases[] = {
      {[&]() -> Status {
         ListQuery q;
         q.State = "open";
         auto r = store.ListCandidates(q);
         return r ? Status() : Status(r.error());
       },
       "state must be one of candidate, approved, rejected, superseded, not \"open\""},
      {[&]() -> Status {
         ListQuery q;
         q.Kind = "Gotcha";
         auto r = store.ListCandidates(q);
         return r ? Status() : Status(r.error());
       },
       "kind must be one of workflow, correction, debugging_pattern, gotcha, convention, not "
       "\"Gotcha\""},
      {[&]() -> Status {
         ListQuery q;
         q.Kind = " gotcha";
         auto r = store.ListMemories(q);
         return r ? Status() : Status(r.error());
       },
       "kind must be one of workflow, correction, debugging_pattern, gotcha, convention, not \" "
       "gotcha\""},
      {[&]() -> Status {
         ListQuery q;
         q.State = "dry_run";
         auto r = store.ListEvaluations(q);
         return r ? Status() : Status(r.error());
       },
       "status must be one of completed, failed, not \"dry_run\""},
  };
  for (const Case& c : cases) {
    Status st = c.list();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(st.error(), ErrFilter));
  }
  ListQuery ignored;
  ignored.State = "anything";
  EXPECT_TRUE(store.ListMemories(ignored)) << "the memory list has no state";
  ignored.State.clear();
  ignored.Kind = "anything";
  EXPECT_TRUE(store.ListEvaluations(ignored)) << "the evaluation list has no kind";
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_EQ(unknownMemoryKind("recipe").Message(),
            "unknown memory kind \"recipe\" (want one of workflow, correction, debugging_pattern, "
            "gotcha, convention)");
}

TEST_F(StoreTest, PagesInSqlAndAmongMatches) {
  // 1000 memories, newest last; every third one mentions "needle".
  auto handle = detail::db(db_.string());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->Exec("BEGIN"));
  for (int i = 0; i < 1000; ++i) {
    Tick();
    auto m = Memory("m" + std::to_string(i), i % 3 == 0 ? "a needle here" : "hay", {"wispen"});
    ASSERT_TRUE(detail::putMemory(*handle, m));
  }
  ASSERT_TRUE(handle->Exec("COMMIT"));
  handle->Close().value();
  Store store(db_.string());
  struct Case {
    int64_t limit, page;
    std::string text;
    size_t want_size;
    std::string want_first;
  } cases[] = {
      {0, 0, "", 50, "m999"},        {1000, 1, "", 500, "m999"}, {20, 3, "", 20, "m959"},
      {20, 3, "needle", 20, "m879"},  // skips 40 matches: m999, m996, ... m882
      {1, 1, "NEEDLE", 1, "m999"},   {50, 100, "", 0, ""},
  };
  for (const Case& c : cases) {
    ListQuery q;
    q.Limit = c.limit;
    q.Page = c.page;
    q.Text = c.text;
    auto list = store.ListMemories(q);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->size(), c.want_size) << c.limit << "/" << c.page << "/" << c.text;
    if (!list->empty()) {
      EXPECT_EQ(list->front().title, c.want_first) << c.limit << "/" << c.page;
    }
  }
}

TEST_F(StoreTest, TextAndTagSearch) {
  PutMemory(Memory("flaky test", "the flaky one", {"wispen", "gotcha", "Docs", "CLI"}));
  PutMemory(Memory("other", "nothing", {"wispen", "gotcha", "web"}, "sha256:q"));
  auto superseded = Memory("gone", "flaky test docs", {"docs"});
  superseded.superseded_by = "memory_new";
  PutMemory(superseded);
  Store store(db_.string());
  struct Case {
    std::string text;
    std::vector<std::string> tags;
    std::string project;
    std::string want;
  } cases[] = {
      {"Flaky  TEST", {}, "", "flaky test"},
      {"flaky nothing", {}, "", ""},                       // no word spans two fields
      {"regardless", {}, "", ""},                          // default applicability
      {"wispen", {}, "", ""},                              // the tag wispen
      {"gotcha", {}, "", "other,flaky test"},              // the kind itself is searchable
      {"", {" Docs ", "docs", "DOCS"}, "", "flaky test"},  // one wanted tag
      {"", {"docs", "cli"}, "", "flaky test"},
      {"", {"docs", "web"}, "", ""},
      {"", {}, "sha256:q", "other"},
      {"", {}, " sha256:p ", "flaky test"},
      {"", {}, "", "other,flaky test"},  // every project, superseded never listed
  };
  for (const Case& c : cases) {
    ListQuery q;
    q.Text = c.text;
    q.Tags = c.tags;
    q.ProjectID = c.project;
    auto list = store.ListMemories(q);
    ASSERT_TRUE(list) << list.error().Message();
    std::string got;
    for (const auto& m : *list) got += (got.empty() ? "" : ",") + m.title;
    EXPECT_EQ(got, c.want) << "text " << c.text << " project " << c.project;
  }
  auto superseded_row = store.GetMemory(MemoryID("sha256:p", "candidate_gone", "gotcha", "gone"));
  ASSERT_TRUE(superseded_row && *superseded_row);
  EXPECT_EQ((*superseded_row)->superseded_by, "memory_new");
  auto status = store.Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->approved_memories, 2);
}

TEST_F(StoreTest, CandidateStateIsSearchable) {
  Store store(db_.string());
  for (const char* title : {"a", "b"}) {
    Tick();
    mo::LearningCandidateV1 c;
    c.project.id = "sha256:p";
    c.kind = "workflow";
    c.title = title;
    c.body = "lesson";
    auto stored = store.InsertCandidate(c);
    ASSERT_TRUE(stored);
    if (std::string(title) == "b") {
      ASSERT_TRUE(RejectCandidate(store, stored->id, ""));
    }
  }
  ListQuery q;
  q.Text = "rejected";
  auto list = store.ListCandidates(q);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().title, "b");
  q.Text.clear();
  q.State = "candidate";
  list = store.ListCandidates(q);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().title, "a");
}

}  // namespace
}  // namespace wispen::learning
