// A stand-in wispen-otelcol for tests. It never forwards anything.
//
// `wispen-otelcol components` prints a component listing chosen by
// FAKE_OTELCOL_COMPONENTS:
//   complete (default)  every component a full build has
//   empty-processors    receivers and exporters, no processor
//   garbage             text that is no listing
//   fail                prints the listing and exits with status 1
//   hang                prints nothing and never ends
// FAKE_OTELCOL_DROP ("batch,splunk_hec") removes names from the complete
// listing and FAKE_OTELCOL_ADD ("extension:wispen_peer_lookup,...") adds
// entries of a kind.
//
// `wispen-otelcol --config PATH` reads the endpoints of the otlp grpc and
// http receivers (or wispen_otlp_http) and of health_check from the file,
// listens on each on 127.0.0.1 and answers GET on the health port with 200.
// FAKE_OTELCOL_HEALTH: "ok" (default), "disabled" (no health listener, and
// "error: health disabled" on both outputs), "503", or "slow" (answers after
// 800 ms). FAKE_OTELCOL_FAIL=TEXT prints TEXT on both outputs and exits 1.
// FAKE_OTELCOL_APPEND=LINE appends LINE to the wispenjson exporter's path
// when SIGTERM arrives (a flush at stop) and then exits 0;
// FAKE_OTELCOL_ENV_OUT=FILE writes the collector's environment to FILE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_terminated = 0;
void OnTerm(int) { g_terminated = 1; }

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int Components() {
  const std::string mode = Env("FAKE_OTELCOL_COMPONENTS", "complete");
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "garbage") {
    std::printf("this is: [not a component listing\n");
    return 0;
  }
  std::map<std::string, std::vector<std::string>> kinds = {
      {"receivers", {"otlp"}},
      {"processors",
       {"memory_limiter", "batch", "claude_api_body", "wispen_privacy", "wispen_forward_filter"}},
      {"exporters", {"wispenjson", "splunk_hec", "falcon_hec", "otlp", "otlphttp"}},
      {"extensions", {"health_check", "loopback_host", "wispen_ingest"}},
  };
  if (mode == "empty-processors") kinds["processors"].clear();
  for (const auto& drop : Split(Env("FAKE_OTELCOL_DROP"))) {
    for (auto& [_, names] : kinds) {
      for (size_t i = 0; i < names.size();) {
        if (names[i] == drop) {
          names.erase(names.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
  }
  for (const auto& add : Split(Env("FAKE_OTELCOL_ADD"))) {
    auto colon = add.find(':');
    if (colon == std::string::npos) continue;
    kinds[add.substr(0, colon) + "s"].push_back(add.substr(colon + 1));
  }
  std::printf("buildinfo:\n  command: wispen-otelcol\n  version: 0.0.0-test\n");
  for (const auto& kind : {"receivers", "processors", "exporters", "extensions"}) {
    if (kinds[kind].empty()) {
      std::printf("%s: []\n", kind);
      continue;
    }
    std::printf("%s:\n", kind);
    for (const auto& name : kinds[kind]) {
      std::printf("  - name: %s\n    stability:\n      logs: Beta\n", name.c_str());
    }
  }
  std::fflush(stdout);
  if (mode == "fail") return 1;
  return 0;
}

// The port after "127.0.0.1:" in a line, or 0.
int PortIn(const std::string& line) {
  auto at = line.find("127.0.0.1:");
  if (at == std::string::npos) return 0;
  return std::atoi(line.c_str() + at + std::strlen("127.0.0.1:"));
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "error: listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

void Answer(int conn, const std::string& health) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  if (health == "slow") ::usleep(800 * 1000);
  const char* status = health == "503" ? "503 Service Unavailable" : "200 OK";
  std::string body = health == "503" ? "{\"status\":\"unavailable\"}" : "{\"status\":\"ok\"}";
  std::string reply = std::string("HTTP/1.1 ") + status +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(conn, reply.data(), reply.size());
}

int Serve(const std::string& config_path) {
  if (std::string fail = Env("FAKE_OTELCOL_FAIL"); !fail.empty()) {
    std::printf("%s\n", fail.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", fail.c_str());
    return 1;
  }
  std::ifstream in(config_path);
  if (!in) {
    std::fprintf(stderr, "error: cannot read config %s\n", config_path.c_str());
    return 1;
  }
  int grpc = 0, http = 0, health_port = 0;
  std::string section, line, log_path;
  bool in_wispenjson = false;
  while (std::getline(in, line)) {
    std::string trimmed = line.substr(line.find_first_not_of(' ') == std::string::npos
                                          ? line.size()
                                          : line.find_first_not_of(' '));
    if (trimmed == "wispenjson:") in_wispenjson = true;
    if (in_wispenjson && trimmed.rfind("path: \"", 0) == 0 && log_path.empty()) {
      log_path = trimmed.substr(7, trimmed.size() - 8);
      in_wispenjson = false;
    }
    if (trimmed == "grpc:" || trimmed == "http:" || trimmed == "wispen_otlp_http:" ||
        trimmed == "health_check:") {
      section = trimmed;
      continue;
    }
    if (trimmed.rfind("endpoint:", 0) != 0) continue;
    int port = PortIn(trimmed);
    if (section == "grpc:" && !grpc) grpc = port;
    if ((section == "http:" || section == "wispen_otlp_http:") && !http) http = port;
    if (section == "health_check:" && !health_port) health_port = port;
    section.clear();
  }
  const std::string health = Env("FAKE_OTELCOL_HEALTH", "ok");
  if (std::string out = Env("FAKE_OTELCOL_ENV_OUT"); !out.empty()) {
    std::ofstream env_out(out);
    for (char** e = environ; *e != nullptr; ++e) env_out << *e << "\n";
  }
  const std::string append = Env("FAKE_OTELCOL_APPEND");
  if (!append.empty()) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  std::vector<pollfd> fds;
  if (grpc) fds.push_back({Listen(grpc), POLLIN, 0});
  if (http) fds.push_back({Listen(http), POLLIN, 0});
  int health_fd = -1;
  if (health == "disabled") {
    std::printf("error: health disabled\n");
    std::fflush(stdout);
    std::fprintf(stderr, "error: health disabled\n");
  } else if (health_port) {
    health_fd = Listen(health_port);
    fds.push_back({health_fd, POLLIN, 0});
  }
  std::printf("fake collector listening: grpc %d http %d health %d\n", grpc, http, health_port);
  std::fflush(stdout);
  for (;;) {
    if (g_terminated) {
      std::ofstream log(log_path, std::ios::app);
      log << append << "\n";
      return 0;
    }
    if (::poll(fds.data(), fds.size(), append.empty() ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int conn = ::accept(p.fd, nullptr, nullptr);
      if (conn < 0) continue;
      if (p.fd == health_fd) Answer(conn, health);
      ::close(conn);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "components") == 0) return Components();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) return Serve(argv[i + 1]);
  }
  std::fprintf(stderr, "usage: wispen-otelcol components | --config PATH\n");
  return 2;
}
