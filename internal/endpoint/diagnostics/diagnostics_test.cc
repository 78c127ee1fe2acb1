#include "internal/endpoint/diagnostics/diagnostics.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/diagnostics/diagnostics_detail.h"
#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"

namespace wispen::endpoint::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace localingest = morvellanobserve::localingest;

// A rule of the store's own that loads; `id` names it.
std::string DiagRuleYAML(const std::string& id) {
  return "id: " + id +
         "\nversion: 1\ntitle: T\ndescription: D\nseverity: low\nstatus: stable\nposture: "
         "detect\nmatch: e.event.action == \"prompt.submitted\"\nemit:\n  reason: R\ntests:\n  - "
         "name: hit\n    verdict: match\n    events:\n      - event: {action: "
         "prompt.submitted}\n";
}

// A loopback HTTP listener answering 200 to every request.
class DiagHealthServer {
 public:
  DiagHealthServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        char buf[2048];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(conn, reply.data(), reply.size());
        ::close(conn);
      }
    });
  }
  ~DiagHealthServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A scripted ingest socket: each connection reads the request to its end and
// answers `reply` (nothing at all when empty).
class DiagIngestFake {
 public:
  DiagIngestFake(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        char buf[4096];
        while (::read(conn, buf, sizeof buf) > 0) {
        }
        if (!reply_.empty()) (void)!::write(conn, reply_.data(), reply_.size());
        ::close(conn);
      }
    });
  }
  ~DiagIngestFake() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string reply_;
  std::thread thread_;
};

class DiagnosticsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("ProgramData", ProgramData().string());
    SetEnv("PATH", std::nullopt);
  }
  runtimelog::config::Config UserConfig() {
    return runtimelog::config::Default(true, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  }
  runtimelog::config::Config SystemConfig(const std::string& access) {
    runtimelog::config::Config c = runtimelog::config::Default(false, (runtimelog::config::SystemLogDir() / "runtime.jsonl").string());
    c.log_access = access;
    return c;
  }
  static const Check& Named(const std::vector<Check>& checks, std::string_view name) {
    for (const Check& c : checks) {
      if (c.Name == name) return c;
    }
    static const Check none{"<absent>", "", "", "", "", "", ""};
    return none;
  }
};

std::vector<std::string> Names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const Check& c : checks) out.push_back(c.Name);
  return out;
}

TEST_F(DiagnosticsTest, FreshUserInstallHasSevenChecksInOrder) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  runtimelog::config::Config cfg = UserConfig();
  std::vector<Check> checks = diagnostics::Run(cfg);
  EXPECT_EQ(Names(checks), (std::vector<std::string>{"config", "collector_config", "runtime_log",
                                                     "runtime_log_permissions", "collector_health",
                                                     "rules_store", "excerpt_plan"}));
  const Check& config = Named(checks, "config");
  EXPECT_EQ(config.Status + "/" + config.Severity + "/" + config.Evidence,
            "fail/medium/stat_failed");
  EXPECT_EQ(config.Target, (UserBaseDir() / "config.json").string());
  EXPECT_EQ(config.Message,
            "stat " + (UserBaseDir() / "config.json").string() + ": No such file or directory");
  const Check& log = Named(checks, "runtime_log");
  EXPECT_EQ(log.Status + "/" + log.Severity + "/" + log.Evidence, "warn/low/missing_optional_file");
  EXPECT_EQ(log.Message, cfg.log_path + " does not exist yet");
  const Check& perms = Named(checks, "runtime_log_permissions");
  EXPECT_EQ(perms.Status + "/" + perms.Severity + "/" + perms.Evidence,
            "warn/low/runtime_log_missing");
  EXPECT_EQ(perms.Message, "runtime log not created yet");
  const Check& health = Named(checks, "collector_health");
  EXPECT_EQ(health.Target, "127.0.0.1:13133");
  EXPECT_EQ(health.Status + "/" + health.Evidence, "warn/health_check_unavailable");
  EXPECT_EQ(health.Message, "OpenTelemetry Collector binary was not found on PATH");
  EXPECT_EQ(Named(checks, "rules_store").Evidence, "rules_store_loads");
  EXPECT_EQ(Named(checks, "excerpt_plan").Evidence, "excerpt_plan_built_in");
  EXPECT_EQ(EncodeChecks({checks[0]}),
            "[{\"name\":\"config\",\"target\":\"" + config.Target +
                "\",\"status\":\"fail\",\"severity\":\"medium\",\"message\":\"" + config.Message +
                "\",\"evidence\":\"stat_failed\"}]");
}

TEST_F(DiagnosticsTest, FileCheck) {
  const fs::path dir = TempDir() / "d";
  const fs::path file = TempDir() / "f.json";
  fs::create_directories(dir);
  testutil::WriteFileOrDie(file, "{}");
  const std::string missing = (TempDir() / "missing").string();
  struct Case {
    std::string path;
    bool required;
    std::string want;  // status/severity/evidence
    std::string message;
  };
  const Case cases[] = {
      {file.string(), true, "ok/info/file_exists", file.string()},
      {dir.string(), true, "fail/medium/target_is_directory", dir.string() + " is a directory"},
      {missing, false, "warn/low/missing_optional_file", missing + " does not exist yet"},
      {missing, true, "fail/medium/stat_failed", "stat " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Check got = detail::fileCheck("x", c.path, c.required);
    EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence, c.want) << c.path;
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Name, "x");
    EXPECT_EQ(got.Target, c.path);
  }
}

TEST_F(DiagnosticsTest, UserLogWritable) {
  runtimelog::config::Config cfg = UserConfig();
  testutil::WriteFileOrDie(cfg.log_path, "");
  Check got = detail::checkLogPermissionsFor(cfg);
  EXPECT_EQ(got.Status + "/" + got.Evidence, "ok/writable_by_owner");
  EXPECT_EQ(got.Target, cfg.log_path);
  // A log this account may not open for writing (as root a read-only mode
  // does not stop the open, so a directory stands in).
  fs::remove(cfg.log_path);
  fs::create_directories(cfg.log_path);
  got = detail::checkLogPermissionsFor(cfg);
  EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence,
            "fail/high/acl_not_writable_by_user");
  EXPECT_EQ(got.Message, "the runtime log is not writable by this user: open " + cfg.log_path +
                             ": Is a directory");
}

TEST_F(DiagnosticsTest, RulesStoreAndExcerptPlan) {
  runtimelog::config::Config cfg = UserConfig();
  const fs::path store = UserBaseDir() / "rules";
  auto run = [&] {
    detail::RulesStore s = detail::loadRulesStore(true);
    return std::pair{detail::checkRulesStore(s), detail::checkExcerptPlan(cfg, s)};
  };
  // No store at all: no rules of its own, no plan.
  auto [rules, plan] = run();
  EXPECT_EQ(rules.Status + "/" + rules.Evidence, "ok/rules_store_loads");
  EXPECT_EQ(rules.Message, "0 rule(s) in the store, every one loads");
  EXPECT_EQ(rules.Target, store.string());
  EXPECT_EQ(plan.Status + "/" + plan.Evidence, "ok/excerpt_plan_built_in");
  EXPECT_EQ(plan.Target, (store / ".excerpt-plan-2.json").string());

  testutil::WriteFileOrDie(store / "a.rule.yaml", DiagRuleYAML("own-a"));
  std::tie(rules, plan) = run();
  EXPECT_EQ(plan.Status + "/" + plan.Severity + "/" + plan.Evidence,
            "warn/low/excerpt_plan_missing");
  EXPECT_EQ(plan.Action, "wispen endpoint repair --user");
  EXPECT_TRUE(plan.Message.starts_with("the rules store has no excerpt plan")) << plan.Message;

  testutil::WriteFileOrDie(store / "b.rule.yaml", DiagRuleYAML("own-b"));
  testutil::WriteFileOrDie(store / "c.rule.yaml", DiagRuleYAML("own-c"));
  std::tie(rules, plan) = run();
  EXPECT_EQ(rules.Status + "/" + rules.Evidence, "ok/rules_store_loads");
  EXPECT_EQ(rules.Message, "3 rule(s) in the store, every one loads");

  testutil::WriteFileOrDie(store / "x.rule.yaml", "id: broken-x\nmatch: [\n");
  testutil::WriteFileOrDie(store / "y.rule.yaml", "id: broken-y\n");
  std::tie(rules, plan) = run();
  EXPECT_EQ(rules.Status + "/" + rules.Severity + "/" + rules.Evidence,
            "warn/medium/rules_store_rules_set_aside");
  EXPECT_EQ(rules.Action, std::string(detail::kRulesRepair));
  detail::RulesStore s = detail::loadRulesStore(true);
  ASSERT_EQ(s.invalid.size(), 2u);
  EXPECT_EQ(rules.Message,
            "2 rule file(s) in the store do not load and are left out of `wispen scan` and of the "
            "excerpt plan: " +
                s.invalid[0] + "; " + s.invalid[1]);
}

TEST_F(DiagnosticsTest, CollectorConfigNamingThePlan) {
  const std::string store = (UserBaseDir() / "rules").string();
  const fs::path yaml = TempDir() / "otelcol.yaml";
  struct Case {
    std::string text;
    bool readable;
    bool names;
  };
  const Case cases[] = {
      {"exporters:\n  wispenjson:\n    excerpt_plan: " + store + "/.excerpt-plan-2.json\n", true,
       true},
      {"exporters:\n  wispenjson:\n    excerpt_plan: " + store + "/.excerpt-plan.json\n", true,
       true},
      {"exporters:\n  wispenjson:\n    excerpt_plan: /elsewhere/.excerpt-plan-2.json\n", true,
       false},
      {"exporters:\n  wispenjson:\n    path: x\n", true, false},
      {"exporters: [\n", false, false},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(yaml, c.text);
    EXPECT_EQ(detail::collectorSearchesWith(yaml.string(), store),
              std::make_pair(c.readable, c.names))
        << c.text;
  }
  EXPECT_EQ(detail::collectorSearchesWith((TempDir() / "none.yaml").string(), store),
            std::make_pair(false, false));

  // A plan in place that the collector's config does not name, with rules of
  // the store's own, while the collector takes a plan.
  runtimelog::config::Config cfg = UserConfig();
  cfg.collector.config_path = yaml.string();
  testutil::WriteFileOrDie(yaml, "exporters:\n  wispenjson:\n    path: x\n");
  testutil::WriteFileOrDie(fs::path(store) / "a.rule.yaml", DiagRuleYAML("own-a"));
  ASSERT_TRUE(morvellanobserve::rulestore::WriteExcerptPlan(store));
  testutil::Override takes{collector::TakesExcerptPlan, [](const runtimelog::config::Config&) { return true; }};
  Check got = detail::checkExcerptPlan(cfg, detail::loadRulesStore(true));
  EXPECT_EQ(got.Evidence, "excerpt_plan_not_in_collector_config");
  testutil::Override old{collector::TakesExcerptPlan, [](const runtimelog::config::Config&) { return false; }};
  got = detail::checkExcerptPlan(cfg, detail::loadRulesStore(true));
  EXPECT_EQ(got.Evidence, "excerpt_plan_collector_predates_excerpts");
  EXPECT_EQ(got.Action,
            "replace the collector with the wispen-otelcol shipped with this Wispen, then run "
            "`wispen endpoint repair --user`");
  testutil::WriteFileOrDie(
      yaml, "exporters:\n  wispenjson:\n    excerpt_plan: " + store + "/.excerpt-plan-2.json\n");
  got = detail::checkExcerptPlan(cfg, detail::loadRulesStore(true));
  EXPECT_EQ(got.Status + "/" + got.Evidence, "ok/excerpt_plan_usable");
  EXPECT_EQ(got.Message, "the writers search past their cut with the plan of the store's rules");
  testutil::WriteFileOrDie(fs::path(store) / ".excerpt-plan-2.json", "{\"version\":");
  got = detail::checkExcerptPlan(cfg, detail::loadRulesStore(true));
  EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence,
            "warn/medium/excerpt_plan_unusable");
  EXPECT_TRUE(got.Message.starts_with("this account cannot use the excerpt plan (")) << got.Message;
}

TEST_F(DiagnosticsTest, CollectorHealthFollowsTheConfiguredPort) {
  DiagHealthServer server;
  runtimelog::config::Config cfg = UserConfig();
  cfg.collector.health_port = server.port();
  Check got = detail::checkCollectorHealth(cfg);
  EXPECT_EQ(got.Target, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence, "ok/info/health_check_ready");
  EXPECT_EQ(got.Message, "collector health check is ready");
}

TEST_F(DiagnosticsTest, SystemModeHasEightChecks) {
  std::vector<Check> checks = diagnostics::Run(SystemConfig("shared"));
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(checks[7].Name, "runtime_log_access");
  EXPECT_EQ(checks[6].Name, "excerpt_plan");
}

TEST_F(DiagnosticsTest, RestrictedLogAccessThroughTheIngestSocket) {
  runtimelog::config::Config cfg = SystemConfig("restricted");
  fs::create_directories(fs::path(cfg.log_path).parent_path());
  const std::string socket = (TempDir() / "ingest.sock").string();
  localingest::Deliverer d;
  d.client.socket_path = socket;
  d.client.timeout = std::chrono::seconds(20);
  d.spool.dir = (TempDir() / "spool").string();

  bool marked = false;
  testutil::Override marker{morvellanobserve::RuntimeLogAccessRestricted,
                            [&](const fs::path&) { return marked; }};
  Check got = detail::checkLogAccess(cfg, d);
  EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence,
            "fail/high/log_access_marker_missing");
  EXPECT_EQ(got.Target, cfg.log_path);
  EXPECT_EQ(got.Action, "wispen endpoint repair --system (as root)");

  marked = true;
  got = detail::checkLogAccess(cfg, d);
  EXPECT_EQ(got.Evidence, "ingest_socket_missing");
  EXPECT_EQ(got.Target, socket);

  struct Case {
    std::string reply;
    int owner;
    std::string evidence;
  };
  const Case cases[] = {
      {"{\"accepted\":0,\"rejected\":0,\"processed\":0}\n", 0, "log_access_restricted"},
      {"{\"accepted\":0,\"rejected\":0,\"processed\":0}\n", 65534, "ingest_socket_untrusted"},
      {"{\"accepted\":0,\"rejected\":0,\"processed\":0,\"error\":\"log mismatch\"}\n", 0,
       "ingest_log_mismatch"},
      {"", 0, "ingest_socket_unresponsive"},
  };
  for (const Case& c : cases) {
    DiagIngestFake fake(socket, c.reply);
    if (c.owner != 0) {
      if (::geteuid() != 0) {
        ADD_FAILURE() << "changing the socket's owner needs root";
        continue;
      }
      ASSERT_EQ(::lchown(socket.c_str(), c.owner, c.owner), 0);
    }
    got = detail::checkLogAccess(cfg, d);
    EXPECT_EQ(got.Evidence, c.evidence) << got.Message;
    EXPECT_EQ(got.Status, c.evidence == "log_access_restricted" ? "ok" : "fail");
    if (c.evidence == "ingest_log_mismatch") {
      EXPECT_EQ(got.Message,
                "the collector behind the ingest socket writes a different runtime log, so hooks "
                "writing " +
                    cfg.log_path + " are spooling their events");
    }
    if (c.evidence == "log_access_restricted") {
      EXPECT_EQ(got.Message,
                "restricted: only the collector writes the log; root and the wispen-log group "
                "read it");
    }
    fs::remove(socket);
  }
}

TEST_F(DiagnosticsTest, SharedLogWithEventsInTheSpool) {
  runtimelog::config::Config cfg = SystemConfig("shared");
  localingest::Deliverer d;
  d.spool.dir = (TempDir() / "spool").string();
  testutil::Override marker{morvellanobserve::RuntimeLogAccessRestricted,
                            [](const fs::path&) { return false; }};
  Check got = detail::checkLogAccess(cfg, d);
  EXPECT_EQ(got.Status + "/" + got.Evidence, "ok/log_access_shared");

  localingest::Spool spool{d.LogSpoolDir(cfg.log_path)};
  auto left = spool.Append({"{\"a\":1}", "{\"a\":2}", "{\"a\":3}", "{\"a\":4}"});
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(*left, 0);
  got = detail::checkLogAccess(cfg, d);
  EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence, "warn/low/ingest_spool_pending");
  EXPECT_EQ(got.Target, d.spool.dir);
  EXPECT_EQ(got.Message,
            "shared; 4 events from this account are waiting in its spool and go to the log with "
            "its next event");

  testutil::Override marked{morvellanobserve::RuntimeLogAccessRestricted,
                            [](const fs::path&) { return true; }};
  got = detail::checkLogAccess(cfg, d);
  EXPECT_EQ(got.Evidence, "log_access_mismatch");
  EXPECT_EQ(got.Action, "wispen endpoint repair --system --log-access shared (as root)");
}

TEST_F(DiagnosticsTest, RestrictedLogDirectoryInspection) {
  runtimelog::config::Config cfg = SystemConfig("restricted");
  struct Case {
    logswitch::Inspection in;
    std::string want;
  };
  Case cases[] = {
      {{false, {"a", "b"}, std::nullopt}, "fail/high/restricted_log_too_open"},
      {{false, {}, Error(wispen::sys::ErrPermission)},
       "ok/info/restricted_log_not_readable_by_caller"},
      {{false, {}, Error(wispen::sys::ErrNotExist)}, "fail/medium/log_dir_missing"},
      {{false, {}, errors::New("odd")}, "warn/low/acl_unreadable"},
      {{false, {}, std::nullopt}, "ok/info/restricted_acl"},
  };
  for (const Case& c : cases) {
    testutil::Override inspect{logswitch::CheckRestrictedSystemLogACL,
                               [&](const std::string&) { return c.in; }};
    Check got = detail::checkLogPermissionsFor(cfg);
    EXPECT_EQ(got.Status + "/" + got.Severity + "/" + got.Evidence, c.want);
    EXPECT_EQ(got.Target, fs::path(cfg.log_path).parent_path().string());
    if (c.want.ends_with("too_open")) {
      EXPECT_EQ(got.Message,
                "the restricted log lets accounts outside root and the wispen-log group reach "
                "it: a; b");
    }
  }
}

// The restricted log as an ordinary account sees it: the check runs in a
// child process that has dropped to uid and gid 65534 without groups.
TEST_F(DiagnosticsTest, RestrictedLogAnOrdinaryAccountCannotOpen) {
  ASSERT_EQ(::geteuid(), 0u) << "dropping to another account needs root";
  ASSERT_EQ(::chmod(TempDir().parent_path().c_str(), 0755), 0);
  fs::create_directories(TempDir());
  ASSERT_EQ(::chmod(TempDir().c_str(), 0755), 0);
  const fs::path dir = TempDir() / "logs";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 02750), 0);
  runtimelog::config::Config cfg = SystemConfig("restricted");
  cfg.log_path = (dir / "runtime.jsonl").string();
  // The readers group is root's own here, so the account is outside it.
  testutil::Override group{logswitch::readersGroupID, [] { return Result<int64_t>(0); }};

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    Check got = detail::checkLogPermissionsFor(cfg);
    std::string row = got.Status + "/" + got.Severity + "/" + got.Evidence + "|" + got.Message;
    (void)!::write(fds[1], row.data(), row.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string row;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    row.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(row,
            "ok/info/restricted_log_not_readable_by_caller|this account cannot open the "
            "restricted log, as intended; run doctor as root to inspect it");
}

}  // namespace
}  // namespace wispen::endpoint::diagnostics
