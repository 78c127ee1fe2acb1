// Internals of the proxy control shared by its files and its tests: the
// macOS proxy settings and CA trust through networksetup, scutil and
// security, the XML property-list reader, and the state-file helpers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/netd/netd.h"

namespace wispen::endpoint::netd::detail {

// One network service's proxy configuration as read.
struct proxySettings {
  std::string autoURL;
  bool autoEnabled = false;
  bool web = false;
  bool secureWeb = false;
  bool socks = false;
  bool discovery = false;

  // Automatic proxy on and pointing at PACURL.
  bool ours() const;
  // Why the proxy cannot share this service; empty when it can.
  std::string conflict() const;
};

inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";
inline constexpr std::string_view kPreferencesPath =
    "/Library/Preferences/SystemConfiguration/preferences.plist";

Result<std::vector<std::string>> networkServices();
Result<std::map<std::string, std::string>> networksetup(const std::string& option,
                                                        const std::string& service);
Result<proxySettings> readProxy(const std::string& service);
errors::Status setPAC(const std::string& service);
errors::Status restorePAC(const std::string& service, const std::string& url, bool enabled);
Result<std::vector<std::string>> servicesKeepingPACURL();
errors::Status clearPACURLs();
errors::Status trustCA(const std::string& cert_path);
errors::Status untrustCA(const CA& ca);
Result<bool> caTrusted(const std::string& sha1);
bool notFound(std::string_view output);
// Whether a network service identifier may be put into an scutil script.
bool validServiceID(std::string_view id);

// A property-list value: a dictionary, an array, a bool, a text or an
// integer. Other element types give no value.
struct PlistValue {
  enum class Kind { kDict, kArray, kBool, kString, kInteger };
  Kind kind = Kind::kString;
  std::map<std::string, PlistValue> dict;
  std::vector<PlistValue> array;
  bool boolean = false;
  std::string text;
  int64_t integer = 0;
};
// Decodes the first element below <plist> (or the first element that is not
// <plist>). The reader expands no entity: a document declaring one fails.
// An absent value (nullopt) is a document whose element has no value type.
Result<std::optional<PlistValue>> decodePlist(std::string_view bytes);

// State helpers.
struct Paths {
  std::filesystem::path settings, state, ca;
};
Paths paths(const std::filesystem::path& state_dir);
Result<std::string> renderSettings(const std::filesystem::path& state_dir,
                                   const std::string& log_path);
errors::Status writeState(const std::filesystem::path& state_dir, const State& state);
Result<CA> initCA(const std::string& program, const std::string& settings_path);
errors::Status ensureDir(const std::filesystem::path& dir);
std::vector<ServiceStatus> serviceStatuses(const State& state);
std::vector<std::string> pacMissing(const State& state);
std::string problems(const State& state);
// The health URL polled every 250 ms until `limit` has passed.
errors::Status waitHealthyAt(const std::string& url, std::chrono::nanoseconds limit);

// The default service: a system-mode ForwarderManager of Spec().
class forwarderDaemon : public daemonService {
 public:
  explicit forwarderDaemon(service::ForwarderManager m) : m_(std::move(m)) {}
  errors::Status Load() const override { return m_.Load(); }
  void RemoveUnits() const override { m_.RemoveUnits(); }
  errors::Status Restart() const override { return m_.Restart(); }
  service::Status Status() const override { return m_.Status(); }
  bool Supported() const override { return m_.Supported(); }
  Result<bool> UnitCurrent(const std::string& program, const std::string& settings) const override {
    return m_.UnitCurrent(program, settings);
  }
  errors::Status Unload() const override { return m_.Unload(); }
  std::string UnsupportedReason() const override { return m_.UnsupportedReason(); }
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& settings) const override {
    return m_.WriteUnit(program, settings);
  }

 private:
  service::ForwarderManager m_;
};

}  // namespace wispen::endpoint::netd::detail
