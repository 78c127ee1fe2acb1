// The macOS system configuration the proxy control changes: each network
// service's automatic proxy URL (networksetup, scutil --prefs) and the trust
// of the proxy's CA in the System keychain (security). Every tool runs
// through the replaceable runners with each argument passed on its own.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "internal/endpoint/netd/netd.h"
#include "internal/endpoint/netd/netd_detail.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::netd::detail {

namespace {

std::string Trimmed(std::string_view s) { return std::string(sys::TrimSpace(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string ErrText(const std::optional<Error>& e) { return e ? e->Message() : ""; }

}  // namespace

bool proxySettings::ours() const { return autoEnabled && autoURL == PACURL(); }

std::string proxySettings::conflict() const {
  if (autoEnabled && autoURL != PACURL()) return "uses the proxy configuration at " + autoURL;
  if (web) return "uses an HTTP proxy";
  if (secureWeb) return "uses an HTTPS proxy";
  if (socks) return "uses a SOCKS proxy";
  if (discovery) return "discovers its proxy automatically";
  return "";
}

Result<std::vector<std::string>> networkServices() {
  auto run = runCommand("networksetup", {"-listallnetworkservices"});
  if (run.error) {
    return errors::Errorf("networksetup -listallnetworkservices: {}: {}", run.error->Message(),
                          Trimmed(run.output));
  }
  std::vector<std::string> out;
  for (std::string_view line : Lines(run.output)) {
    std::string_view t = sys::TrimSpace(line);
    if (t.empty() || t.starts_with("*") || t.starts_with("An asterisk")) continue;
    out.emplace_back(t);
  }
  return out;
}

Result<std::map<std::string, std::string>> networksetup(const std::string& option,
                                                        const std::string& service) {
  auto run = runCommand("networksetup", {option, service});
  if (run.error) {
    return errors::Errorf("networksetup {} {}: {}: {}", option, textquote::Quote(service),
                          run.error->Message(), Trimmed(run.output));
  }
  std::map<std::string, std::string> out;
  for (std::string_view line : Lines(run.output)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[Trimmed(line.substr(0, colon))] = Trimmed(line.substr(colon + 1));
  }
  return out;
}

Result<proxySettings> readProxy(const std::string& service) {
  proxySettings p;
  auto get = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  auto autoproxy = networksetup("-getautoproxyurl", service);
  if (!autoproxy) return autoproxy.error();
  std::string url = get(*autoproxy, "URL");
  p.autoURL = url == "(null)" ? "" : url;
  p.autoEnabled = get(*autoproxy, "Enabled") == "Yes";
  bool* flags[] = {&p.web, &p.secureWeb, &p.socks};
  const char* options[] = {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"};
  for (int i = 0; i < 3; ++i) {
    auto got = networksetup(options[i], service);
    if (!got) return got.error();
    *flags[i] = get(*got, "Enabled") == "Yes";
  }
  auto discovery = networksetup("-getproxyautodiscovery", service);
  if (!discovery) return discovery.error();
  p.discovery = get(*discovery, "Auto Proxy Discovery") == "On";
  return p;
}

errors::Status setPAC(const std::string& service) {
  auto run = runCommand("networksetup", {"-setautoproxyurl", service, PACURL()});
  if (run.error) {
    return errors::Errorf("networksetup -setautoproxyurl {}: {}: {}", textquote::Quote(service),
                          run.error->Message(), Trimmed(run.output));
  }
  return {};
}

errors::Status restorePAC(const std::string& service, const std::string& url, bool enabled) {
  if (!url.empty()) {
    auto run = runCommand("networksetup", {"-setautoproxyurl", service, url});
    if (run.error) {
      return errors::Errorf("networksetup -setautoproxyurl {}: {}: {}", textquote::Quote(service),
                            run.error->Message(), Trimmed(run.output));
    }
  }
  std::string state = enabled ? "on" : "off";
  auto run = runCommand("networksetup", {"-setautoproxystate", service, state});
  if (run.error) {
    return errors::Errorf("networksetup -setautoproxystate {} {}: {}: {}",
                          textquote::Quote(service), state, run.error->Message(),
                          Trimmed(run.output));
  }
  return {};
}

bool validServiceID(std::string_view id) {
  // ^[0-9A-Fa-f-]+$: hexadecimal digits and hyphens only, so an identifier
  // can never add a command to the scutil script.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == '-'; });
}

Result<std::vector<std::string>> servicesKeepingPACURL() {
  auto bytes = readNetworkPreferences();
  if (!bytes) return bytes.error();
  auto decoded = decodePlist(*bytes);
  if (!decoded) return errors::Wrap(decoded.error(), "reading the network preferences");
  std::vector<std::string> out;
  if (!*decoded || (*decoded)->kind != PlistValue::Kind::kDict) return out;
  auto services = (*decoded)->dict.find("NetworkServices");
  if (services == (*decoded)->dict.end() || services->second.kind != PlistValue::Kind::kDict) {
    return out;
  }
  for (const auto& [id, entry] : services->second.dict) {
    if (entry.kind != PlistValue::Kind::kDict) continue;
    auto proxies = entry.dict.find("Proxies");
    if (proxies == entry.dict.end() || proxies->second.kind != PlistValue::Kind::kDict) continue;
    const auto& p = proxies->second.dict;
    int64_t enable = 0;
    if (auto e = p.find("ProxyAutoConfigEnable");
        e != p.end() && e->second.kind == PlistValue::Kind::kInteger) {
      enable = e->second.integer;
    }
    auto url = p.find("ProxyAutoConfigURLString");
    bool is_ours = url != p.end() && url->second.kind == PlistValue::Kind::kString &&
                   url->second.text == PACURL();
    if (is_ours && enable == 0 && validServiceID(id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

errors::Status clearPACURLs() {
  auto ids = servicesKeepingPACURL();
  if (!ids) {
    return errors::Wrap(ids.error(),
                        "finding network services that keep wispen-netd's proxy address");
  }
  std::vector<Error> failures;
  for (const auto& id : *ids) {
    std::string path = "/NetworkServices/" + id + "/Proxies";
    std::string script = "lock\nget " + path + "\nd.remove ProxyAutoConfigURLString\nset " + path +
                         "\ncommit\napply\nunlock\nquit\n";
    auto run = runCommandInput(script, "scutil", {"--prefs"});
    std::string out = Trimmed(run.output);
    if (!run.error && out.empty()) continue;
    std::string cause = run.error ? run.error->Message() : out;
    if (run.error && !out.empty()) cause += ": " + out;
    failures.push_back(errors::Errorf(
        "removing wispen-netd's proxy address from network service {}: scutil --prefs: {}", id,
        cause));
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures[0];
  return errors::Join(std::move(failures));
}

errors::Status trustCA(const std::string& cert_path) {
  auto run = runCommand("security", {"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-k",
                                     std::string(kSystemKeychain), cert_path});
  if (run.error) {
    return errors::Errorf("trusting wispen-netd's CA: security add-trusted-cert: {}: {}",
                          run.error->Message(), Trimmed(run.output));
  }
  return {};
}

errors::Status untrustCA(const CA& ca) {
  std::error_code ec;
  if (!ca.cert.empty() && std::filesystem::exists(ca.cert, ec)) {
    auto run = runCommand("security", {"remove-trusted-cert", "-d", ca.cert});
    if (run.error && !notFound(run.output)) {
      return errors::Errorf("security remove-trusted-cert: {}: {}", run.error->Message(),
                            Trimmed(run.output));
    }
  }
  if (!ca.sha1.empty()) {
    auto run =
        runCommand("security", {"delete-certificate", "-Z", ca.sha1, std::string(kSystemKeychain)});
    if (run.error && !notFound(run.output)) {
      return errors::Errorf("security delete-certificate: {}: {}", run.error->Message(),
                            Trimmed(run.output));
    }
  }
  return {};
}

bool notFound(std::string_view output) {
  std::string lower = Lower(output);
  return lower.find("could not be found") != std::string::npos ||
         lower.find("not found") != std::string::npos ||
         lower.find("no trust settings") != std::string::npos;
}

Result<bool> caTrusted(const std::string& sha1) {
  if (sha1.empty()) return false;
  auto found =
      runCommand("security", {"find-certificate", "-a", "-Z", std::string(kSystemKeychain)});
  if (found.error) return errors::Errorf("security find-certificate: {}", ErrText(found.error));
  if (found.output.find("SHA-1 hash: " + sha1) == std::string::npos) return false;
  std::string tmp_dir = sys::GetenvOr("TMPDIR");
  if (tmp_dir.empty()) tmp_dir = "/tmp";
  std::string tmpl = (std::filesystem::path(tmp_dir) / "wispen-trust-XXXXXX.plist").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), 6);
  if (fd < 0) return sys::ErrnoError(errno, "create", tmpl);
  ::close(fd);
  std::string path(name.data());
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  auto run = runCommand("security", {"trust-settings-export", "-d", path});
  if (run.error) {
    if (Lower(run.output).find("no trust settings") != std::string::npos) return false;
    return errors::Errorf("security trust-settings-export: {}: {}", run.error->Message(),
                          Trimmed(run.output));
  }
  auto bytes = sys::ReadFile(path);
  if (!bytes) return bytes.error();
  return bytes->find("<key>" + sha1 + "</key>") != std::string::npos;
}

}  // namespace wispen::endpoint::netd::detail
