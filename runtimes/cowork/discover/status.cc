#include "runtimes/cowork/discover/status.h"

#include <sys/stat.h>

#include "internal/endpoint/harness/detect/observed.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::runtimes::cowork::discover {

namespace {

std::string CoworkJoin(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

bool CoworkIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system these folders are looked up for: this build runs on Linux.
constexpr std::string_view kCoworkRunningOS = "linux";

}  // namespace

std::string EncodeStatus(const Status& s) {
  std::vector<json::Member> m;
  m.push_back({"name", json::Value::String(std::string(kHarnessName))});
  m.push_back({"display_name", json::Value::String("Claude Cowork")});
  m.push_back({"detected", json::Value::Bool(s.Detected)});
  if (!s.DesktopPath.empty()) m.push_back({"desktop_path", json::Value::String(s.DesktopPath)});
  m.push_back({"minimum_version", json::Value::String(std::string(kMinimumDesktopVersion))});
  m.push_back({"configuration", json::Value::String("admin_configured")});
  endpoint::harness::AppendObservedMembers(m, s);
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

std::vector<std::string> DesktopPathsForOS(std::string_view os) {
  if (os == "darwin") {
    std::vector<std::string> out{"/Applications/Claude.app"};
    out.push_back(CoworkJoin(CoworkJoin(sys::GetenvOr("HOME"), "Applications"), "Claude.app"));
    return out;
  }
  if (os == "windows") {
    std::string local = sys::GetenvOr("LOCALAPPDATA");
    if (local.empty()) {
      const std::string home = sys::AccountHome();
      if (home.empty()) return {};
      local = CoworkJoin(CoworkJoin(home, "AppData"), "Local");
    }
    return {CoworkJoin(local, "AnthropicClaude")};
  }
  return {};
}

runtimelog::logscan::LastEvent LastCoworkEvent(const std::string& log_path) {
  return runtimelog::logscan::lastHarnessEvent(log_path, kHarnessName, "");
}

Status GetStatus(const std::string& log_path) {
  Status s;
  for (const std::string& candidate : DesktopPathsForOS(kCoworkRunningOS)) {
    if (CoworkIsDir(candidate)) {
      s.Detected = true;
      s.DesktopPath = candidate;
      break;
    }
  }
  runtimelog::logscan::LastEvent last = LastCoworkEvent(log_path);
  endpoint::harness::NoteLastEvent(s, last, kObservedMessage);
  return s;
}

}  // namespace wispen::runtimes::cowork::discover
