#include "runtimes/cowork/cmd/cowork.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/integrations/integrations.h"
#include "internal/auth/auth.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/jwt.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cowork/discover/status.h"
#include "runtimes/cowork/install/otel/otel.h"

namespace wispen::cmd {

namespace cowork = runtimes::cowork::discover;
namespace cowork_otel = runtimes::cowork::install::otel;

namespace {

constexpr std::string_view kProtocol = "HTTP/protobuf";
constexpr std::string_view kTunnelUser = "wispen";
constexpr std::string_view kLocalAttributes =
    "deployment.environment=local,service.name=claude-cowork";
constexpr std::string_view kProductionAttributes =
    "deployment.environment=prod,service.name=claude-cowork";

std::string_view OrNone(std::string_view value) {
  return sys::TrimSpace(value).empty() ? std::string_view("(none)") : value;
}

}  // namespace

// Commands. -------------------------------------------------------------------

std::function<Status(const std::string&)> coworkOpenBrowser = auth::OpenBrowser;

void printCoworkSetup(cli::Writer& out, std::string_view endpoint, std::string_view protocol,
                      std::string_view headers, std::string_view resource_attributes) {
  out.Write(cowork_otel::PrintConfig(endpoint, protocol, headers, resource_attributes));
  out.Write("Copy these values into the Claude Cowork monitoring settings and save:\n");
  out.Print("  OTLP endpoint: {}\n", endpoint);
  out.Print("  OTLP protocol: {}\n", protocol);
  out.Print("  OTLP headers: {}\n", OrNone(headers));
  out.Print("  Resource attributes: {}\n", OrNone(resource_attributes));
}

Status openCoworkAdmin(cli::Writer& out) {
  Status st = coworkOpenBrowser(std::string(cowork_otel::AdminSettingsURL()));
  if (st) return {};
  if (errors::Is(st.error(), auth::ErrNoBrowser)) {
    out.Print("Not opening a browser ({}).\n", st.error().Message());
    return {};
  }
  return st;
}

Status requireLocalOTLPHTTP(int port) {
  auto refuse = [port] {
    return Error(fmt::format(
        "local OTLP HTTP receiver is not listening on 127.0.0.1:{}; run `wispen endpoint "
        "install` or `wispen endpoint repair` first",
        port));
  };
  if (port <= 0 || port > 65535) return refuse();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return refuse();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    ok = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok ? Status{} : refuse();
}

Result<std::string> randomTunnelPassword() {
  auto bytes = crypto::RandomBytes(18);
  if (!bytes) return bytes.error();
  return crypto::Base64URLEncode(*bytes);
}

namespace {

std::string LocalEndpoint(const runtimelog::config::Config& cfg) {
  return fmt::format("http://127.0.0.1:{}", cfg.collector.http_port);
}

Status runCoworkTunnel(cli::Command& c, const runtimelog::config::Config& cfg) {
  cli::Writer& out = c.OutOrStdout();
  if (!storedString("cowork.endpoint").empty()) {
    return Error("--endpoint cannot be combined with --ngrok");
  }
  const int port = static_cast<int>(cfg.collector.http_port);
  if (Status st = requireLocalOTLPHTTP(port); !st) return st;
  auto password = randomTunnelPassword();
  if (!password) return password.error();
  const context::Context ctx = context::Context::Background();
  auto tunnel = startNgrokTunnel(ctx, port, kTunnelUser, *password);
  if (!tunnel) return tunnel.error();
  const std::string header =
      "Authorization=Basic " + crypto::Base64Encode(std::string(kTunnelUser) + ":" + *password);
  std::string attributes = storedString("cowork.resource-attributes");
  if (attributes.empty()) attributes = kLocalAttributes;
  printCoworkSetup(out, (*tunnel)->URL, kProtocol, header, attributes);
  if (storedBool("cowork.open")) {
    if (Status st = openCoworkAdmin(out); !st) {
      (void)(*tunnel)->Stop();
      return st;
    }
  }
  out.Write("Temporary ngrok tunnel is running. Press Ctrl-C to stop it.\n");
  return (*tunnel)->Wait(ctx);
}

}  // namespace

Status runEndpointCoworkSetup(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  if (storedBool("cowork.ngrok")) return runCoworkTunnel(c, cfg);
  const std::string& endpoint = storedString("cowork.endpoint");
  if (endpoint.empty()) return Error("--endpoint is required unless --ngrok is set");
  std::string lower = endpoint;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!lower.starts_with("https://")) {
    return Error("--endpoint must be a public HTTPS URL reachable by Claude Cowork");
  }
  std::string attributes = storedString("cowork.resource-attributes");
  if (attributes.empty()) attributes = kProductionAttributes;
  cli::Writer& out = c.OutOrStdout();
  printCoworkSetup(out, endpoint, kProtocol, storedString("cowork.headers"), attributes);
  if (storedBool("cowork.open")) return openCoworkAdmin(out);
  return {};
}

Status runEndpointCoworkValidate(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  cli::Writer& out = c.OutOrStdout();
  auto guidance = [&] {
    out.Write(cowork_otel::PrintConfig(storedString("cowork.endpoint"), kProtocol,
                                  storedString("cowork.headers"),
                                  storedString("cowork.resource-attributes")));
  };
  const std::string& since = storedString("integration.since");
  if (!since.empty()) {
    auto d = cli::ParseDuration(since);
    if (!d) return errors::Wrap(d.error(), "--since must be a duration such as 10m");
    const auto start = morvellanobserve::Time::FromTimePoint(
        sys::Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(*d));
    const std::string shown = runtimelog::logscan::FormatSeconds(start);
    if (runtimelog::logscan::HasHarnessEventSince(cfg.log_path, cowork::kHarnessName, start)) {
      out.Print("Claude Cowork events observed in endpoint runtime log since {}.\n", shown);
      return {};
    }
    guidance();
    return Error(
        fmt::format("no Claude Cowork events observed in {} since {}", cfg.log_path, shown));
  }
  const cowork::Status status = cowork::GetStatus(cfg.log_path);
  if (status.LastEventObserved) {
    if (!status.LastEventObservedAt.empty()) {
      out.Print("Claude Cowork events observed in endpoint runtime log. Last observed: {}.\n",
                status.LastEventObservedAt);
    } else {
      out.Write("Claude Cowork events observed in endpoint runtime log.\n");
    }
    return {};
  }
  guidance();
  return Error(fmt::format("no Claude Cowork events observed in {}", cfg.log_path));
}

Status runEndpointCoworkPrintConfig(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::string endpoint = storedString("cowork.endpoint");
  if (endpoint.empty()) endpoint = LocalEndpoint(cfg);
  c.OutOrStdout().Write(cowork_otel::PrintConfig(endpoint, kProtocol, storedString("cowork.headers"),
                                            storedString("cowork.resource-attributes")));
  return {};
}

Status runEndpointCoworkStatus(cli::Command& c, const std::vector<std::string>&) {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  const cowork::Status status = cowork::GetStatus(cfg.log_path);
  cli::Writer& out = c.OutOrStdout();
  if (storedBool("json")) {
    out.Write(cowork::EncodeStatus(status) + "\n");
    return {};
  }
  std::string line = fmt::format("Claude Cowork: detected={} observed={}", status.Detected,
                                 status.LastEventObserved);
  if (!status.LastEventObservedAt.empty()) line += " last=" + status.LastEventObservedAt;
  out.Write(line + "\n" + status.Message + "\n");
  return {};
}

void RegisterCoworkIntegration(cli::Command& integrations) {
  auto resource_attributes = [](cli::Command& c) {
    addStoredString(c, "cowork.resource-attributes", "resource-attributes", "",
                    "Optional Claude Cowork resource attributes");
  };

  cli::Command& cowork = IntegrationGroup(
      integrations,
      std::string(runtimes::catalog::Describe(runtimes::catalog::Runtime::kClaudeCowork)
                      .integration_command),
      "Manage Claude Cowork OpenTelemetry integration");
  cli::Command& cowork_print =
      IntegrationLeaf(cowork, "print-config", "Print Claude Cowork OTLP setup guidance", true,
                      runEndpointCoworkPrintConfig);
  addStoredString(cowork_print, "cowork.headers", "headers", "",
                  "Optional OTLP headers to show in setup guidance");
  addStoredString(cowork_print, "cowork.endpoint", "endpoint", "",
                  "Public OTLP HTTPS endpoint to show in setup guidance");
  resource_attributes(cowork_print);
  cli::Command& cowork_setup =
      IntegrationLeaf(cowork, "setup", "Print or create Claude Cowork OTLP admin settings", false,
                      runEndpointCoworkSetup);
  resource_attributes(cowork_setup);
  addStoredString(cowork_setup, "cowork.endpoint", "endpoint", "",
                  "Public OTLP HTTPS endpoint reachable by Claude Cowork");
  addStoredString(cowork_setup, "cowork.headers", "headers", "",
                  "Optional OTLP headers for the Claude admin settings");
  addStoredBool(cowork_setup, "cowork.ngrok", "ngrok", false,
                "Create a temporary authenticated ngrok tunnel to the local OTLP HTTP receiver");
  addStoredBool(cowork_setup, "cowork.open", "open", false,
                "Open Claude Cowork admin settings in a browser");
  cli::Command& cowork_status =
      IntegrationLeaf(cowork, "status", "Show Claude Cowork endpoint integration status", true,
                      runEndpointCoworkStatus);
  IntegrationStatusFlags(cowork_status);
  cli::Command& cowork_validate =
      IntegrationLeaf(cowork, "validate", "Validate whether Claude Cowork events are arriving",
                      false, runEndpointCoworkValidate);
  resource_attributes(cowork_validate);
  addStoredString(cowork_validate, "cowork.headers", "headers", "",
                  "Optional OTLP headers to show when validation fails");
  addStoredString(cowork_validate, "cowork.endpoint", "endpoint", "",
                  "Public OTLP HTTPS endpoint to show when validation fails");
  IntegrationSinceFlag(cowork_validate, "a Claude Cowork");
}

}  // namespace wispen::cmd
