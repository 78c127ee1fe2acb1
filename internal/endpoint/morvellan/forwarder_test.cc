// The forwarder interface's installed checks and the forwarding state files.
#include "internal/endpoint/morvellan/forwarder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/morvellan/state.h"
#include "internal/endpoint/siempack/siempack.h"
#include "internal/morvellan/morvellan.h"
#include "lib/crypto/crypto.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace mv = wispen::morvellan;

// A test double: records nothing, answers from its fields.
class StubForwarder : public Forwarder {
 public:
  Result<std::string> unit_path = std::string();
  std::string Label() const override { return "stub"; }
  wispen::Status Load() const override { return {}; }
  void RemoveUnits() const override {}
  service::Status Status() const override { return {}; }
  bool Supported() const override { return true; }
  Result<bool> UnitCurrent(const std::string&, const std::string&) const override { return true; }
  Result<std::string> UnitPath() const override { return unit_path; }
  wispen::Status Unload() const override { return {}; }
  std::string UnsupportedReason() const override { return ""; }
  Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
    return std::string();
  }
};
class StubInstalledForwarder : public StubForwarder, public installedForwarder {
 public:
  bool installed = false;
  bool Installed() const override { return installed; }
};

class ForwarderStateTest : public testutil::TempHomeTest {};

TEST_F(ForwarderStateTest, InstalledChecks) {
  const fs::path unit = TempDir() / "units" / "vector.service";
  struct Case {
    std::string name;
    bool config, record, pending, unit_file, path_fails, offers_installed, installed;
    bool want_unit, want_forwarder;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, false, false, false, false, false},
      {"only vector.toml (an interrupted connect)", true, false, true, false, false, false, false,
       false, true},
      {"only enrollment.json", false, true, false, false, false, false, false, false, true},
      {"connected", true, true, false, false, false, false, false, false, true},
      {"unit file", false, false, false, true, false, false, false, true, true},
      {"unit path fails", false, false, false, true, true, false, false, false, false},
      {"Installed asked without a unit file", false, false, false, false, false, true, true, true,
       true},
      {"Installed says no over a unit file", false, false, false, true, false, true, false, false,
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(mv::Dir(true));
    fs::remove_all(unit.parent_path());
    if (c.config) testutil::WriteFileOrDie(mv::VectorConfigPath(true), "");
    if (c.record) testutil::WriteFileOrDie(mv::EnrollmentPath(true), "{}");
    if (c.pending) testutil::WriteFileOrDie(mv::ConnectPendingPath(true), "{}");
    if (c.unit_file) testutil::WriteFileOrDie(unit, "[Unit]\n");
    std::unique_ptr<StubForwarder> f;
    if (c.offers_installed) {
      auto inst = std::make_unique<StubInstalledForwarder>();
      inst->installed = c.installed;
      f = std::move(inst);
    } else {
      f = std::make_unique<StubForwarder>();
    }
    if (c.path_fails) {
      f->unit_path = errors::New("no unit here");
    } else {
      f->unit_path = unit.string();
    }
    EXPECT_EQ(unitInstalled(*f).first, c.want_unit) << c.name;
    EXPECT_EQ(unitInstalled(*f).second, c.path_fails ? "" : unit.string()) << c.name;
    EXPECT_EQ(forwarderInstalled(true, *f), c.want_forwarder) << c.name;
  }
  // The default forwarder offers every capability.
  auto def = DefaultForwarder(true);
  EXPECT_NE(dynamic_cast<const installedForwarder*>(def.get()), nullptr);
  EXPECT_NE(dynamic_cast<const registrationRestorer*>(def.get()), nullptr);
  EXPECT_NE(dynamic_cast<const stoppedStarter*>(def.get()), nullptr);
}

TEST_F(ForwarderStateTest, ConnectionState) {
  const fs::path data = mv::DataDir(true);
  mv::Enrollment e;
  e.OrganizationID = "org-enrolled";
  const fs::path record = data / "wispen-connection.json";
  struct Case {
    std::string name;
    std::optional<std::string> record_text;
    bool other_entry, with_enrollment;
    std::string want_org;
    bool want_record, want_found;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, false, true, "", false, false},
      {"record", R"({"organization_id":"org-a","origin":{"log_path":"/l","starts":{"7":3}}})",
       false, true, "org-a", true, true},
      {"damaged record in a used folder", "{", true, true, "org-enrolled", false, true},
      {"empty organisation in a used folder", R"({"organization_id":""})", true, true,
       "org-enrolled", false, true},
      {"empty folder without record", std::nullopt, false, true, "", false, false},
      {"used folder without enrolment", std::nullopt, true, false, "", false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    if (c.record_text) testutil::WriteFileOrDie(record, *c.record_text);
    if (c.other_entry) fs::create_directories(data / "wispen_runtime");
    ConnectionState st = connectionState(data, c.with_enrollment ? &e : nullptr);
    EXPECT_EQ(st.organization_id, c.want_org) << c.name;
    EXPECT_EQ(st.record.has_value(), c.want_record) << c.name;
    EXPECT_EQ(st.found, c.want_found) << c.name;
    if (c.want_record) {
      ASSERT_TRUE(st.record->Origin) << c.name;
      EXPECT_EQ(st.record->Origin->Starts.at(7), 3) << c.name;
    }
  }
  ASSERT_TRUE(writeConnection(data, "org-b", vectorcheckpoint::Origin{"/log", {{9, 1}}}));
  EXPECT_EQ(testutil::ReadFileOrDie(record),
            R"({"organization_id":"org-b","origin":{"log_path":"/log","starts":{"9":1}}})");
  struct stat sb;
  ASSERT_EQ(::stat(record.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_TRUE(writeConnection(data, "org-c", std::nullopt));
  EXPECT_EQ(testutil::ReadFileOrDie(record), R"({"organization_id":"org-c"})");
}

TEST_F(ForwarderStateTest, ForwardLedgers) {
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  fs::create_directories(log.parent_path());
  auto empty = loadForwardLedgers(log);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Organizations.empty());

  // The lines path: the first 8 bytes of SHA-256 of the organisation id.
  const auto d = crypto::Sha256("org-a");
  EXPECT_EQ(forwardLedgerLinesPath(log, "org-a"),
            log.parent_path() / ("cloud-forwarded-" + crypto::Hex(d.data(), 8) + ".jsonl"));
  EXPECT_EQ(forwardLedgerLinesPath(log, "org-a").filename().string().size(),
            std::string("cloud-forwarded-.jsonl").size() + 16);

  forwardLedgers l;
  l.Organizations["org-a"].Runtime = {{11, 100, 250}};
  l.Organizations["org-a"].Lines = true;
  vectorcheckpoint::Checkpoint inv;
  inv.FingerprintJSON = R"({"first_lines_checksum":5})";
  inv.Position = 7;
  inv.Modified = "2026-01-01T00:00:00Z";
  l.Organizations["org-b"].Inventory = {inv};
  ASSERT_TRUE(l.save(log));
  const std::string text = testutil::ReadFileOrDie(ForwardLedgerPath(log));
  EXPECT_EQ(text,
            R"({"organizations":{"org-a":{"runtime":[{"checksum":11,"confirmed":100,"end":250}],)"
            R"("lines":true},"org-b":{"runtime":[],"inventory":[{"fingerprint":)"
            R"({"first_lines_checksum":5},"position":7,"modified":"2026-01-01T00:00:00Z"}]}}})");
  auto back = loadForwardLedgers(log);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeForwardLedgers(*back), text);

  testutil::WriteFileOrDie(ForwardLedgerPath(log), R"({"organizations":null})");
  EXPECT_TRUE(loadForwardLedgers(log)->Organizations.empty());
  testutil::WriteFileOrDie(ForwardLedgerPath(log), "[");
  auto bad = loadForwardLedgers(log);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(ForwardLedgerPath(log).string() + ": "));

  ASSERT_TRUE(forwardLedgers{}.save(log));
  EXPECT_FALSE(fs::exists(ForwardLedgerPath(log)));
  ASSERT_TRUE(forwardLedgers{}.save(log));
  ASSERT_TRUE(removeIfExists(log));
}

// Runs `work` over and over in a child process and kills it with SIGKILL at
// a random moment, `rounds` times; `check` runs after each kill.
void KillDuringWrites(int rounds, const std::function<void(int)>& work,
                      const std::function<void()>& check) {
  std::mt19937 rng(7);
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) work(i);
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    check();
  }
}

TEST_F(ForwarderStateTest, KilledWritersLeaveTheOldOrTheNewState) {
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  fs::create_directories(log.parent_path());
  forwardLedgers a, b;
  a.Organizations["org-a"].Runtime = {{1, 2, 3}};
  b.Organizations["org-b"].Runtime = {{4, 5, 6}, {7, 8, 9}};
  b.Organizations["org-b"].Lines = true;
  ASSERT_TRUE(a.save(log));
  const std::string text_a = encodeForwardLedgers(a), text_b = encodeForwardLedgers(b);
  KillDuringWrites(
      15, [&](int i) { (void)(i % 2 ? a : b).save(log); },
      [&] {
        auto read = loadForwardLedgers(log);
        ASSERT_TRUE(read) << read.error().Message();
        const std::string got = encodeForwardLedgers(*read);
        EXPECT_TRUE(got == text_a || got == text_b) << got;
      });

  // Staging: two ledgers that stage different ranges of one log.
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += fmt::format("{{\"n\":{}}}\n", i);
  testutil::WriteFileOrDie(log, lines);
  auto files = vectorcheckpoint::RetainedFiles(log);
  ASSERT_TRUE(files);
  const uint64_t sum = (*files)[0].Checksum;
  const int64_t half = static_cast<int64_t>(lines.find("{\"n\":1000}"));
  forwardLedger first, second;
  first.Runtime = {{sum, 0, half}};
  second.Runtime = {{sum, half, static_cast<int64_t>(lines.size())}};
  const fs::path target = siempack::BackfillLogPath(log.string());
  ASSERT_TRUE(stageConnection(log, *files, &first, std::nullopt, std::nullopt));
  const std::string want_first = lines.substr(0, half), want_second = lines.substr(half);
  KillDuringWrites(
      15,
      [&](int i) { (void)stageConnection(log, *files, i % 2 ? &first : &second, std::nullopt, std::nullopt); },
      [&] {
        const std::string got = testutil::ReadFileOrDie(target);
        EXPECT_TRUE(got == want_first || got == want_second) << got.size();
      });
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
