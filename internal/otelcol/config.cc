// Reading the collector's YAML configuration into Settings, key by key.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include <unistd.h>

#include <fmt/format.h>

#include "internal/runtimelog/config/config.h"
#include "internal/otelcol/otelcol.h"
#include "lib/http/http.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"

namespace wispen::otelcol {

namespace {

using yaml::YamlNode;

Error ConfigError(std::string_view path, std::string_view what) {
  return errors::Errorf("collector config: {}: {}", path, what);
}

std::string Join(std::string_view a, std::string_view b) {
  return a.empty() ? std::string(b) : fmt::format("{}.{}", a, b);
}

// Calls `each` for every member of a map node (a null node has none); a
// member whose key is not in `known` is refused by its path.
template <class F>
Status Members(const YamlNode& n, std::string_view path, const std::set<std::string_view>& known,
               F&& each) {
  if (n.kind == YamlNode::Kind::kNull) return {};
  if (n.kind != YamlNode::Kind::kMap) return ConfigError(path, "must be a map");
  for (const auto& [k, v] : n.members) {
    std::string key = k.text;
    std::string at = Join(path, key);
    if (!known.contains(key)) return ConfigError(at, "unknown key");
    if (auto st = each(key, v, at); !st) return st;
  }
  return {};
}

Status Scalar(const YamlNode& n, std::string_view path, std::string& out) {
  if (n.kind != YamlNode::Kind::kScalar) return ConfigError(path, "must be a scalar");
  out = n.text;
  return {};
}

Status Bool(const YamlNode& n, std::string_view path, bool& out) {
  std::string t;
  if (auto st = Scalar(n, path, t); !st) return st;
  if (t == "true") {
    out = true;
  } else if (t == "false") {
    out = false;
  } else {
    return ConfigError(path, fmt::format("{:?} is not true or false", t));
  }
  return {};
}

Status Int(const YamlNode& n, std::string_view path, int64_t& out, int64_t min) {
  std::string t;
  if (auto st = Scalar(n, path, t); !st) return st;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < min) {
    return ConfigError(path, fmt::format("{:?} is not a whole number of at least {}", t, min));
  }
  out = v;
  return {};
}

// "250ms", "5s", "2m".
Status Duration(const YamlNode& n, std::string_view path, std::chrono::milliseconds& out) {
  std::string t;
  if (auto st = Scalar(n, path, t); !st) return st;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  std::string_view unit(p, static_cast<size_t>(t.data() + t.size() - p));
  if (ec != std::errc() || v < 0 || v > 86400000) {
    return ConfigError(path, fmt::format("{:?} is not a duration", t));
  }
  if (unit == "ms") {
    out = std::chrono::milliseconds(v);
  } else if (unit == "s") {
    out = std::chrono::milliseconds(v * 1000);
  } else if (unit == "m") {
    out = std::chrono::milliseconds(v * 60000);
  } else {
    return ConfigError(path, fmt::format("{:?} is not a duration", t));
  }
  return {};
}

// "127.0.0.1:PORT" or "localhost:PORT": the collector listens on loopback only.
Status Endpoint(const YamlNode& n, std::string_view path, int& port) {
  std::string t;
  if (auto st = Scalar(n, path, t); !st) return st;
  size_t colon = t.rfind(':');
  std::string host = colon == std::string::npos ? "" : t.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") {
    return ConfigError(path, fmt::format("{:?} is not a loopback address with a port "
                                         "(127.0.0.1:PORT)",
                                         t));
  }
  int v = 0;
  std::string_view digits = std::string_view(t).substr(colon + 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || v < 0 || v > 65535) {
    return ConfigError(path, fmt::format("{:?} has no valid port", t));
  }
  port = v;
  return {};
}

Status StringList(const YamlNode& n, std::string_view path, std::vector<std::string>& out) {
  if (n.kind == YamlNode::Kind::kNull) return {};
  if (n.kind != YamlNode::Kind::kSequence) return ConfigError(path, "must be a list");
  for (const auto& item : n.items) {
    std::string s;
    if (auto st = Scalar(item, path, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

// `excerpt_plan`: a plan file of the user's or the system's rules store (the
// writer reads the current plan file, or the earlier one beside it). Both
// components that take it must name the same file.
Status ExcerptPlan(const YamlNode& n, std::string_view path, Settings& s) {
  std::string plan;
  if (auto st = Scalar(n, path, plan); !st) return st;
  const std::string clean = std::filesystem::path(plan).lexically_normal().string();
  std::optional<bool> user_mode;
  for (bool user : {true, false}) {
    const auto rules = runtimelog::config::BaseDir(user) / "rules";
    for (const char* file : {".excerpt-plan-2.json", ".excerpt-plan.json"}) {
      if ((rules / file).lexically_normal().string() == clean) user_mode = user;
    }
  }
  if (!user_mode) {
    return ConfigError(path, fmt::format("{:?} is not the excerpt plan of a rules store ({})", plan,
                                         (runtimelog::config::BaseDir(geteuid() != 0) / "rules" /
                                          ".excerpt-plan-2.json")
                                             .string()));
  }
  if (!s.excerpt_plan.empty() && s.excerpt_plan != clean) {
    return ConfigError(path, fmt::format("{:?} differs from the excerpt plan named before ({:?})",
                                         plan, s.excerpt_plan));
  }
  s.excerpt_plan = clean;
  s.excerpt_plan_user_mode = user_mode;
  return {};
}

std::string TypeOf(std::string_view key) {
  size_t slash = key.find('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(0, slash));
}

// The settings of an OTLP/HTTP listener: the otlp receiver's http protocol
// or the wispen_otlp_http receiver.
Status HTTPProtocol(const YamlNode& c, const std::string& at, Settings& s) {
  if (s.http_port >= 0) return ConfigError(at, "only one OTLP/HTTP receiver is supported");
  s.http_port = 4318;
  return Members(
      c, at, {"endpoint", "include_metadata", "auth", "max_request_body_size"},
      [&](const std::string& k, const YamlNode& x, const std::string& at4) -> Status {
        if (k == "endpoint") return Endpoint(x, at4, s.http_port);
        if (k == "include_metadata") {
          bool ignored = false;
          return Bool(x, at4, ignored);
        }
        if (k == "max_request_body_size") return Int(x, at4, s.http_max_body_bytes, 1);
        return Members(x, at4, {"authenticator"},
                       [&](const std::string&, const YamlNode& a, const std::string& at5) -> Status {
                         std::string name;
                         if (auto st = Scalar(a, at5, name); !st) return st;
                         if (name != "loopback_host") {
                           return ConfigError(at5, fmt::format("unknown authenticator {:?}", name));
                         }
                         s.http_loopback_auth = true;
                         return {};
                       });
      });
}

Status Receivers(const YamlNode& n, Settings& s, std::set<std::string>& defined) {
  return Members(n, "receivers", {"otlp", "wispen_otlp_http"}, [&](const std::string& key,
                                                                   const YamlNode& v,
                                                                   const std::string& at) -> Status {
    defined.insert(key);
    if (key == "wispen_otlp_http") {
      s.http_peer_receiver = true;
      return HTTPProtocol(v, at, s);
    }
    return Members(v, at, {"protocols"}, [&](const std::string&, const YamlNode& p,
                                             const std::string& at2) -> Status {
      return Members(p, at2, {"grpc", "http"}, [&](const std::string& proto, const YamlNode& c,
                                                   const std::string& at3) -> Status {
        if (proto == "grpc") {
          s.grpc_port = 4317;
          return Members(c, at3, {"endpoint", "max_recv_msg_size_mib"},
                         [&](const std::string& k, const YamlNode& x, const std::string& at4) {
                           if (k == "endpoint") return Endpoint(x, at4, s.grpc_port);
                           return Int(x, at4, s.grpc_max_recv_mib, 1);
                         });
        }
        return HTTPProtocol(c, at3, s);
      });
    });
  });
}

Status Processors(const YamlNode& n, Settings& s, std::set<std::string>& defined) {
  if (n.kind != YamlNode::Kind::kMap && n.kind != YamlNode::Kind::kNull) {
    return ConfigError("processors", "must be a map");
  }
  for (const auto& [k, v] : n.members) {
    const std::string key = k.text;
    const std::string at = Join("processors", key);
    const std::string type = TypeOf(key);
    Status st;
    if (type == "memory_limiter") {
      st = Members(v, at, {"check_interval", "limit_mib"},
                   [&](const std::string& f, const YamlNode& x, const std::string& a) {
                     if (f == "check_interval") return Duration(x, a, s.check_interval);
                     return Int(x, a, s.limit_mib, 1);
                   });
    } else if (type == "batch") {
      st = Members(v, at, {"timeout", "send_batch_size"},
                   [&](const std::string& f, const YamlNode& x, const std::string& a) {
                     if (f == "timeout") return Duration(x, a, s.batch_timeout);
                     return Int(x, a, s.send_batch_size, 1);
                   });
    } else if (type == "claude_api_body") {
      st = Members(v, at, {"capture_model_context", "excerpt_plan"},
                   [&](const std::string& f, const YamlNode& x, const std::string& a) {
                     if (f == "excerpt_plan") return ExcerptPlan(x, a, s);
                     return Bool(x, a, s.capture_model_context);
                   });
    } else if (type == "wispen_privacy") {
      st = Members(v, at, {"mode"},
                   [&](const std::string&, const YamlNode& x, const std::string& a) -> Status {
                     std::string mode;
                     if (auto e = Scalar(x, a, mode); !e) return e;
                     if (mode != "standard" && mode != "metadata_only") {
                       return ConfigError(a, fmt::format("{:?} is not standard or metadata_only",
                                                         mode));
                     }
                     s.privacy_mode = mode;
                     return {};
                   });
    } else if (type == "wispen_forward_filter") {
      if (key != type) return ConfigError(at, "only one wispen_forward_filter is supported");
      st = Members(v, at, {"harnesses"},
                   [&](const std::string&, const YamlNode& x, const std::string& a) {
                     return StringList(x, a, s.forward_harnesses);
                   });
    } else if (type == "wispen_peer") {
      st = Members(v, at, {}, [](auto&&...) { return Status{}; });
    } else {
      st = ConfigError(at, "unknown processor");
    }
    if (!st) return st;
    defined.insert(key);
  }
  return {};
}

// A splunk_hec or falcon_hec exporter. Splunk's TLS switches sit in a tls
// block, Falcon's directly under the exporter.
Status HEC(const YamlNode& v, const std::string& at, const std::string& key,
           const std::string& type, Settings& s) {
  HECSettings h;
  h.type = key;
  const bool falcon = type == "falcon_hec";
  std::vector<std::string_view> keys{"token", "endpoint", "source", "sourcetype", "index"};
  if (falcon) {
    keys.insert(keys.end(), {"insecure_skip_verify", "ca_file", "include_runtime_metrics",
                             "include_codex_spans", "capture_model_context", "peer_user"});
  } else {
    keys.push_back("tls");
  }
  auto tls_member = [&](const std::string& f, const YamlNode& x, const std::string& a) -> Status {
    if (f == "insecure_skip_verify") return Bool(x, a, h.insecure_skip_verify);
    return Scalar(x, a, h.ca_file);
  };
  auto st = Members(
      v, at, std::set<std::string_view>(keys.begin(), keys.end()),
      [&](const std::string& f, const YamlNode& x, const std::string& a) -> Status {
        if (f == "token") return Scalar(x, a, h.token);
        if (f == "endpoint") return Scalar(x, a, h.endpoint);
        if (f == "source") return Scalar(x, a, h.source);
        if (f == "sourcetype") return Scalar(x, a, h.sourcetype);
        if (f == "index") return Scalar(x, a, h.index);
        if (f == "tls") return Members(x, a, {"insecure_skip_verify", "ca_file"}, tls_member);
        if (f == "insecure_skip_verify" || f == "ca_file") return tls_member(f, x, a);
        // The event switches are the wispenjson exporter's too: the lines
        // sent are the ones written.
        bool on = false;
        if (auto e = Bool(x, a, on); !e) return e;
        if (f == "include_runtime_metrics") s.include_runtime_metrics |= on;
        if (f == "include_codex_spans") s.include_codex_spans |= on;
        if (f == "peer_user") s.peer_user |= on;
        if (f == "capture_model_context") s.capture_model_context |= on;
        return {};
      });
  if (!st) return st;
  if (h.token.empty()) return ConfigError(Join(at, "token"), "is required");
  auto url = http::ParseUrl(h.endpoint);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return ConfigError(Join(at, "endpoint"), "must be an http or https address");
  }
  s.hec.push_back(std::move(h));
  return {};
}

// The otlp or otlphttp forward exporter.
Status Forward(const YamlNode& v, const std::string& at, const std::string& key,
               const std::string& type, Settings& s) {
  if (s.forward) return ConfigError(at, "only one OTLP forward exporter is supported");
  ForwardSettings f;
  f.name = key;
  f.grpc = type == "otlp";
  auto st = Members(
      v, at, {"endpoint", "headers", "timeout", "sending_queue", "retry_on_failure", "tls"},
      [&](const std::string& k, const YamlNode& x, const std::string& a) -> Status {
        if (k == "endpoint") return Scalar(x, a, f.endpoint);
        if (k == "timeout") return Duration(x, a, f.timeout);
        if (k == "headers") {
          if (x.kind == YamlNode::Kind::kNull) return {};
          if (x.kind != YamlNode::Kind::kMap) return ConfigError(a, "must be a map");
          for (const auto& [hk, hv] : x.members) {
            std::string value;
            if (auto e = Scalar(hv, Join(a, hk.text), value); !e) return e;
            if (hk.text.empty()) return ConfigError(a, "a header has no name");
            // An HTTP token as the name; a value without line breaks or other
            // control characters, so that no header can be smuggled in.
            for (unsigned char ch : hk.text) {
              if (ch <= 0x20 || ch >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(
                                                  static_cast<char>(ch)) != std::string_view::npos) {
                return ConfigError(Join(a, hk.text), "is not a valid header name");
              }
            }
            for (unsigned char ch : value) {
              if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
                return ConfigError(Join(a, hk.text), "the value holds a control character");
              }
            }
            f.headers.emplace_back(hk.text, std::move(value));
          }
          return {};
        }
        if (k == "sending_queue") {
          return Members(x, a, {"enabled", "num_consumers", "queue_size"},
                         [&](const std::string& q, const YamlNode& y, const std::string& b) {
                           if (q == "enabled") return Bool(y, b, f.queue_enabled);
                           if (q == "num_consumers") return Int(y, b, f.num_consumers, 1);
                           return Int(y, b, f.queue_size, 1);
                         });
        }
        if (k == "retry_on_failure") {
          return Members(x, a, {"enabled", "max_elapsed_time"},
                         [&](const std::string& q, const YamlNode& y, const std::string& b) {
                           if (q == "enabled") return Bool(y, b, f.retry_enabled);
                           return Duration(y, b, f.max_elapsed);
                         });
        }
        return Members(x, a, {"insecure", "insecure_skip_verify", "ca_file"},
                       [&](const std::string& q, const YamlNode& y, const std::string& b) {
                         if (q == "insecure") return Bool(y, b, f.insecure);
                         if (q == "insecure_skip_verify") return Bool(y, b, f.insecure_skip_verify);
                         return Scalar(y, b, f.ca_file);
                       });
      });
  if (!st) return st;
  if (sys::TrimSpace(f.endpoint).empty()) return ConfigError(Join(at, "endpoint"), "is required");
  if (f.num_consumers > 64) return ConfigError(Join(at, "sending_queue.num_consumers"), "at most 64");
  if (f.queue_size > 10000) return ConfigError(Join(at, "sending_queue.queue_size"), "at most 10000");
  s.forward = std::move(f);
  return {};
}

Status Exporters(const YamlNode& n, Settings& s, std::set<std::string>& defined) {
  if (n.kind != YamlNode::Kind::kMap && n.kind != YamlNode::Kind::kNull) {
    return ConfigError("exporters", "must be a map");
  }
  for (const auto& [k, v] : n.members) {
    const std::string key = k.text;
    const std::string at = Join("exporters", key);
    const std::string type = TypeOf(key);
    if (type == "splunk_hec" || type == "falcon_hec") {
      if (auto st = HEC(v, at, key, type, s); !st) return st;
      defined.insert(key);
      continue;
    }
    if (type == "otlp" || type == "otlphttp") {
      if (auto st = Forward(v, at, key, type, s); !st) return st;
      defined.insert(key);
      continue;
    }
    if (type != "wispenjson") return ConfigError(at, "unknown exporter");
    if (key != "wispenjson") return ConfigError(at, "only one wispenjson exporter is supported");
    auto st = Members(
        v, at,
        {"path", "max_event_bytes", "rotate_bytes", "redact_secrets", "include_runtime_metrics",
         "include_codex_spans", "capture_model_context", "peer_user", "excerpt_plan"},
        [&](const std::string& f, const YamlNode& x, const std::string& a) -> Status {
          if (f == "path") return Scalar(x, a, s.log_path);
          if (f == "max_event_bytes") return Int(x, a, s.max_event_bytes, 1024);
          if (f == "rotate_bytes") return Int(x, a, s.rotate_bytes, 1);
          if (f == "redact_secrets") return Bool(x, a, s.redact_secrets);
          if (f == "include_runtime_metrics") return Bool(x, a, s.include_runtime_metrics);
          if (f == "include_codex_spans") return Bool(x, a, s.include_codex_spans);
          if (f == "capture_model_context") {
            bool on = false;
            if (auto e = Bool(x, a, on); !e) return e;
            s.capture_model_context = s.capture_model_context || on;
            return {};
          }
          if (f == "peer_user") return Bool(x, a, s.peer_user);
          return ExcerptPlan(x, a, s);
        });
    if (!st) return st;
    if (s.log_path.empty()) return ConfigError(Join(at, "path"), "is required");
    if (!s.redact_secrets) {
      return ConfigError(Join(at, "redact_secrets"), "secrets are always redacted");
    }
    defined.insert(key);
  }
  return {};
}

Status Extensions(const YamlNode& n, Settings& s, std::set<std::string>& defined) {
  return Members(
      n, "extensions", {"health_check", "loopback_host", "wispen_ingest"},
      [&](const std::string& key, const YamlNode& v, const std::string& at) -> Status {
        defined.insert(key);
        if (key == "health_check") {
          s.health_port = 13133;
          return Members(v, at, {"endpoint"},
                         [&](const std::string&, const YamlNode& x, const std::string& a) {
                           return Endpoint(x, a, s.health_port);
                         });
        }
        if (key == "loopback_host") return Members(v, at, {}, [](auto&&...) { return Status{}; });
        return Members(v, at, {"log_path", "rotate_bytes", "socket_path"},
                       [&](const std::string& f, const YamlNode& x, const std::string& a) {
                         if (f == "log_path") return Scalar(x, a, s.ingest_log_path);
                         if (f == "socket_path") return Scalar(x, a, s.ingest_socket_path);
                         return Int(x, a, s.ingest_rotate_bytes, 1);
                       });
      });
}

Status Service(const YamlNode& n, Settings& s, const std::set<std::string>& defined) {
  std::vector<std::string> extensions;
  auto st = Members(
      n, "service", {"telemetry", "extensions", "pipelines"},
      [&](const std::string& key, const YamlNode& v, const std::string& at) -> Status {
        if (key == "telemetry") {
          return Members(v, at, {"metrics"}, [&](const std::string&, const YamlNode& m,
                                                 const std::string& a) {
            return Members(m, a, {"level"}, [&](const std::string&, const YamlNode& l,
                                                const std::string& a2) -> Status {
              std::string level;
              if (auto e = Scalar(l, a2, level); !e) return e;
              if (level != "none") return ConfigError(a2, "only level none is supported");
              return {};
            });
          });
        }
        if (key == "extensions") return StringList(v, at, extensions);
        if (v.kind != YamlNode::Kind::kMap) return ConfigError(at, "must be a map");
        for (const auto& [pk, pv] : v.members) {
          const std::string name = pk.text;
          const std::string pat = Join(at, name);
          Pipeline* p = nullptr;
          if (name == "logs") p = &s.logs;
          if (name == "metrics") p = &s.metrics;
          if (name == "traces") p = &s.traces;
          if (name == "logs/forward") p = &s.logs_forward;
          if (name == "metrics/forward") p = &s.metrics_forward;
          if (name == "traces/forward") p = &s.traces_forward;
          if (p == nullptr) return ConfigError(pat, "unknown pipeline");
          if (p->defined) return ConfigError(pat, "is defined twice");
          p->defined = true;
          auto e = Members(pv, pat, {"receivers", "processors", "exporters"},
                           [&](const std::string& f, const YamlNode& x,
                               const std::string& a) -> Status {
                             std::vector<std::string> names;
                             if (auto e2 = StringList(x, a, names); !e2) return e2;
                             if (f == "exporters") p->exporters = names;
                             for (const auto& c : names) {
                               if (!defined.contains(c)) {
                                 return ConfigError(a, fmt::format("{:?} is not defined", c));
                               }
                               std::string type = TypeOf(c);
                               if (f == "processors") {
                                 if (type == "memory_limiter") p->memory_limiter = true;
                                 if (type == "claude_api_body") p->claude_api_body = true;
                                 if (type == "wispen_privacy") p->privacy = true;
                                 if (type == "batch") p->batch = true;
                                 if (type == "wispen_forward_filter") p->forward_filter = true;
                                 if (type == "wispen_peer") p->peer = true;
                               }
                             }
                             return {};
                           });
          if (!e) return e;
        }
        return {};
      });
  if (!st) return st;
  for (const auto& e : extensions) {
    if (!defined.contains(e)) {
      return ConfigError("service.extensions", fmt::format("{:?} is not defined", e));
    }
  }
  auto has = [&](std::string_view name) {
    for (const auto& e : extensions) {
      if (e == name) return true;
    }
    return false;
  };
  // The HEC exporters get the lines the runtime log gets, so each is named by
  // every pipeline or by none (then it is left out).
  std::vector<HECSettings> used;
  for (auto& h : s.hec) {
    int in = 0, of = 0;
    for (const Pipeline* p : {&s.logs, &s.metrics, &s.traces}) {
      if (!p->defined) continue;
      ++of;
      if (std::find(p->exporters.begin(), p->exporters.end(), h.type) != p->exporters.end()) ++in;
    }
    if (in != 0 && in != of) {
      return ConfigError("service.pipelines",
                         fmt::format("{:?} must be an exporter of every pipeline or of none",
                                     h.type));
    }
    if (in != 0) used.push_back(std::move(h));
  }
  s.hec = std::move(used);
  // The forward exporter is the forward pipelines' only exporter and no
  // other pipeline's.
  const std::string forward_name = s.forward ? s.forward->name : std::string();
  bool forwarding = false;
  const std::pair<const char*, const Pipeline*> all[] = {
      {"logs", &s.logs},
      {"metrics", &s.metrics},
      {"traces", &s.traces},
      {"logs/forward", &s.logs_forward},
      {"metrics/forward", &s.metrics_forward},
      {"traces/forward", &s.traces_forward}};
  for (const auto& [name, p] : all) {
    if (!p->defined) continue;
    const bool forward_pipeline = std::string_view(name).ends_with("/forward");
    const std::string at = fmt::format("service.pipelines.{}.exporters", name);
    for (const auto& e : p->exporters) {
      const bool is_forward = !forward_name.empty() && e == forward_name;
      if (forward_pipeline && !is_forward) {
        return ConfigError(at, fmt::format("{:?} cannot take forwarded records: a forward "
                                           "pipeline exports to the otlp or otlphttp exporter",
                                           e));
      }
      if (!forward_pipeline && is_forward) {
        return ConfigError(at, fmt::format("{:?} belongs to the forward pipelines", e));
      }
    }
    if (forward_pipeline && !p->exporters.empty()) forwarding = true;
  }
  if (!forwarding) s.forward.reset();
  if (!has("health_check")) s.health_port = -1;
  s.ingest = has("wispen_ingest");
  if (s.ingest && s.ingest_log_path.empty()) {
    return ConfigError("extensions.wispen_ingest.log_path", "is required");
  }
  return {};
}

}  // namespace

Result<Settings> ParseSettings(std::string_view yaml_text) {
  auto doc = yaml::ParseYaml(yaml_text);
  if (!doc) return errors::Wrap(doc.error(), "collector config");
  Settings s;
  std::set<std::string> defined;
  const YamlNode& root = *doc;
  if (root.kind != YamlNode::Kind::kMap) return errors::New("collector config: must be a map");
  static const std::set<std::string_view> kTop = {"receivers", "processors", "exporters",
                                                  "extensions", "service"};
  for (const auto& [k, v] : root.members) {
    if (!kTop.contains(k.text)) return ConfigError(k.text, "unknown key");
  }
  YamlNode none;
  auto at = [&](std::string_view key) -> const YamlNode& {
    const YamlNode* n = root.Find(key);
    return n != nullptr ? *n : none;
  };
  if (auto st = Receivers(at("receivers"), s, defined); !st) return st.error();
  if (auto st = Processors(at("processors"), s, defined); !st) return st.error();
  if (auto st = Exporters(at("exporters"), s, defined); !st) return st.error();
  if (auto st = Extensions(at("extensions"), s, defined); !st) return st.error();
  if (auto st = Service(at("service"), s, defined); !st) return st.error();
  if (s.log_path.empty()) return ConfigError("exporters.wispenjson", "is required");
  if (s.grpc_port < 0 && s.http_port < 0) {
    return ConfigError("receivers.otlp.protocols", "needs grpc or http");
  }
  return s;
}

std::string ComponentsYAML(std::string_view version) {
  std::string out = fmt::format("buildinfo:\n  command: {}\n  version: {:?}\n", kProgram, version);
  auto list = [&](std::string_view kind, std::initializer_list<std::string_view> names) {
    out += fmt::format("{}:\n", kind);
    for (auto n : names) out += fmt::format("  - name: {}\n", n);
  };
  list("receivers", {"otlp", "wispen_otlp_http"});
  list("processors", {"batch", "claude_api_body", "memory_limiter", "wispen_forward_filter",
                      "wispen_peer", "wispen_privacy"});
  list("exporters", {"falcon_hec", "otlp", "otlphttp", "splunk_hec", "wispenjson"});
  // The two plan capabilities: the writers search past their cut with the
  // configured excerpt plan, and they read the plan format that carries the
  // rules on command output.
  // wispen_peer_lookup: the HTTP receiver, processor and exporter switch
  // that name each record's sending account.
  list("extensions", {"health_check", "loopback_host", "wispen_command_output_plan",
                      "wispen_excerpt_plan", "wispen_ingest", "wispen_peer_lookup"});
  return out;
}

}  // namespace wispen::otelcol
