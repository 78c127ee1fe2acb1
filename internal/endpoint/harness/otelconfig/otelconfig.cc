#include "internal/endpoint/harness/otelconfig/otelconfig.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace fs = std::filesystem;

namespace {

std::string BackupStamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys::Now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

Result<std::string> ConfigHome() {
  std::string home = homeDir();
  if (sys::TrimSpace(home).empty()) return errors::New("could not find the home directory");
  return home;
}

Status WriteSettings(const std::string& path, std::string_view bytes) {
  if (auto st = sys::MkdirAll(fs::path(path).parent_path(), 0755); !st) return st;
  return foreignfile::Write(path, bytes, 0600);
}

std::string EncodeSettings(const json::Value& v) {
  json::WriteOptions o;
  o.indent = true;
  return json::Encode(v, o);
}

Status backup(const std::string& path, std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string name = path + ".wispen." + BackupStamp() + ".bak";
  return atomicfile::Write(name, bytes, 0600);
}

Result<json::Value> readSettingsForUpdate(std::string_view label, const std::string& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return json::Value::Object();
    return bytes.error();
  }
  auto settings = decodeSettings(label, path, *bytes);
  if (!settings) return settings.error();
  if (auto st = backup(path, *bytes); !st) return st.error();
  return std::move(*settings);
}

Result<bool> UnconfigureJSONMembers(const std::string& file, std::optional<std::string_view> before,
                                    const std::vector<std::string>& path,
                                    const std::vector<std::string_view>& keys,
                                    std::string_view marker) {
  auto bytes = foreignfile::Read(file);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    return bytes.error();
  }
  if (auto decoded = jsonc::Decode(*bytes); !decoded) return decoded.error();
  std::optional<std::string> address = jsonc::RawMember(*bytes, path, marker);
  if (!address || (address->find("127.0.0.1") == std::string::npos &&
                   address->find("localhost") == std::string::npos)) {
    return false;
  }
  std::string text = *bytes;
  for (std::string_view key : keys) {
    std::optional<std::string> was =
        before ? jsonc::RawMember(*before, path, key) : std::optional<std::string>();
    std::optional<std::string> now = jsonc::RawMember(text, path, key);
    if (was == now) continue;
    auto next = was ? jsonc::SetMember(text, path, key, jsonc::Raw(*was))
                    : jsonc::RemoveMember(text, path, key, static_cast<int>(path.size()));
    if (!next) return next.error();
    text = std::move(*next);
  }
  if (text == *bytes) return false;
  if (auto st = WriteSettings(file, text); !st) return st.error();
  return true;
}

}  // namespace wispen::endpoint::harness
