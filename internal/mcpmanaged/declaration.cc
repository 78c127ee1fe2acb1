// The administrator's server list, its checks and the JSON of the result
// records.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpmanaged/managed.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpmanaged {

namespace {

// The runtimes that take a managed server only at an https URL, by the names
// people know them by ("A and B"), for the check's reason.
std::string HttpsOnlyRuntimes() {
  std::vector<std::string_view> names;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.managed_mcp_https_only) names.push_back(d.display_name);
  });
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

Error invalid(std::string_view why) {
  return errors::Errorf("the server list is not valid: {}", why);
}

errors::Status onlyKnown(const json::Value& obj, std::initializer_list<std::string_view> known) {
  for (const auto& m : obj.members()) {
    if (std::find(known.begin(), known.end(), m.key) == known.end()) {
      return invalid(fmt::format("unknown field {}", jsonc::Quote(m.key)));
    }
  }
  return {};
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

// A control character other than tab: U+0000-U+001F, U+007F-U+009F.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

errors::Status checkServer(const std::string& name, const Server& server) {
  const std::string q = jsonc::Quote(name);
  bool ok_name = !name.empty() && name.size() <= 64;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      ok_name = false;
    }
  }
  if (!ok_name) {
    return errors::Errorf("server {}: a name is 1 to 64 letters, digits, hyphens or underscores", q);
  }
  auto u = http::ParseUrl(server.url);
  if (!u || u->scheme != "https" || u->host.empty()) {
    return errors::Errorf(
        "server {}: url must be an https URL ({} refuses anything else for a managed server)", q,
        HttpsOnlyRuntimes());
  }
  if (server.url.find("${") != std::string::npos) {
    return errors::Errorf("server {}: url cannot use ${{VAR}}; managed servers take literal values "
                          "only",
                          q);
  }
  for (const auto& [h, v] : server.headers) {
    if (h.empty() || !std::all_of(h.begin(), h.end(), tokenChar)) {
      return errors::Errorf("server {}: {} is not a valid header name", q, jsonc::Quote(h));
    }
    if (v.find("${") != std::string::npos) {
      return errors::Errorf(
          "server {}: header {} cannot use ${{VAR}}; managed servers take literal values only", q,
          h);
    }
    if (hasControl(v)) return errors::Errorf("server {}: header {} contains a control character", q, h);
  }
  return {};
}

errors::Result<Servers> ParseDeclaration(std::string_view bytes) {
  json::Reader reader(bytes);
  auto doc = reader.Next();
  if (!doc) return invalid(doc.error().Message());
  if (reader.More()) return invalid("more than one JSON value");
  if (!doc->is_object()) return invalid("the list must be a JSON object");
  if (auto st = onlyKnown(*doc, {"servers"}); !st) return st.error();
  const json::Value* list = doc->Find("servers");
  if (list == nullptr || list->is_null()) {
    return Error(
        "the server list needs a \"servers\" object (it may be empty, to remove every pushed "
        "server)");
  }
  if (!list->is_object()) return invalid("\"servers\" must be an object");
  Servers servers;
  for (const auto& m : list->members()) {
    if (!m.value.is_object()) return invalid(fmt::format("server {} must be an object", jsonc::Quote(m.key)));
    if (auto st = onlyKnown(m.value, {"url", "headers"}); !st) return st.error();
    Server s;
    if (const json::Value* u = m.value.Find("url")) {
      if (!u->is_string() && !u->is_null()) {
        return invalid(fmt::format("server {}: url must be a string", jsonc::Quote(m.key)));
      }
      s.url = u->text();
    }
    if (const json::Value* h = m.value.Find("headers"); h != nullptr && !h->is_null()) {
      if (!h->is_object()) {
        return invalid(fmt::format("server {}: headers must be an object", jsonc::Quote(m.key)));
      }
      for (const auto& hm : h->members()) {
        if (!hm.value.is_string()) {
          return invalid(fmt::format("server {}: header {} must be a string", jsonc::Quote(m.key),
                                     hm.key));
        }
        s.headers[hm.key] = hm.value.text();
      }
    }
    servers[m.key] = std::move(s);
  }
  for (const auto& name : Names(servers)) {
    if (auto st = checkServer(name, servers.at(name)); !st) return st.error();
  }
  return servers;
}

std::string EncodeResult(const Result& r, bool with_error) {
  json::Writer w;
  w.BeginObject();
  w.Key("runtime");
  w.String(r.runtime);
  w.Key("path");
  w.String(r.path);
  w.Key("action");
  w.String(r.action);
  w.Key("servers");
  if (r.servers) {
    w.BeginArray();
    for (const auto& s : *r.servers) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  if (!r.conflicts.empty()) {
    w.Key("conflicts");
    w.BeginArray();
    for (const auto& s : r.conflicts) w.String(s);
    w.EndArray();
  }
  if (!r.detail.empty()) {
    w.Key("detail");
    w.String(r.detail);
  }
  if (with_error && r.Err) {
    w.Key("error");
    w.String(r.Err->Message());
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeRuntimeStatus(const RuntimeStatus& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("runtime");
  w.String(s.runtime);
  w.Key("path");
  w.String(s.path);
  w.Key("servers");
  w.BeginArray();
  for (const auto& p : s.servers) {
    w.BeginObject();
    w.Key("name");
    w.String(p.name);
    w.Key("url");
    w.String(p.url);
    w.EndObject();
  }
  w.EndArray();
  if (!s.warnings.empty()) {
    w.Key("warnings");
    w.BeginArray();
    for (const auto& x : s.warnings) w.String(x);
    w.EndArray();
  }
  if (!s.error.empty()) {
    w.Key("error");
    w.String(s.error);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::mcpmanaged
