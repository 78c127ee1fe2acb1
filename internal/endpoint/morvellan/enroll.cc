#include "internal/endpoint/morvellan/enroll.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/core.h>

#include <memory>
#include <mutex>

#include "internal/account/share.h"
#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/morvellan/morvellan.h"
#include "lib/context/context.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::morvellan {

namespace {

constexpr uint64_t kMaxAnswer = 1 << 20;

std::string GoArch(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "386";
  if (machine.starts_with("arm")) return "arm";
  return std::string(machine);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string TrimOrigin(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void Print(cli::Writer* out, std::string_view line) {
  if (out) out->Write(std::string(line) + "\n");
}

Result<EnrollResult> DecodeEnrollResult(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return errors::New("the answer is not a JSON object");
  EnrollResult r;
  auto text = [&](const char* key, std::string& into) -> Status {
    const json::Value* v = doc->Find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return errors::Errorf("{} is not a text", key);
    into = v->text();
    return {};
  };
  for (auto [key, into] : {std::pair{"device_id", &r.DeviceID}, std::pair{"device_key", &r.DeviceKey},
                           std::pair{"key_prefix", &r.KeyPrefix}, std::pair{"ingest_url", &r.IngestURL},
                           std::pair{"organization_id", &r.OrganizationID},
                           std::pair{"organization_name", &r.OrganizationName},
                           std::pair{"email", &r.Email}}) {
    if (Status st = text(key, *into); !st) return st.error();
  }
  if (const json::Value* s = doc->Find("scopes"); s && s->is_array()) {
    for (const auto& item : s->items()) {
      if (item.is_string()) r.Scopes.push_back(item.text());
    }
  }
  if (const json::Value* e = doc->Find("expires_at"); e && e->is_string()) r.ExpiresAt = e->text();
  return r;
}

}  // namespace

DeviceInfo DescribeDevice(std::string install_id, std::string version, bool user_mode,
                          std::string privacy_mode) {
  DeviceInfo d;
  d.InstallID = std::move(install_id);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) d.Hostname = host;
  d.OS = "linux";
  struct utsname u;
  if (::uname(&u) == 0) d.Arch = GoArch(u.machine);
  d.WispenVersion = std::move(version);
  d.InstallMode = user_mode ? "user" : "system";
  d.PrivacyMode = std::move(privacy_mode);
  return d;
}

std::string DeviceInfoJSON(const DeviceInfo& d) {
  std::string out = "{";
  auto member = [&](std::string_view key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    json::AppendQuoted(out, key);
    out += ':';
    json::AppendQuoted(out, value);
  };
  member("install_id", d.InstallID, true);
  member("hostname", d.Hostname);
  member("os", d.OS);
  member("arch", d.Arch);
  member("wispen_version", d.WispenVersion);
  member("install_mode", d.InstallMode);
  if (!d.PrivacyMode.empty()) member("privacy_mode", d.PrivacyMode);
  return out + "}";
}

std::string EnrollResultDisplayJSON(const EnrollResult& r) {
  std::string out = "{";
  auto member = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key);
    out += ':';
    json::AppendQuoted(out, value);
  };
  member("device_id", r.DeviceID);
  member("device_key", std::string(wispen::morvellan::DeviceKeyPrefix()) + "…");
  member("key_prefix", r.KeyPrefix);
  member("ingest_url", r.IngestURL);
  member("organization_id", r.OrganizationID);
  member("organization_name", r.OrganizationName);
  member("email", r.Email);
  out += ",\"scopes\":[";
  for (size_t i = 0; i < r.Scopes.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, r.Scopes[i]);
  }
  out += "],\"expires_at\":";
  if (r.ExpiresAt) {
    json::AppendQuoted(out, *r.ExpiresAt);
  } else {
    out += "null";
  }
  return out + "}";
}

Status validateEnrollResult(EnrollResult& r) {
  if (r.DeviceKey.empty() || !wispen::morvellan::IsDeviceKey(r.DeviceKey)) {
    return errors::New("exchange response did not include a device key");
  }
  if (r.DeviceID.empty() || r.OrganizationID.empty()) {
    return errors::New("exchange response is missing the device or organization id");
  }
  if (!IsSecureURL(r.IngestURL)) {
    return errors::Errorf("exchange response ingest URL must use https://: {:?}", r.IngestURL);
  }
  while (!r.IngestURL.empty() && r.IngestURL.back() == '/') r.IngestURL.pop_back();
  return {};
}

Result<EnrollResult> EnrollAccount(const context::Context& ctx, const AccountEnrollOptions& o) {
  const std::string base = TrimOrigin(o.BaseURL);
  if (!IsSecureURL(base)) return errors::Errorf("account enrollment URL must use https://: {}", base);
  if (!std::string_view(o.AccessToken).starts_with(account::kAPIKeyPrefix)) {
    return errors::New("account enrollment needs a Wispen CLI access token");
  }
  if (o.Device.InstallID.empty()) return errors::New("account enrollment needs an install id");
  const auth::HTTPClient client = o.HTTPClient.value_or(auth::HTTPClient{});
  auto url = http::ParseUrl(base + "/api/cli/enroll/account");
  if (!url) return errors::Wrap(url.error(), "account device enrollment failed");
  http::Request req;
  req.url = *url;
  req.headers = {{"Authorization", "Bearer " + o.AccessToken}, {"Accept", "application/json"}};
  req.user_agent = "wispen-cli";
  req.content_type = "application/json";
  req.body = "{\"device\":" + DeviceInfoJSON(o.Device) + "}";
  req.timeout = client.timeout;
  // The token goes to this origin only: a redirect answer is the answer.
  req.follow_redirects = false;
  req.max_requests = 1;
  req.body_limit = kMaxAnswer;
  req.canceled = [ctx] { return ctx.Done(); };
  auto resp = http::Post(req);
  if (!resp) return errors::Wrap(resp.error(), "account device enrollment failed");
  if (resp->status >= 200 && resp->status <= 299) {
    auto r = DecodeEnrollResult(resp->body);
    if (!r) return errors::Wrap(r.error(), "parse account enrollment response");
    if (Status st = validateEnrollResult(*r); !st) return st.error();
    return r;
  }
  std::string reason;
  if (auto doc = json::Parse(resp->body); doc && doc->is_object()) {
    for (const char* key : {"detail", "error"}) {
      const json::Value* v = doc->Find(key);
      if (reason.empty() && v && v->is_string()) reason = std::string(sys::TrimSpace(v->text()));
    }
  }
  if (reason.empty()) reason = fmt::format("HTTP {}", resp->status);
  return errors::Errorf("account device enrollment rejected: {}", reason);
}

std::string buildEnrollURL(std::string_view origin, std::string_view state, int port) {
  const std::string bare = std::string(origin) + "/cli/enroll";
  const std::string full = bare + "?port=" + std::to_string(port) + "&state=" + QueryEscape(state);
  if (!http::ParseUrl(full)) return bare;
  return full;
}

Result<EnrollResult> Enroll(const context::Context& ctx, const EnrollOptions& o) {
  const std::string origin = auth::ResolveDashboardURL(o.BaseURL);
  if (!IsSecureURL(origin)) return errors::Errorf("dashboard URL must use https://: {}", origin);
  if (o.Device.InstallID.empty()) return errors::New("enrollment needs an install id");
  const auth::HTTPClient client = o.HTTPClient.value_or(auth::HTTPClient{});
  auto opener = o.Opener ? o.Opener : [](const std::string& a) { return auth::OpenBrowser(a); };
  auto pkce = auth::GeneratePKCE();
  if (!pkce) return errors::Wrap(pkce.error(), "failed to generate PKCE parameters");

  // The exchange runs on the callback server's task; its result is read
  // only after the wait returned.
  struct Slot {
    std::mutex mu;
    std::optional<EnrollResult> result;
  };
  auto slot = std::make_shared<Slot>();
  auth::ExchangeFunc exchange = [origin, client, slot](const context::Context& ectx,
                                                       const std::string& code,
                                                       const std::string& state,
                                                       const std::string& verifier) -> Status {
    std::string body = "{\"exchange_code\":";
    json::AppendQuoted(body, code);
    body += ",\"state\":";
    json::AppendQuoted(body, state);
    body += ",\"code_verifier\":";
    json::AppendQuoted(body, verifier);
    body += "}";
    auto answer = auth::PostJSON(ectx, client, origin + "/api/cli/enroll/exchange", body);
    if (!answer) return answer.error();
    auto r = DecodeEnrollResult(*answer);
    if (!r) return errors::Wrap(r.error(), "failed to parse response");
    if (Status st = validateEnrollResult(*r); !st) return st;
    std::lock_guard lock(slot->mu);
    slot->result = std::move(*r);
    return {};
  };
  auto server = auth::CallbackServer::New(pkce->State, pkce->CodeVerifier, exchange, client.timeout);
  if (!server) return server.error();
  (*server)->SetSuccessPage("This device is connected",
                            "Return to your terminal. This machine now forwards new events to "
                            "Wispen.");
  (*server)->Start();
  struct Stop {
    auth::CallbackServer* s;
    ~Stop() { s->Shutdown(); }
  } stop{server->get()};

  const int port = (*server)->Port();
  std::string init = "{\"code_challenge\":";
  json::AppendQuoted(init, pkce->CodeChallenge);
  init += ",\"code_challenge_method\":\"S256\",\"state\":";
  json::AppendQuoted(init, pkce->State);
  init += ",\"redirect_port\":" + std::to_string(port) + ",\"device\":" + DeviceInfoJSON(o.Device) + "}";
  if (auto sent = auth::PostJSON(ctx, client, origin + "/api/cli/enroll/init", init); !sent) {
    return errors::Wrap(sent.error(), "could not start enrollment with {}", origin);
  }
  const std::string address = buildEnrollURL(origin, pkce->State, port);
  auto print_address = [&] {
    Print(o.Out, "Open this URL in a browser where you are signed in to Morvellan:");
    Print(o.Out, address);
  };
  if (o.NoBrowser) {
    print_address();
  } else {
    Print(o.Out, fmt::format("Opening {}{} in your browser...", origin, "/cli/enroll"));
    if (Status st = opener(address); !st) {
      Print(o.Out, "Could not open a browser automatically.");
      print_address();
    }
  }
  Print(o.Out, "Waiting for a member of your organization to approve this device...");
  auto waited = (*server)->Wait(o.ApprovalTimeout);
  if (!waited) return waited.error();
  if (!waited->Error.empty()) return errors::Errorf("enrollment failed: {}", waited->Error);
  std::lock_guard lock(slot->mu);
  if (slot->result) return *slot->result;
  return errors::New("enrollment finished without a device key");
}

}  // namespace wispen::endpoint::morvellan
