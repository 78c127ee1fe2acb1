#include "lib/sys/standin/schtasks.h"

#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::sys::standin {

namespace {

ToolOutput Fail(std::string output) { return {std::move(output), errors::New("exit status 1")}; }

std::string Arg(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

bool Has(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

constexpr std::string_view kMissing = "ERROR: The system cannot find the file specified.\r\n";

}  // namespace

std::string DecodeUTF16LE(std::string_view bytes) {
  size_t i = 0;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    i = 2;
  }
  std::string out;
  auto unit = [&](size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        unicode::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = unicode::kReplacement;
    unicode::AppendRune(out, u);
  }
  return out;
}

ToolOutput FakeTaskScheduler::Run(const std::vector<std::string>& args) {
  calls.push_back(args);
  if (args.empty()) return Fail("ERROR: Invalid syntax.\r\n");
  std::string name = Arg(args, "/TN");
  const std::string& verb = args[0];
  if (verb == "/Create") {
    if (!fail_create.empty()) return Fail(fail_create);
    auto bytes = sys::ReadFile(Arg(args, "/XML"));
    if (!bytes) return Fail("ERROR: The system cannot find the file specified.\r\n");
    tasks[name] = DecodeUTF16LE(*bytes);
    return {"SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n", {}};
  }
  if (verb == "/Query") {
    if (deny_query) return Fail("ERROR: Access is denied.\r\n");
    auto it = tasks.find(name);
    if (it == tasks.end()) return Fail(std::string(kMissing));
    if (Has(args, "/XML")) return {it->second, {}};
    return {"TaskName  Next Run Time  Status\r\n" + name + "  N/A  Ready\r\n", {}};
  }
  if (verb == "/Run") {
    if (!tasks.count(name)) return Fail(std::string(kMissing));
    return {"SUCCESS: Attempted to run the scheduled task \"" + name + "\".\r\n", {}};
  }
  if (verb == "/Delete") {
    if (!tasks.erase(name)) return Fail(std::string(kMissing));
    return {"SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n", {}};
  }
  return Fail("ERROR: Invalid argument/option - '" + verb + "'.\r\n");
}

}  // namespace wispen::sys::standin
