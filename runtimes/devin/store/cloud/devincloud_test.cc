// The Devin Cloud pull against loopback fakes of the Devin API, the token
// endpoint and Cloud Storage: paging, retries and refusals of the client,
// the mapping, the state across sweeps, the lock, and snapshot uploads.
#include "runtimes/devin/store/cloud/devincloud.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtimes/devin/store/cloud/devincloud_json.h"
#include "lib/crypto/jwt.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::devincloud {
namespace {

namespace fs = std::filesystem;

struct SeenRequest {
  std::string method, path, cursor, authorization, accept, content_type, body;
};

// A loopback server answering every request through `answer`, recording each.
class DevinFake {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  DevinFake() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.get_param_value("cursor"),
                         req.get_header_value("Authorization"), req.get_header_value("Accept"),
                         req.get_header_value("Content-Type"), req.body});
        a = answer_;
      }
      if (a) a(req, res);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DevinFake() {
    server_.stop();
    thread_.join();
  }
  void Answer_(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Answer answer_;
  std::vector<SeenRequest> seen_;
};

void Json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

constexpr std::string_view kSessionS =
    R"({"session_id":"S","url":"https://app.invalid/s/S","status":"finished","user_id":"u1",)"
    R"("created_at":100,"updated_at":160,"acus_consumed":1.5,)"
    R"("pull_requests":[{"url":"https://h/acme/app/pull/7","number":7}]})";

class DevinPullTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"WISPEN_CLOUD_GCS_BUCKET", "WISPEN_CLOUD_GCS_CREDENTIALS_B64",
                          "WISPEN_CLOUD_GCS_ENDPOINT", "WISPEN_CLOUD_GCS_PREFIX"}) {
      SetEnv(v, std::nullopt);
    }
    log_ = (TempDir() / "runtime.jsonl").string();
    state_ = (TempDir() / "state" / "o1.json").string();
  }

  // Sessions and messages by path; a path missing from the table is a 404.
  void Serve(std::map<std::string, std::string> pages) {
    fake_.Answer_([pages](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.path;
      if (req.has_param("cursor")) key += "?cursor=" + req.get_param_value("cursor");
      auto it = pages.find(key);
      if (it == pages.end()) return Json(res, "no such thing", 404);
      Json(res, it->second);
    });
  }

  std::pair<PullResult, Status> Pull(bool full = false, Uploader* up = nullptr) {
    PullOptions o;
    o.Write = true;
    o.LogPath = log_;
    o.UserMode = true;
    o.StatePath = state_;
    o.FullResync = full;
    o.Uploader = up;
    o.GCSPrefix = GCSPrefixFromEnv();
    testutil::Override nowait{retrySleep, [this](const context::Context&, std::chrono::milliseconds d) {
                                waits_.push_back(d.count());
                                return false;
                              }};
    return PullOnce(context::Context::Background(), MakeClient(), o);
  }

  Client MakeClient(std::string base = "") const {
    return Client::New(" o1 ", " k ", {WithBaseURL(base.empty() ? fake_.URL() + "//" : base)});
  }

  std::vector<json::Value> LogLines() {
    std::vector<json::Value> out;
    std::error_code ec;
    if (!fs::exists(log_, ec)) return out;
    std::string text = testutil::ReadFileOrDie(log_);
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      auto v = json::Parse(text.substr(at, nl - at));
      EXPECT_TRUE(v);
      if (v) out.push_back(std::move(*v));
      at = nl + 1;
    }
    return out;
  }

  static std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (auto key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return "<absent>";
    }
    return cur->is_string() ? cur->text() : json::Encode(*cur);
  }

  DevinFake fake_;
  std::string log_, state_;
  std::vector<int64_t> waits_;
};

TEST_F(DevinPullTest, FinishedSessionOnceThenNothingNew) {
  Serve({{"/v3/organizations/o1/sessions",
          fmt::format(R"({{"items":[{}],"has_next_page":false,"total":1}})", kSessionS)},
         {"/v3/organizations/o1/sessions/S/messages",
          R"({"items":[{"event_id":"m1","source":"user","message":"fix the build","created_at":120}]})"}});
  auto [r, st] = Pull();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.SessionsListed, 1);
  EXPECT_EQ(r.SessionsChanged, 1);
  EXPECT_EQ(r.EventsEmitted, 3);
  EXPECT_EQ(r.SessionsUploaded, 0);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(At(lines[0], {"event", "action"}), "session.started");
  EXPECT_EQ(At(lines[0], {"timestamp"}), "1970-01-01T00:01:40.000000000Z");
  EXPECT_EQ(At(lines[1], {"event", "action"}), "prompt.submitted");
  EXPECT_EQ(At(lines[1], {"prompt", "text"}), "fix the build");
  EXPECT_EQ(At(lines[2], {"event", "action"}), "session.ended");
  EXPECT_EQ(At(lines[2], {"raw", "devin", "duration_seconds"}), "60");
  for (const auto& l : lines) {
    EXPECT_EQ(At(l, {"harness", "name"}), "devin");
    EXPECT_EQ(At(l, {"harness", "collection_method"}), "poll");
    EXPECT_EQ(At(l, {"origin"}), "cloud");
    EXPECT_EQ(At(l, {"run", "repository"}), "acme/app");
    EXPECT_EQ(At(l, {"run", "actor"}), "u1");
    EXPECT_EQ(At(l, {"run", "provider"}), "devin_cloud");
    EXPECT_EQ(At(l, {"session", "id"}), "S");
  }
  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer k");
    EXPECT_EQ(s.accept, "application/json");
  }
  EXPECT_EQ(seen[1].path, "/v3/organizations/o1/sessions/S/messages");

  // Unchanged: listed, not fetched, nothing handed on.
  fake_.Clear();
  std::tie(r, st) = Pull();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.SessionsChanged, 0);
  EXPECT_EQ(r.EventsEmitted, 0);
  EXPECT_EQ(fake_.Seen().size(), 1u);
  // A full resync fetches again and still hands on nothing.
  fake_.Clear();
  std::tie(r, st) = Pull(true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.SessionsChanged, 1);
  EXPECT_EQ(r.EventsEmitted, 0);
  EXPECT_EQ(fake_.Seen().size(), 2u);
  EXPECT_EQ(LogLines().size(), 3u);
  const std::string state = testutil::ReadFileOrDie(state_);
  EXPECT_NE(state.find("\"S:started\": true"), std::string::npos) << state;
  EXPECT_EQ(::access(state_.c_str(), F_OK), 0);
  struct stat sb {};
  ::stat(state_.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(DevinPullTest, ClientPagingRetriesAndRefusals) {
  const context::Context ctx = context::Context::Background();
  testutil::Override nowait{retrySleep, [this](const context::Context&, std::chrono::milliseconds d) {
                              waits_.push_back(d.count());
                              return false;
                            }};
  const std::string list = "/v3/organizations/o1/sessions";
  // Two pages joined by a cursor; then a page claiming more with no cursor.
  Serve({{list, R"({"items":[{"session_id":"a"}],"has_next_page":true,"end_cursor":"c1"})"},
         {list + "?cursor=c1", R"({"items":[{"session_id":"b"}],"has_next_page":true,"end_cursor":""})"}});
  auto sessions = MakeClient().ListSessions(ctx);
  ASSERT_TRUE(sessions) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[1].session_id, "b");
  EXPECT_EQ(fake_.Seen()[1].cursor, "c1");

  // A cursor coming back after another one pages in a circle.
  Serve({{list, R"({"items":[],"has_next_page":true,"end_cursor":"A"})"},
         {list + "?cursor=A", R"({"items":[],"has_next_page":true,"end_cursor":"B"})"},
         {list + "?cursor=B", R"({"items":[],"has_next_page":true,"end_cursor":"A"})"}});
  sessions = MakeClient().ListSessions(ctx);
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().Message(), "devin api: page cursor \"A\" repeated");
  // The same cursor answered again ends the listing quietly.
  Serve({{list, R"({"items":[{"session_id":"a"}],"has_next_page":true,"end_cursor":"A"})"},
         {list + "?cursor=A", R"({"items":[{"session_id":"b"}],"has_next_page":true,"end_cursor":"A"})"}});
  sessions = MakeClient().ListSessions(ctx);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 2u);

  struct Case {
    int status;
    std::string body;
    std::string want;
    size_t requests;
  };
  const std::string long_body(400, 'x');
  const std::vector<Case> cases = {
      {429, " slow down ",
       "devin api request failed after 4 attempts: devin api 429 Too Many Requests: slow down", 4},
      {404, long_body, "devin api 404 Not Found: " + long_body.substr(0, 300), 1},
      {302, "moved", "devin api 302 Found: moved", 1},
      {200, "not json", "decode devin response: ", 1},
  };
  for (const Case& c : cases) {
    fake_.Clear();
    waits_.clear();
    fake_.Answer_([c](const httplib::Request&, httplib::Response& res) {
      if (c.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
      Json(res, c.body, c.status);
    });
    auto r = MakeClient().ListSessions(ctx);
    ASSERT_FALSE(r) << c.status;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(fake_.Seen().size(), c.requests) << c.status;
  }
  EXPECT_EQ(waits_, std::vector<int64_t>{});
  fake_.Clear();
  fake_.Answer_([](const httplib::Request&, httplib::Response& res) { Json(res, "busy", 503); });
  (void)MakeClient().ListSessions(ctx);
  EXPECT_EQ(waits_, (std::vector<int64_t>{2000, 4000, 6000}));

  // The key is never sent over plain http to another machine.
  fake_.Clear();
  auto refused = MakeClient("http://devin.example.invalid/").ListSessions(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to send DEVIN_API_KEY over plain http to devin.example.invalid");
  EXPECT_TRUE(fake_.Seen().empty());
  auto no_org = Client::New(" ", "k").ListSessions(ctx);
  ASSERT_FALSE(no_org);
  EXPECT_EQ(no_org.error().Message(), "devin org id is required");
}

TEST_F(DevinPullTest, StateErrorsLockAndFailingSessions) {
  const std::string list = "/v3/organizations/o1/sessions";
  Serve({{list, R"({"items":[{"session_id":"bad","status":"running","updated_at":5},)"
                R"({"session_id":"good","status":"running","updated_at":5}]})"},
         {list + "/good/messages", R"({"items":[]})"}});
  testutil::WriteFileOrDie(state_, "{not json");
  auto [r, st] = Pull();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("load state: ")) << st.error().Message();
  EXPECT_TRUE(fake_.Seen().empty());
  EXPECT_EQ(testutil::ReadFileOrDie(state_), "{not json");

  fs::remove(state_);
  std::tie(r, st) = Pull();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session bad: messages: devin api 404 Not Found: no such thing");
  EXPECT_EQ(r.Errors, 1);
  EXPECT_EQ(r.SessionsChanged, 1);
  EXPECT_EQ(r.EventsEmitted, 1);

  // A second pull while the first holds the lock hands on nothing.
  const int fd = ::open((state_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  fake_.Clear();
  std::tie(r, st) = Pull();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "another devin pull is using " + state_);
  EXPECT_TRUE(fake_.Seen().empty());
}

TEST(DevinMapping, IdsKindsRepositoriesAndStatuses) {
  Session s;
  s.session_id = "S";
  s.created_at = 100;
  s.updated_at = 90;
  s.pull_requests = {{"https://h/only", 1}, {"git://host/owner/repo/pull/7", 7}};
  const std::vector<Message> messages = {{"e1", "User", "hi", 10},
                                         {"e1", " user", "hello", 11},
                                         {" ", "devin", "", 1700000000},
                                         {"", "devin", "done", 0}};
  auto mapped = MapSession(messages, s);
  ASSERT_EQ(mapped.size(), 5u);
  EXPECT_EQ(mapped[0].DedupID, "S:started");
  EXPECT_EQ(mapped[1].DedupID, "e1");
  EXPECT_EQ(mapped[2].DedupID, "S:msg:1:11");
  EXPECT_EQ(mapped[3].DedupID, "S:msg:2:1700000000");
  EXPECT_EQ(mapped[1].Event.event.action, "prompt.submitted");
  EXPECT_EQ(mapped[2].Event.event.action, "agent.message");
  EXPECT_EQ(mapped[2].Event.event.category, "session");
  EXPECT_EQ(mapped[2].Event.message, "hello");
  EXPECT_FALSE(mapped[3].Event.content);
  EXPECT_FALSE(mapped[3].Event.gen_ai);
  EXPECT_EQ(mapped[0].Event.repository, "owner/repo");
  EXPECT_EQ(MapSession(messages, s)[2].DedupID, mapped[2].DedupID);
  auto ended = EndedEvent(s);
  EXPECT_EQ(ended.raw.at("devin").Find("duration_seconds"), nullptr);
  ASSERT_NE(ended.raw.at("devin").Find("pull_requests"), nullptr);
  const std::pair<std::string, std::pair<bool, bool>> statuses[] = {
      {" Finished", {true, true}}, {"expired", {true, true}}, {"suspended", {true, false}},
      {"running", {false, false}}, {"", {false, false}}};
  for (const auto& [status, want] : statuses) {
    EXPECT_EQ(IsTerminal(status), want.first) << status;
    EXPECT_EQ(IsFinal(status), want.second) << status;
  }
  EXPECT_EQ(parseRepoFromPRURL("  "), "");
  EXPECT_EQ(parseRepoFromPRURL("h//x"), "");
}

TEST(DevinObjectNames, PrefixesAndUnknownParts) {
  EXPECT_EQ(ObjectName("/a//b/", "devin_cloud", "u1", "S"),
            "a/b/provider=devin_cloud/user_id=u1/run_id=S/runtime.jsonl");
  EXPECT_EQ(ObjectName("agent-traces", "devin_cloud", "", "x/y"),
            "agent-traces/provider=devin_cloud/user_id=unknown/run_id=unknown/runtime.jsonl");
  EXPECT_EQ(ObjectName("p", "devin_cloud", "a\\b", "r"),
            "p/provider=devin_cloud/user_id=a-b/run_id=r/runtime.jsonl");
}

// Keys made by openssl for the upload tests, in a folder of their own.
class DevinUploadTest : public DevinPullTest {
 protected:
  std::string OpenSSL(std::vector<std::string> args) {
    sys::RunOptions o;
    o.argv = {"openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = true;
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    auto r = sys::RunProgram(o);
    EXPECT_TRUE(r.Succeeded()) << r.error_output;
    return r.output;
  }

  void Credentials(const std::string& pem_path) {
    json::Value c = json::Value::Object();
    c.Set("client_email", json::Value::String("up@p1.invalid"));
    c.Set("private_key", json::Value::String(testutil::ReadFileOrDie(pem_path)));
    c.Set("token_uri", json::Value::String(fake_.URL() + "/token"));
    SetEnv("WISPEN_CLOUD_GCS_CREDENTIALS_B64", crypto::Base64Encode(json::Encode(c)));
    SetEnv("WISPEN_CLOUD_GCS_BUCKET", "b");
    SetEnv("WISPEN_CLOUD_GCS_ENDPOINT", fake_.URL() + "/");
  }

  // Sessions, the token endpoint and the store on one fake.
  void ServeAll(int first_put_status = 200) {
    auto puts = std::make_shared<int>(0);
    fake_.Answer_([first_put_status, puts](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v3/organizations/o1/sessions") {
        return Json(res, fmt::format(R"({{"items":[{}]}})", kSessionS));
      }
      if (req.path.ends_with("/messages")) {
        return Json(res, R"({"items":[{"event_id":"m1","source":"user","message":"go","created_at":120}]})");
      }
      if (req.path == "/token") return Json(res, R"({"access_token":"tok","expires_in":3600})");
      if (req.method == "PUT") {
        res.status = (*puts)++ == 0 ? first_put_status : 200;
        return;
      }
      res.status = 404;
    });
  }
};

TEST_F(DevinUploadTest, SnapshotWithAServiceAccountToken) {
  const std::string pem = (TempDir() / "key.pem").string();
  OpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem});
  OpenSSL({"pkey", "-in", pem, "-pubout", "-out", (TempDir() / "pub.pem").string()});
  Credentials(pem);
  ServeAll(401);
  auto made = NewGCSUploaderFromEnv();
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(*made);
  auto [r, st] = Pull(false, made->get());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.SessionsUploaded, 1);
  std::vector<SeenRequest> tokens, puts;
  for (const auto& s : fake_.Seen()) {
    if (s.path == "/token") tokens.push_back(s);
    if (s.method == "PUT") puts.push_back(s);
  }
  // The 401 answer to the first upload drops the token; one more grant follows.
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(tokens[0].content_type, "application/x-www-form-urlencoded");
  httplib::Params form;
  httplib::detail::parse_query_text(tokens[0].body, form);
  EXPECT_EQ(form.find("grant_type")->second, "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string jwt = form.find("assertion")->second;
  const size_t dot2 = jwt.rfind('.');
  testutil::WriteFileOrDie(TempDir() / "signed", jwt.substr(0, dot2));
  std::string sig = jwt.substr(dot2 + 1);
  for (char& c : sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (sig.size() % 4) sig.push_back('=');
  auto raw_sig = crypto::Base64Decode(sig);
  ASSERT_TRUE(raw_sig);
  testutil::WriteFileOrDie(TempDir() / "sig", *raw_sig);
  OpenSSL({"dgst", "-sha256", "-verify", (TempDir() / "pub.pem").string(), "-signature",
           (TempDir() / "sig").string(), (TempDir() / "signed").string()});
  std::string claims = jwt.substr(jwt.find('.') + 1, dot2 - jwt.find('.') - 1);
  for (char& c : claims) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (claims.size() % 4) claims.push_back('=');
  auto claims_json = json::Parse(*crypto::Base64Decode(claims));
  ASSERT_TRUE(claims_json);
  EXPECT_EQ(*claims_json->Find("exp")->AsInt64(), *claims_json->Find("iat")->AsInt64() + 3600);
  EXPECT_EQ(puts[1].path,
            "/b/agent-traces/provider=devin_cloud/user_id=u1/run_id=S/runtime.jsonl");
  EXPECT_EQ(puts[1].content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(puts[1].authorization, "Bearer tok");
  const std::string& body = puts[1].body;
  ASSERT_EQ(std::count(body.begin(), body.end(), '\n'), 3);
  EXPECT_NE(body.substr(body.rfind('\n', body.size() - 2)).find("session.ended"), std::string::npos);

  // A PKCS #1 key signs as well; an EC key is refused at the grant.
  const std::string pkcs1 = (TempDir() / "rsa1.pem").string();
  OpenSSL({"rsa", "-in", pem, "-traditional", "-out", pkcs1});
  Credentials(pkcs1);
  made = NewGCSUploaderFromEnv();
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->Upload(context::Context::Background(), "x", "y"));
  const std::string ec = (TempDir() / "ec.pem").string();
  OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
  Credentials(ec);
  made = NewGCSUploaderFromEnv();
  ASSERT_TRUE(made);
  auto refused = (*made)->Upload(context::Context::Background(), "x", "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "GCS private key is not RSA");
}

TEST_F(DevinUploadTest, UploadConfiguration) {
  EXPECT_FALSE(*NewGCSUploaderFromEnv());
  SetEnv("WISPEN_CLOUD_GCS_BUCKET", "b");
  auto only_bucket = NewGCSUploaderFromEnv();
  ASSERT_FALSE(only_bucket);
  EXPECT_EQ(only_bucket.error().Message(),
            "both WISPEN_CLOUD_GCS_BUCKET and WISPEN_CLOUD_GCS_CREDENTIALS_B64 are required for "
            "upload");
  SetEnv("WISPEN_CLOUD_GCS_CREDENTIALS_B64", "e30");
  auto unpadded = NewGCSUploaderFromEnv();
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().Message().starts_with("decode WISPEN_CLOUD_GCS_CREDENTIALS_B64: "));
  SetEnv("WISPEN_CLOUD_GCS_CREDENTIALS_B64", crypto::Base64Encode(
      R"({"client_email":"a","private_key":"k","token_uri":"http://oauth.example.invalid/t"})"));
  auto plain = NewGCSUploaderFromEnv();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            "refusing to send GCS credentials over plain http to oauth.example.invalid");
  SetEnv("WISPEN_CLOUD_GCS_PREFIX", " // ");
  EXPECT_EQ(GCSPrefixFromEnv(), "agent-traces");
}

TEST_F(DevinUploadTest, TokenReuseFollowsTheShorterLife) {
  const std::string pem = (TempDir() / "key.pem").string();
  OpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem});
  Credentials(pem);
  auto expires = std::make_shared<std::string>("3600");
  fake_.Answer_([expires](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/token") {
      return Json(res, R"({"access_token":"tok","expires_in":)" + *expires + "}");
    }
    res.status = 200;
  });
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  testutil::Override clock{sys::Now, [&now] { return now; }};
  auto grants = [this] {
    int n = 0;
    for (const auto& s : fake_.Seen()) n += s.path == "/token";
    return n;
  };
  auto made = NewGCSUploaderFromEnv();
  ASSERT_TRUE(made);
  const context::Context ctx = context::Context::Background();
  ASSERT_TRUE((*made)->Upload(ctx, "a", "x"));
  now += std::chrono::minutes(10);
  ASSERT_TRUE((*made)->Upload(ctx, "a", "x"));
  EXPECT_EQ(grants(), 1);
  now += std::chrono::minutes(36);
  ASSERT_TRUE((*made)->Upload(ctx, "a", "x"));
  EXPECT_EQ(grants(), 2);
  // A token said to last ten minutes is renewed a minute before that.
  *expires = "600";
  now += std::chrono::minutes(46);
  ASSERT_TRUE((*made)->Upload(ctx, "a", "x"));
  now += std::chrono::minutes(8);
  ASSERT_TRUE((*made)->Upload(ctx, "a", "x"));
  EXPECT_EQ(grants(), 3);
  now += std::chrono::seconds(61);
  ASSERT_TRUE((*made)->Upload(ctx, "a", "x"));
  EXPECT_EQ(grants(), 4);
}

TEST_F(DevinPullTest, OneEndPerTerminalSpellAndDryRuns) {
  auto status = std::make_shared<std::string>("suspended");
  auto updated = std::make_shared<int>(10);
  fake_.Answer_([status, updated](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/messages")) return Json(res, R"({"items":[]})");
    Json(res, fmt::format(R"({{"items":[{{"session_id":"S","status":"{}","updated_at":{}}}]}})",
                          *status, *updated));
  });
  auto ended = [this] {
    int n = 0;
    for (const auto& l : LogLines()) n += At(l, {"event", "action"}) == "session.ended";
    return n;
  };
  for (const auto& [st, up, want] : std::vector<std::tuple<std::string, int, int>>{
           {"suspended", 10, 1}, {"suspended", 10, 1}, {"running", 11, 1}, {"finished", 12, 2}}) {
    *status = st;
    *updated = up;
    auto [r, err] = Pull();
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(ended(), want) << st;
  }
  // Finished and done: not fetched again when its time moves.
  *updated = 99;
  fake_.Clear();
  auto [r, err] = Pull();
  ASSERT_TRUE(err);
  EXPECT_EQ(fake_.Seen().size(), 1u);

  // A dry run prints every event, reads and writes no state.
  cli::StringWriter out;
  PullOptions o;
  o.Print = true;
  o.Out = &out;
  auto [pr, perr] = PullOnce(context::Context::Background(), MakeClient(), o);
  ASSERT_TRUE(perr) << perr.error().Message();
  EXPECT_EQ(pr.EventsEmitted, 2);
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 2);
  EXPECT_NE(out.str().find("\"session.ended\""), std::string::npos);
}

// The one-pass decoder of the state file agrees with the ordinary decoder on
// the file Save writes and on texts it gives up on.
TEST(DevinState, StreamingDecodeAgreesWithTheOrdinaryDecoder) {
  State saved;
  for (const char* id : {"s1", "s\u00e9\"2", "s3"}) {
    SessionState& e = saved.get(id);
    e.updated_at = 200;
    e.status = "finished";
    e.done = true;
    (*e.emitted)[std::string(id) + ":started"] = true;
    (*e.emitted)["m\\1"] = false;
  }
  saved.get("empty");
  const std::string file = json::Marshal(saved, json::WriteOptions{.indent = true});
  const std::string cases[] = {
      file,
      json::Marshal(saved),
      R"({})",
      R"({"sessions":null})",
      R"({"sessions":{}, "other":[1,{"a":"}"}]})",
      R"({"Sessions":{"s":{"emitted":{"a":true}}}})",
      R"({"sessions":{"s":{"EMITTED":{"a":true},"Done":true}}})",
      R"({"sessions":{"s":{"emitted":{"a":true,"a":false}}}})",
      R"({"sessions":{"s":{"emitted":{"a":true}},"s":{"status":"x"}}})",
      R"({"sessions":{"s":{"emitted":{"a":null,"b":true},"synced_at":3}}})",
      R"({"sessions":{"s":{"emitted":null,"status":"x"}}})",
      R"({"sessions":{"s":{"status":"a\u00e9\n","updated_at":1e3}}})",
      R"({"sessions":{"s":null}})",
      R"({"sessions":{"s":{"emitted":{"a":1}}}})",
      R"({"sessions":{"s":{"updated_at":"x"}}})",
      R"({"sessions":{"s":{"emitted":{"a":true}}}} x)",
      R"({"sessions":{"s":{"emitted":{"a":true})",
      R"({not json)",
      R"([])",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    State tree, streamed;
    const Status want = json::Unmarshal(text, tree);
    const Status got = detail::decodeState(text, streamed);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(json::Marshal(streamed), json::Marshal(tree));
  }
  SCOPED_TRACE("a saved file loads whole");
  testutil::TempDirectory dir;
  const std::string path = (dir.path() / "o1.json").string();
  ASSERT_TRUE(saved.Save(path));
  auto loaded = LoadState(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(json::Marshal(*loaded), json::Marshal(saved));
}

// The streamed save writes byte for byte what the ordinary indented
// encoding writes, for states of every shape (absent and empty maps and
// sets, keys that need escapes, bytes that are not UTF-8, sets large enough
// to be handed over in several pieces), and the file Save leaves is that.
TEST(DevinState, StreamedSaveWritesTheOrdinaryEncoding) {
  std::vector<State> states(6);
  states[1].sessions.emplace();
  State& odd = states[2];
  odd.get("a<b>&c\u2028\"q\"\\");
  (*odd.sessions)["no set"].status = "running";
  SessionState& e = odd.get("\xff\xfe bad utf-8");
  e.updated_at = -5;
  e.synced_at = 9223372036854775807;
  e.status = "fin\tished\n\x01";
  e.done = true;
  e.ended_emitted = true;
  e.uploaded_at = 1;
  (*e.emitted)["x\u00e9\xc3"] = false;
  (*e.emitted)[""] = true;
  for (int i = 0; i < 5000; ++i) (*states[3].get("big").emitted)[fmt::format("devin-{:06d}", i)] = true;
  states[4].get("only");
  for (int s = 0; s < 30; ++s) {
    SessionState& many = states[5].get(fmt::format("s{}", s));
    for (int i = 0; i < 200; ++i) (*many.emitted)[fmt::format("s{}:{}", s, i)] = i % 3 == 0;
  }
  testutil::TempDirectory dir;
  for (size_t k = 0; k < states.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string want = json::Marshal(states[k], json::WriteOptions{.indent = true});
    std::string got;
    int pieces = 0;
    ASSERT_TRUE(detail::encodeState(states[k], [&](std::string_view piece) {
      got.append(piece);
      ++pieces;
      return Status{};
    }));
    EXPECT_EQ(got, want);
    if (k == 3) {
      EXPECT_GT(pieces, 1);
    }
    const fs::path path = dir.path() / fmt::format("o{}.json", k);
    ASSERT_TRUE(states[k].Save(path.string()));
    EXPECT_EQ(testutil::ReadFileOrDie(path), want);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A failing piece ends the encoding with its error.
  int calls = 0;
  const Status failed = detail::encodeState(states[3], [&](std::string_view) -> Status {
    if (++calls == 2) return errors::New("disk full");
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace wispen::devincloud
