// The legacy disk-buffer guard and the cloud forwarding status.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/endpoint/morvellan/status.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace cf = account::cloudfake;
namespace wm = wispen::morvellan;

std::string Ledger(uint64_t next, uint64_t acknowledged) {
  std::string b(24, '\0');
  for (int i = 0; i < 8; ++i) {
    b[size_t(i)] = char((next >> (8 * i)) & 0xff);
    b[size_t(16 + i)] = char((acknowledged >> (8 * i)) & 0xff);
  }
  return b;
}

class LegacyTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    forwarder_ = NewDirectoryForwarder(TempDir() / "services", true);
  }
  void TearDown() override {
    (void)forwarder_->Unload();
    TempHomeTest::TearDown();
  }
  fs::path Data() const { return wm::DataDir(true); }
  void Sink(const std::string& name, const std::string& bytes) {
    testutil::WriteFileOrDie(Data() / "buffer" / "v2" / name / "buffer.db", bytes);
  }
  // An earlier version's folder: an enrolment, a buffer, no connection record.
  wm::Enrollment Earlier() {
    wm::Enrollment e;
    e.DeviceID = "dev1";
    e.OrganizationID = "A";
    e.IngestURL = "https://ingest.example.invalid/";
    e.PrivacyMode = "standard";
    e.MetadataHash = "plain";
    return e;
  }
  // A forwarder running a process that waits.
  void StartForwarder() {
    const fs::path prog = TempDir() / "waiter.sh";
    testutil::WriteFileOrDie(prog, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(prog, fs::perms::owner_all);
    ASSERT_TRUE(forwarder_->WriteUnit(prog.string(), "cfg"));
    ASSERT_TRUE(forwarder_->Load());
    ASSERT_TRUE(forwarder_->Status().Running);
  }
  std::unique_ptr<Forwarder> forwarder_;
};

TEST_F(LegacyTest, QueuedEventsFromTheLedgers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sinks;
    int64_t events;
    std::string error;  // the ledger named in it, "" for none
  };
  const std::vector<Case> cases = {
      {"no buffer", {}, 0, ""},
      {"all acknowledged", {{"s1", Ledger(10, 9)}}, 0, ""},
      {"four queued", {{"s1", Ledger(10, 5)}}, 4, ""},
      {"two sinks add up", {{"s1", Ledger(10, 5)}, {"s2", Ledger(7, 0)}}, 10, ""},
      {"23 bytes", {{"s1", std::string(23, '\0')}}, 0, "s1"},
      {"25 bytes", {{"s2", std::string(25, '\0')}}, 0, "s2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Data());
    for (const auto& [name, bytes] : c.sinks) Sink(name, bytes);
    auto n = legacyQueuedEvents(Data());
    if (c.error.empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.events);
      EXPECT_EQ(LegacyQueuedEvents(true), c.events);
      continue;
    }
    ASSERT_FALSE(n);
    const fs::path folder = Data() / "buffer" / "v2" / c.error;
    EXPECT_EQ(n.error().Message(),
              (folder / "buffer.db").string() +
                  " is not a Vector disk buffer ledger this Wispen can read; remove " +
                  folder.string() + " to discard what it holds");
    EXPECT_EQ(LegacyQueuedEvents(true), 0);
    auto check = checkLegacyQueue(Data());
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->text().starts_with(
        "kept the forwarder's previous config: could not tell whether the forwarder an earlier "
        "Wispen version set up still has events queued on disk: "));
  }
  fs::remove_all(Data());
  Sink("s1", Ledger(10, 6));
  auto check = checkLegacyQueue(Data());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->held(),
            "stopped, the forwarder an earlier Wispen version set up still had 3 events queued on "
            "disk that it could not send");
  EXPECT_TRUE(errors::Is(check->error(), ErrLegacyQueue));
}

TEST_F(LegacyTest, ReshapingConnectIsRefusedAndTheForwarderRunsAgain) {
  Sink("s1", Ledger(10, 6));
  const wm::Enrollment e = Earlier();
  StartForwarder();
  testutil::Override wait{legacyQueueWait, std::chrono::milliseconds(50)};
  testutil::Override poll{legacyQueuePoll, std::chrono::milliseconds(10)};
  Status st = refuseReshapingLegacyQueue(true, &e, "metadata_only", "plain", "", *forwarder_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the forwarder an earlier Wispen version set up still has 3 events queued on disk "
            "that it could not send, written for Standard; connect with its settings (privacy "
            "mode, metadata hash and log path) first so they are sent, change them once a "
            "connect or repair has switched the forwarder over, or remove " +
                (Data() / "buffer").string() + " to discard them");
  EXPECT_TRUE(forwarder_->Status().Running);

  // Fitting settings: the hash matters only under metadata-only, and a
  // trailing "/" does not count.
  for (const char* hash : {"plain", "keyed"}) {
    EXPECT_TRUE(refuseReshapingLegacyQueue(true, &e, "standard", hash, "", *forwarder_)) << hash;
  }
  EXPECT_TRUE(keptConfigFits(true, e, "standard", "omit", "https://ingest.example.invalid", ""));
  EXPECT_FALSE(keptConfigFits(true, e, "standard", "plain", "https://other.example.invalid", ""));
  EXPECT_FALSE(keptConfigFits(true, e, "standard", "plain", e.IngestURL, "/other/log"));
  // Nothing queued: no refusal.
  Sink("s1", Ledger(10, 9));
  EXPECT_TRUE(refuseReshapingLegacyQueue(true, &e, "metadata_only", "plain", "", *forwarder_));
  // Without an earlier version's folder nothing is stopped.
  fs::remove_all(Data());
  testutil::WriteFileOrDie(
      TempDir() / "services" / "com.wispen.endpoint.morvellan-forwarder" / "calls.log", "");
  EXPECT_TRUE(refuseReshapingLegacyQueue(true, &e, "metadata_only", "plain", "", *forwarder_));
  EXPECT_EQ(testutil::ReadFileOrDie(TempDir() / "services" /
                                    "com.wispen.endpoint.morvellan-forwarder" / "calls.log")
                .find("unload"),
            std::string::npos);

  wm::Enrollment keyed = e;
  keyed.PrivacyMode = "metadata-only";
  keyed.MetadataHash = "KEYED";
  EXPECT_EQ(legacySettingsLabel(keyed), "Metadata only (keyed hashes)");
  keyed.MetadataHash = "omit";
  EXPECT_EQ(legacySettingsLabel(keyed), "Metadata only (no hashes)");
}

TEST_F(LegacyTest, WaitEndsAtTheDeadlineOrAtOnce) {
  Sink("s1", Ledger(10, 2));
  testutil::Override wait{legacyQueueWait, std::chrono::milliseconds(300)};
  testutil::Override poll{legacyQueuePoll, std::chrono::milliseconds(20)};
  auto t0 = std::chrono::steady_clock::now();
  awaitLegacyQueue(Data());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Drained by another writer while waiting.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Sink("s1", Ledger(12, 9));
  });
  testutil::Override long_wait{legacyQueueWait, std::chrono::milliseconds(20000)};
  t0 = std::chrono::steady_clock::now();
  awaitLegacyQueue(Data());
  drain.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Unreadable ledgers end it at once.
  Sink("s1", std::string(23, '\0'));
  t0 = std::chrono::steady_clock::now();
  awaitLegacyQueue(Data());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A connection record means no earlier version's forwarder.
  EXPECT_TRUE(LegacyForwarderRunning(true));
  ASSERT_TRUE(writeConnection(Data(), "A", std::nullopt));
  EXPECT_FALSE(LegacyForwarderRunning(true));
}

class CloudStatusTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "services";
  }
  // A connected endpoint whose ingest is the fake cloud.
  void Connected(std::string enrolled_at = "2026-03-01T10:20:30.123456+02:00") {
    wm::Enrollment e;
    e.DeviceID = "dev1";
    e.IngestURL = cloud_.BaseURL();
    e.OrganizationID = "A";
    e.OrganizationName = "Acme";
    e.KeyPrefix = "wsp_device_ke";
    e.EnrolledAt = std::move(enrolled_at);
    e.PrivacyMode = "Metadata";
    e.MetadataHash = "KEYED";
    ASSERT_TRUE(wm::SaveEnrollment(true, e));
    ASSERT_TRUE(wm::WriteSecrets(true, "wsp_device_key"));
    testutil::WriteFileOrDie(wm::VectorConfigPath(true), "# config\n");
  }
  fs::path dir_;
  testutil::Override<std::function<std::unique_ptr<Forwarder>(bool)>> forwarder_{
      NewForwarder, [this](bool user) { return NewDirectoryForwarder(dir_, user); }};
  cf::FakeCloud cloud_;
};

TEST_F(CloudStatusTest, HealthAnswers) {
  Connected();
  struct Case {
    const char* name;
    cf::Answer answer;
    std::string credential;
    std::string message;  // a prefix for "unknown" transport failures
  };
  const std::vector<Case> cases = {
      {"200", {200, "{}"}, "valid", ""},
      {"204", {204, ""}, "valid", ""},
      {"401",
       {401, "{}"},
       "revoked",
       "the device key is revoked, expired, or its approver is no longer a member; run `wispen "
       "endpoint connect` to re-enroll"},
      {"403", {403, "{}"}, "revoked", "managed ingest is not enabled for this organization"},
      {"500", {500, "{}"}, "unknown", "ingest service answered HTTP 500"},
      {"302",
       {302, "", {{"Location", "/elsewhere"}}},
       "unknown",
       "ingest service answered HTTP 302"},
      {"closed", cf::ClosedConnection(), "unknown", "ingest service unreachable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Script("/v1/ingest/health", c.answer);
    const ManagedIngestStatus s = CloudStatus(true, std::nullopt, false);
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Credential, c.credential);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(s.CredentialMessage.starts_with(c.message)) << s.CredentialMessage;
    } else {
      EXPECT_EQ(s.CredentialMessage, c.message);
    }
  }
  auto sent = cloud_.RequestsTo("/v1/ingest/health");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer wsp_device_key");
  EXPECT_EQ(sent[0].Header("User-Agent"), "wispen-cli");
  EXPECT_TRUE(cloud_.RequestsTo("/elsewhere").empty());

  // No answer: the status still comes back within the limit.
  cloud_.Script("/v1/ingest/health", {200, "{}", {}, "application/json", std::chrono::seconds(4)});
  const auto t0 = std::chrono::steady_clock::now();
  const ManagedIngestStatus slow = CloudStatus(true, std::nullopt, false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_EQ(slow.Credential, "unknown");

  // Skipped check; the record's fields.
  const ManagedIngestStatus s = CloudStatus(true, std::nullopt, true);
  EXPECT_EQ(s.Credential, "");
  EXPECT_EQ(s.EnrolledAt, "2026-03-01T08:20:30Z");
  EXPECT_EQ(s.PrivacyMode, "metadata_only");
  EXPECT_EQ(s.MetadataHash, "keyed");
  EXPECT_EQ(s.Forwarder.Label, "com.wispen.endpoint.morvellan-forwarder");
  EXPECT_EQ(s.Forwarder.Kind, "standin");
  // The secrets file removed: unknown with the not-connected text.
  fs::remove(wm::SecretsPath(true));
  cloud_.Script("/v1/ingest/health", {200, "{}"});
  const ManagedIngestStatus gone = CloudStatus(true, std::nullopt, false);
  EXPECT_EQ(gone.Credential, "unknown");
  EXPECT_EQ(gone.CredentialMessage, std::string(wm::ErrNotConnected.text));
}

TEST_F(CloudStatusTest, StatesWithoutAConnection) {
  const size_t before = cloud_.Requests().size();
  EXPECT_EQ(
      ManagedIngestStatusJSON(CloudStatus(true, std::nullopt, false)),
      R"({"enabled":false,"forwarder":{"label":"","loaded":false,"running":false},"unsent_bytes":0})");
  ASSERT_TRUE(wm::markConnectPending(true, {}, false));
  ManagedIngestStatus s = CloudStatus(true, std::nullopt, false);
  EXPECT_TRUE(s.ConnectIncomplete);
  EXPECT_EQ(s.Message,
            "connect incomplete: this device was approved but connect did not finish; run "
            "`wispen endpoint connect` again");
  Connected();
  ASSERT_TRUE(wm::markConnectPending(true, {}, true));
  s = CloudStatus(true, std::nullopt, false);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Message,
            "re-connect incomplete: the server rotated device dev1's key but connect did not "
            "finish, so the forwarder cannot upload; run `wispen endpoint connect` again");
  testutil::WriteFileOrDie(wm::ConnectPendingPath(true), "{not json");
  s = CloudStatus(true, std::nullopt, false);
  EXPECT_TRUE(
      s.Message.starts_with("connect incomplete: could not read its state: pending "
                            "connect marker "))
      << s.Message;
  ASSERT_TRUE(wm::clearConnectPending(true));
  fs::remove(wm::VectorConfigPath(true));
  s = CloudStatus(true, std::nullopt, false);
  EXPECT_EQ(s.Message,
            "disconnected; credentials for device dev1 kept, run `wispen endpoint connect` to "
            "reuse them");
  EXPECT_EQ(cloud_.Requests().size(), before);
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
