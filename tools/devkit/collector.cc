// devkit subcommands for the outside collector: `collector render|write|
// check|status|resolve|wait-ports|log-error`. Configurations are read on
// standard input as config.json holds them, with an optional top-level
// `otlp_forward_headers` object giving the forward's header values.
#include <charconv>
#include <chrono>
#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "internal/endpoint/collector/collector.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

namespace collector = endpoint::collector;
namespace config = runtimelog::config;

Result<config::Config> ReadConfig(std::istream& in) {
  std::string text = ReadAll(in);
  config::Config cfg;
  if (auto s = json::Unmarshal(text, cfg); !s) return errors::Wrap(s.error(), "decode the config");
  auto doc = json::Parse(text);
  if (!doc) return errors::Wrap(doc.error(), "decode the config");
  if (const json::Value* h = doc->Find("otlp_forward_headers"); h && !h->is_null()) {
    if (!h->is_object()) return errors::New("otlp_forward_headers is not an object");
    if (!cfg.destinations) cfg.destinations.emplace();
    auto& forward = cfg.destinations->otlp_forward;
    if (!forward) forward.emplace();
    for (const auto& m : h->members()) {
      if (!m.value.is_string()) return errors::Errorf("header {} is not a text", m.key);
      forward->headers[m.key] = m.value.text();
    }
  }
  return cfg;
}

Result<int64_t> Integer(const std::string& text, std::string_view what) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return errors::Errorf("{} must be an integer, not {}", what, text);
  }
  return v;
}

constexpr std::string_view kCollectorUsage =
    "usage: collector render|write|status < config | collector check --collector PATH < config | "
    "collector resolve [PATH] | collector wait-ports --timeout-ms N GRPC HTTP HEALTH | "
    "collector log-error PATH OFFSET";

}  // namespace

Status RunCollector(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty()) return errors::New(std::string(kCollectorUsage));
  const std::string& op = args[0];
  auto rest = args.subspan(1);
  if (op == "render" || op == "write" || op == "status") {
    if (!rest.empty()) return errors::New(std::string(kCollectorUsage));
    auto cfg = ReadConfig(in);
    if (!cfg) return cfg.error();
    if (op == "render") {
      out << collector::ConfigYAML(*cfg);
    } else if (op == "write") {
      if (auto s = collector::WriteConfig(*cfg); !s) return s;
      out << cfg->collector.config_path << "\n";
    } else {
      out << collector::EncodeStatus(collector::CheckStatus(*cfg)) << "\n";
    }
    return {};
  }
  if (op == "check") {
    if (rest.size() != 2 || rest[0] != "--collector")
      return errors::New(std::string(kCollectorUsage));
    auto cfg = ReadConfig(in);
    if (!cfg) return cfg.error();
    return collector::CheckComponents(rest[1], *cfg);
  }
  if (op == "resolve") {
    if (rest.size() > 1) return errors::New(std::string(kCollectorUsage));
    auto path = collector::ResolveBinary(rest.empty() ? "" : rest[0]);
    if (!path) return path.error();
    out << *path << "\n";
    return {};
  }
  if (op == "wait-ports") {
    if (rest.size() != 5 || rest[0] != "--timeout-ms")
      return errors::New(std::string(kCollectorUsage));
    auto ms = Integer(rest[1], "--timeout-ms");
    if (!ms) return ms.error();
    int64_t ports[3];
    for (int i = 0; i < 3; ++i) {
      auto p = Integer(rest[2 + i], "a port");
      if (!p) return p.error();
      ports[i] = *p;
    }
    return collector::WaitForPortsAvailable(ports[0], ports[1], ports[2],
                                            std::chrono::milliseconds(*ms));
  }
  if (op == "log-error") {
    if (rest.size() != 2) return errors::New(std::string(kCollectorUsage));
    auto offset = Integer(rest[1], "the offset");
    if (!offset) return offset.error();
    out << collector::LogErrorSince(rest[0], *offset) << "\n";
    return {};
  }
  return errors::New(std::string(kCollectorUsage));
}

}  // namespace wispen::devkit
