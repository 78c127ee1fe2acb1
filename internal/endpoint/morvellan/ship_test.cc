// The rendered configuration run by the stand-in Vector: what reaches the
// ingest service, with which credential, and where the checkpoints stand.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/morvellan/forwarder_config.h"
#include "lib/compress/gzip.h"
#include "lib/json/value.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace fs = std::filesystem;

struct ShipPost {
  std::string path, authorization, encoding, body;
};

// A plain-http loopback ingest service that records every post.
class LoopbackIngest {
 public:
  LoopbackIngest() {
    auto post = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ShipPost p{req.path, req.get_header_value("Authorization"),
                 req.get_header_value("Content-Encoding"), req.body};
      if (p.body.starts_with("\x1f\x8b")) {
        auto plain = compress::Gunzip(p.body, 1 << 24);
        p.body = plain ? *plain : "<bad gzip>";
      }
      posts_.push_back(std::move(p));
      res.status = status_;
    };
    server_.Post("/v1/ingest/runtime", post);
    server_.Post("/v1/ingest/inventory", post);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackIngest() {
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int s) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = s;
  }
  std::vector<ShipPost> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(posts_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::vector<ShipPost> posts_;
};

class ShipTest : public testutil::TempHomeTest {
 protected:
  sys::RunResult Ship(const fs::path& config) {
    sys::RunOptions o;
    o.argv = {WISPEN_FAKE_VECTOR, "--config", config.string()};
    o.env = std::vector<std::string>{"FAKE_VECTOR_ONCE=1", "PATH=/usr/bin:/bin"};
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    o.deadline = std::chrono::seconds(60);
    return sys::RunProgram(o);
  }
};

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += "{\"event\":{\"action\":\"command.executed\",\"category\":\"process\"},\"n\":" +
           std::to_string(i) + "}\n";
  }
  return out;
}

TEST_F(ShipTest, StandInShipsTheRenderedConfiguration) {
  LoopbackIngest ingest;
  const fs::path logs = TempDir() / "logs";
  const fs::path log = logs / "runtime.jsonl";
  testutil::WriteFileOrDie(log, Lines(1, 3) + "{\"partial\":");
  testutil::WriteFileOrDie(logs / "runtime.jsonl.1", Lines(100, 101));
  testutil::WriteFileOrDie(logs / "inventory_state.jsonl", "{\"inventory\":1}\n");
  testutil::WriteFileOrDie(logs / "cloud-backfill.jsonl", "{\"backfill\":1}\n");
  const fs::path secrets = TempDir() / "conn" / "vector-secrets.json";
  testutil::WriteFileOrDie(secrets, "{\"device_key\":\"wsp_device_ShipKey\"}\n");
  const fs::path data = TempDir() / "conn" / "vector-data";

  auto text = RenderVectorConfig(
      {log.string(), ingest.Origin() + "/", secrets.string(), data.string(), "", "", ""});
  ASSERT_TRUE(text) << text.error().Message();
  const fs::path config = TempDir() / "conn" / "vector.toml";
  testutil::WriteFileOrDie(config, *text);

  sys::RunResult r = Ship(config);
  ASSERT_EQ(r.ExitCode(), 0) << r.error_output;
  auto posts = ingest.Take();
  std::map<std::string, std::string> bodies;  // path -> all lines posted there
  for (const ShipPost& p : posts) {
    EXPECT_EQ(p.authorization, "Bearer wsp_device_ShipKey");
    EXPECT_EQ(p.encoding, "gzip");
    bodies[p.path] += p.body;
  }
  // Runtime: every retained file from its beginning, complete lines only, and
  // the staged backfill; inventory to its own endpoint.
  const std::string runtime = bodies["/v1/ingest/runtime"];
  EXPECT_NE(runtime.find(Lines(1, 3)), std::string::npos) << runtime;
  EXPECT_NE(runtime.find(Lines(100, 101)), std::string::npos);
  EXPECT_NE(runtime.find("{\"backfill\":1}\n"), std::string::npos);
  EXPECT_EQ(runtime.find("partial"), std::string::npos);
  EXPECT_EQ(bodies["/v1/ingest/inventory"], "{\"inventory\":1}\n");

  // Checkpoints: the first-line checksum for the runtime files, device and
  // inode for the backfill, each at the end of what was confirmed.
  const std::string runtime_cp = testutil::ReadFileOrDie(data / "wispen_runtime" / "checkpoints.json");
  auto cp = json::Reader(runtime_cp).Next();
  ASSERT_TRUE(cp) << runtime_cp;
  EXPECT_EQ(cp->Find("version")->text(), "1");
  ASSERT_EQ(cp->Find("checkpoints")->items().size(), 2u);
  std::set<int64_t> positions;
  for (const json::Value& c : cp->Find("checkpoints")->items()) {
    EXPECT_NE(c.Find("fingerprint")->Find("first_lines_checksum"), nullptr);
    positions.insert(*c.Find("position")->AsInt64());
  }
  EXPECT_EQ(positions, (std::set<int64_t>{static_cast<int64_t>(Lines(1, 3).size()),
                                          static_cast<int64_t>(Lines(100, 101).size())}));
  const std::string backfill_cp =
      testutil::ReadFileOrDie(data / "wispen_backfill" / "checkpoints.json");
  EXPECT_NE(backfill_cp.find("\"dev_inode\":["), std::string::npos) << backfill_cp;

  // Only new complete lines go next time; a refused request moves nothing.
  testutil::WriteFileOrDie(log, Lines(1, 3) + "{\"partial\":1}\n");
  ingest.SetStatus(503);
  r = Ship(config);
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_EQ(ingest.Take().size(), 1u);
  EXPECT_EQ(testutil::ReadFileOrDie(data / "wispen_runtime" / "checkpoints.json"), runtime_cp);
  ingest.SetStatus(200);
  r = Ship(config);
  ASSERT_EQ(r.ExitCode(), 0) << r.error_output;
  posts = ingest.Take();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "{\"partial\":1}\n");

  // Nothing new: nothing is sent.
  r = Ship(config);
  EXPECT_TRUE(ingest.Take().empty());
}

// The fake cloud's ingest routes record what the stand-in ships, gunzipped,
// and a closed connection counts as a failed request that moves nothing.
TEST_F(ShipTest, FakeCloudRecordsShippedLinesAndClosesOnDemand) {
  account::cloudfake::FakeCloud cloud;
  const fs::path log = TempDir() / "logs" / "runtime.jsonl";
  testutil::WriteFileOrDie(log, Lines(1, 2));
  testutil::WriteFileOrDie(TempDir() / "logs" / "inventory_state.jsonl", "{\"inventory\":2}\n");
  const fs::path secrets = TempDir() / "conn" / "vector-secrets.json";
  testutil::WriteFileOrDie(secrets, "{\"device_key\":\"wsp_device_FakeKey\"}\n");
  const fs::path data = TempDir() / "conn" / "vector-data";
  auto text = RenderVectorConfig(
      {log.string(), cloud.BaseURL(), secrets.string(), data.string(), "", "", ""});
  ASSERT_TRUE(text) << text.error().Message();
  const fs::path config = TempDir() / "conn" / "vector.toml";
  testutil::WriteFileOrDie(config, *text);

  sys::RunResult r = Ship(config);
  ASSERT_EQ(r.ExitCode(), 0) << r.error_output;
  auto runtime = cloud.RequestsTo("/v1/ingest/runtime");
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_TRUE(runtime[0].gunzipped);
  EXPECT_EQ(runtime[0].Header("Authorization"), "Bearer wsp_device_FakeKey");
  EXPECT_EQ(runtime[0].body, Lines(1, 2));
  EXPECT_EQ(cloud.LinesTo("/v1/ingest/inventory"),
            std::vector<std::string>{"{\"inventory\":2}"});

  const fs::path checkpoints = data / "wispen_runtime" / "checkpoints.json";
  const std::string before = testutil::ReadFileOrDie(checkpoints);
  testutil::WriteFileOrDie(log, Lines(1, 3));
  cloud.ScriptOnce("/v1/ingest/runtime", account::cloudfake::ClosedConnection());
  r = Ship(config);
  EXPECT_EQ(r.ExitCode(), 1) << r.error_output;
  EXPECT_EQ(testutil::ReadFileOrDie(checkpoints), before);
  r = Ship(config);
  ASSERT_EQ(r.ExitCode(), 0) << r.error_output;
  // The closed request was recorded too; the line went again, once accepted.
  auto lines = cloud.LinesTo("/v1/ingest/runtime");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], lines[3]);
}

TEST_F(ShipTest, MetadataOnlyKeyedRenderingValidates) {
  const fs::path key = TempDir() / "base" / "metadata-hash-key";
  testutil::WriteFileOrDie(key, std::string(64, 'b') + "\n");
  const fs::path secrets = TempDir() / "vector-secrets.json";
  testutil::WriteFileOrDie(secrets, "{\"device_key\":\"wsp_device_x\"}\n");
  for (const char* mode : {"plain", "keyed", "omit"}) {
    auto text = RenderVectorConfig({"/l/runtime.jsonl", "https://ingest.example.invalid",
                                    secrets.string(), "/d", "metadata_only", mode, key.string()});
    ASSERT_TRUE(text) << text.error().Message();
    const fs::path config = TempDir() / (std::string(mode) + ".toml");
    testutil::WriteFileOrDie(config, *text);
    sys::RunOptions o;
    o.argv = {WISPEN_FAKE_VECTOR, "validate", "--skip-healthchecks", config.string()};
    o.stderr_to = sys::RunOptions::Stderr::kMerge;
    sys::RunResult r = sys::RunProgram(o);
    EXPECT_EQ(r.ExitCode(), 0) << mode << ": " << r.output;
  }
  // Without the key's folder the directory secret is refused.
  auto text = RenderVectorConfig({"/l/runtime.jsonl", "https://ingest.example.invalid",
                                  secrets.string(), "/d", "metadata_only", "keyed", key.string()});
  ASSERT_TRUE(text);
  fs::remove_all(key.parent_path());
  const fs::path config = TempDir() / "gone.toml";
  testutil::WriteFileOrDie(config, *text);
  sys::RunOptions o;
  o.argv = {WISPEN_FAKE_VECTOR, "validate", "--skip-healthchecks", config.string()};
  o.stderr_to = sys::RunOptions::Stderr::kMerge;
  sys::RunResult r = sys::RunProgram(o);
  EXPECT_EQ(r.ExitCode(), 78) << r.output;
  EXPECT_NE(r.output.find("secret backend \"wispen_metadata\": directory"), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
