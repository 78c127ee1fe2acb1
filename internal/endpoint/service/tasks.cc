// Scheduled jobs on the Windows Task Scheduler: the task definition XML in
// UTF-16LE, the job environment file, and the schtasks calls.
#include <expat.h>

#include <ctime>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::endpoint::service {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace detail {

bool schtasksAvailable() { return onWindows(); }

std::string schtasksPath() {
  std::string root = sys::GetenvOr("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\schtasks.exe";
}

std::string taskNameSafe(std::string_view name) {
  std::string out(sys::TrimSpace(name));
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::string taskEnvPath(const std::string& definition_path) {
  std::string base = definition_path;
  if (base.ends_with(".xml")) base.resize(base.size() - 4);
  return base + ".env.json";
}

seconds taskInterval(std::chrono::nanoseconds d) {
  seconds s = duration_cast<seconds>(d);
  return s < std::chrono::minutes(1) ? seconds(60) : s;
}

std::string taskDuration(std::chrono::nanoseconds d) {
  int64_t s = taskInterval(d).count();
  std::string out = "P";
  int64_t days = s / 86400;
  s %= 86400;
  if (days) out += fmt::format("{}D", days);
  if (s) {
    out += "T";
    if (s / 3600) out += fmt::format("{}H", s / 3600);
    if ((s % 3600) / 60) out += fmt::format("{}M", (s % 3600) / 60);
    if (s % 60) out += fmt::format("{}S", s % 60);
  }
  return out;
}

std::string windowsQuoteArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  size_t n = 0;
  for (char c : s) {
    if (c == '\\') {
      ++n;
    } else if (c == '"') {
      out.append(n + 1, '\\');
      n = 0;
    } else {
      n = 0;
    }
    out.push_back(c);
  }
  out.append(n, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += windowsQuoteArg(args[i]);
  }
  return out;
}

std::string encodeUTF16LE(std::string_view s) {
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < s.size();) {
    auto d = unicode::DecodeRune(s, i);
    i += static_cast<size_t>(d.width);
    uint32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      unit(0xD800 + (r >> 10));
      unit(0xDC00 + (r & 0x3FF));
    } else {
      unit(r);
    }
  }
  return out;
}

namespace {

// Reads Settings/Enabled below the root element, namespaces ignored.
struct EnabledParse {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool in_settings = false;
  bool in_enabled = false;
  bool found = false;
  std::string text;
};

std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.rfind('\x01');
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* p = static_cast<EnabledParse*>(data);
  ++p->depth;
  std::string_view local = LocalName(name);
  if (p->depth == 2 && local == "Settings") p->in_settings = true;
  if (p->depth == 3 && p->in_settings && local == "Enabled" && !p->found) {
    p->in_enabled = true;
    p->found = true;
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* p = static_cast<EnabledParse*>(data);
  if (p->depth == 3) p->in_enabled = false;
  if (p->depth == 2) p->in_settings = false;
  --p->depth;
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<EnabledParse*>(data);
  if (p->in_enabled) p->text.append(s, static_cast<size_t>(len));
}

// Refuses entity declarations, so nothing expands.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  XML_StopParser(static_cast<EnabledParse*>(data)->parser, XML_FALSE);
}

}  // namespace

bool taskEnabled(std::string_view xml) {
  std::string_view body = sys::TrimSpace(xml);
  if (body.starts_with("<?xml")) {
    size_t end = body.find("?>");
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 2);
  }
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (!parser) return true;
  EnabledParse state;
  state.parser = parser;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetEntityDeclHandler(parser, OnEntityDecl);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) ==
            XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || !state.found) return true;
  return sys::TrimSpace(state.text) != "false";
}

Error schtasksError(std::string_view output, const Error& err, std::string_view action) {
  return toolError(action, output, err);
}

}  // namespace detail

Result<std::string> scheduledJob::taskName() const {
  if (!UserMode) return TaskName;
  auto account = sys::standin::CurrentAccount();
  if (!account) return errors::Wrap(account.error(), "read the current account for the {}", Noun);
  return TaskName + "." + detail::taskNameSafe(account->name);
}

Result<std::string> scheduledJob::taskDefinitionPath() const {
  auto name = taskName();
  if (!name) return name.error();
  return (runtimelog::config::BaseDir(UserMode) / "scheduled-tasks" / (*name + ".xml")).string();
}

std::string scheduledJob::taskDefinition(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds interval, bool user_mode,
                                         const std::string& principal,
                                         std::chrono::system_clock::time_point t) const {
  using detail::xmlEscape;
  std::string o;
  auto line = [&](int depth, const std::string& text) {
    o.append(static_cast<size_t>(depth) * 2, ' ');
    o += text;
    o += '\n';
  };
  auto elem = [&](int depth, const std::string& name, const std::string& value) {
    line(depth, "<" + name + ">" + xmlEscape(value) + "</" + name + ">");
  };
  std::time_t start =
      std::chrono::system_clock::to_time_t(t + detail::taskInterval(interval));
  std::tm tm{};
  ::localtime_r(&start, &tm);
  char boundary[32];
  std::strftime(boundary, sizeof boundary, "%Y-%m-%dT%H:%M:%S", &tm);

  line(0, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
  line(0, "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">");
  line(1, "<RegistrationInfo>");
  elem(2, "Description", fmt::format("Wispen endpoint {}. {}", Description, Documentation));
  elem(2, "Author", "Wispen");
  line(1, "</RegistrationInfo>");
  line(1, "<Triggers>");
  line(2, "<TimeTrigger>");
  line(3, "<Repetition>");
  elem(4, "Interval", detail::taskDuration(interval));
  elem(4, "StopAtDurationEnd", "false");
  line(3, "</Repetition>");
  elem(3, "StartBoundary", boundary);
  elem(3, "Enabled", "true");
  line(2, "</TimeTrigger>");
  if (RunAtLoad && user_mode) {
    line(2, "<LogonTrigger>");
    elem(3, "Enabled", "true");
    elem(3, "UserId", principal);
    elem(3, "Delay", "PT2M");
    line(2, "</LogonTrigger>");
  } else if (RunAtLoad) {
    line(2, "<BootTrigger>");
    elem(3, "Enabled", "true");
    elem(3, "Delay", "PT2M");
    line(2, "</BootTrigger>");
  }
  line(1, "</Triggers>");
  line(1, "<Principals>");
  line(2, "<Principal id=\"Author\">");
  elem(3, "UserId", principal);
  if (user_mode) {
    elem(3, "LogonType", "InteractiveToken");
    elem(3, "RunLevel", "LeastPrivilege");
  } else {
    elem(3, "RunLevel", "HighestAvailable");
  }
  line(2, "</Principal>");
  line(1, "</Principals>");
  line(1, "<Settings>");
  elem(2, "MultipleInstancesPolicy", "IgnoreNew");
  elem(2, "DisallowStartIfOnBatteries", "false");
  elem(2, "StopIfGoingOnBatteries", "false");
  elem(2, "AllowHardTerminate", "true");
  elem(2, "StartWhenAvailable", "true");
  elem(2, "RunOnlyIfNetworkAvailable", "false");
  line(2, "<IdleSettings>");
  elem(3, "StopOnIdleEnd", "false");
  elem(3, "RestartOnIdle", "false");
  line(2, "</IdleSettings>");
  elem(2, "AllowStartOnDemand", "true");
  elem(2, "Enabled", "true");
  elem(2, "Hidden", "false");
  elem(2, "RunOnlyIfIdle", "false");
  elem(2, "WakeToRun", "false");
  elem(2, "ExecutionTimeLimit", "PT2H");
  elem(2, "Priority", "7");
  line(1, "</Settings>");
  line(1, "<Actions Context=\"Author\">");
  line(2, "<Exec>");
  std::string command, arguments;
  if (user_mode) {
    command = "%SystemRoot%\\System32\\conhost.exe";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    arguments = std::string(sys::TrimSpace("--headless " + detail::windowsCommandLine(all)));
  } else {
    command = program;
    arguments = detail::windowsCommandLine(args);
  }
  elem(3, "Command", command);
  if (!arguments.empty()) elem(3, "Arguments", arguments);
  line(2, "</Exec>");
  line(1, "</Actions>");
  line(0, "</Task>");
  return o;
}

errors::Status scheduledJob::registerTask(const std::string& name, const std::string& path) const {
  auto run = runSchtasks({"/Create", "/TN", name, "/XML", path, "/F"});
  if (run.error) {
    return detail::schtasksError(run.output, *run.error,
                                 "register the " + Noun + " task " + name);
  }
  return {};
}

Result<std::string> scheduledJob::writeTaskUnit(const std::string& program,
                                                std::vector<std::string> args) const {
  auto name = taskName();
  if (!name) return name.error();
  auto path = taskDefinitionPath();
  if (!path) return path.error();
  if (auto ok = ensureDir(*path); !ok) return ok.error();
  std::string env_path = detail::taskEnvPath(*path);
  if (Env.empty()) {
    std::error_code ec;
    fs::remove(env_path, ec);
    if (ec) return sys::ErrnoError(ec.value(), "remove", env_path);
  } else {
    if (auto ok = detail::writeFileMode(env_path, detail::encodeJobEnvFile(Env), 0600); !ok) {
      return ok.error();
    }
    args.push_back("--job-env");
    args.push_back(env_path);
  }
  std::string principal = "S-1-5-18";
  if (UserMode) {
    auto account = sys::standin::CurrentAccount();
    if (!account) return errors::Wrap(account.error(), "read the current account for the {}", Noun);
    principal = account->id;
  }
  std::string xml = taskDefinition(program, args, Interval(), UserMode, principal, sys::Now());
  if (auto ok = detail::writeFileMode(*path, detail::encodeUTF16LE(xml), 0644); !ok) {
    return ok.error();
  }
  if (auto ok = registerTask(*name, *path); !ok) return ok.error();
  return *path;
}

errors::Status scheduledJob::loadTask() const {
  auto name = taskName();
  if (!name) return name.error();
  auto path = taskDefinitionPath();
  if (!path) return path.error();
  if (auto ok = registerTask(*name, *path); !ok) return ok;
  if (RunAtLoad) {
    auto run = runSchtasks({"/Run", "/TN", *name});
    if (run.error) {
      return detail::schtasksError(run.output, *run.error, "run the " + Noun + " task " + *name);
    }
  }
  return {};
}

errors::Status scheduledJob::unloadTask() const {
  auto name = taskName();
  if (!name) return {};
  if (runSchtasks({"/Query", "/TN", *name}).error) return {};
  auto run = runSchtasks({"/Delete", "/TN", *name, "/F"});
  if (run.error) {
    return detail::schtasksError(run.output, *run.error, "delete the " + Noun + " task " + *name);
  }
  return {};
}

Status scheduledJob::taskStatus() const {
  service::Status st;
  st.Kind = std::string(kKindWindows);
  auto name = taskName();
  if (!name) {
    st.Label = TaskName;
    st.Message = name.error().Message();
    return st;
  }
  st.Label = *name;
  auto run = runSchtasks({"/Query", "/TN", *name, "/XML"});
  if (run.error) {
    std::string out(sys::TrimSpace(run.output));
    std::string lower = out;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("access is denied") != std::string::npos) {
      st.Unknown = true;
      st.Message = "reading the " + Noun + " task needs an elevated shell: " + out;
    } else {
      st.Message = Noun + " not installed";
      if (!out.empty()) st.Message += " (" + out + ")";
    }
    return st;
  }
  st.Loaded = true;
  st.Running = detail::taskEnabled(run.output);
  if (!st.Running) st.Message = "the " + Noun + " task " + *name + " is disabled";
  return st;
}

}  // namespace wispen::endpoint::service
