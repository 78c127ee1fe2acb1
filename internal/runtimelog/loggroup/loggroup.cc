#include "internal/runtimelog/loggroup/loggroup.h"

#include <grp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/sys/process.h"
#include "lib/sys/winsecurity/winsecurity.h"
#include "lib/textquote/textquote.h"

namespace wispen::runtimelog::loggroup {
namespace {

constexpr auto kToolDeadline = std::chrono::seconds(10);

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Decodes one UTF-8 sequence; returns the code point and its length, or -1
// for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {-1, 1};
  int32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool LetterDigitOrMark(int32_t cp) {
  int8_t t = u_charType(cp);
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(int32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || u_isUWhiteSpace(cp);
}

// True when the text starts or ends with white space.
bool SpaceAtEnds(std::string_view s) {
  if (s.empty()) return false;
  if (IsSpaceRune(DecodeRune(s, 0).first)) return true;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return IsSpaceRune(DecodeRune(s, i).first);
}

toolError MakeToolError(const std::string& program, const std::vector<std::string>& args, Error err,
                        std::string stderr_text) {
  std::string command = program;
  for (const auto& a : args) command += " " + a;
  return toolError{std::move(command), std::move(err), std::move(stderr_text)};
}

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(what, pos)) != std::string::npos; pos = hit + what.size()) {
    out.append(text, pos, hit - pos);
    out += ' ';
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

Error toolError::AsError() const {
  if (Stderr.empty()) return errors::Wrap(err, "{}", command);
  return errors::Errorf("{}: {}: {}", command, err.Message(), Stderr);
}

Status validName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32 && name.front() != '-';
  for (char c : name) {
    if (!ok) break;
    ok = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
    ok = ok || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return errors::Errorf("invalid group name {}", textquote::Quote(name));
  return {};
}

Status validAccount(std::string_view name) {
  auto bad = [&] { return errors::Errorf("invalid account name {}", textquote::Quote(name)); };
  if (name.empty() || name.size() > 256 || name.front() == '-' || SpaceAtEnds(name)) return bad();
  size_t backslashes = 0;
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = DecodeRune(name, i);
    if (cp < 0) return bad();
    bool ok;
    if (cp < 0x80) {
      ok = std::isalnum(cp) || std::strchr("._-$@ '\\", static_cast<char>(cp)) != nullptr;
      if (cp == 0) ok = false;
    } else {
      ok = LetterDigitOrMark(cp);
    }
    if (!ok) return bad();
    if (cp == '\\') ++backslashes;
    i += len;
  }
  if (backslashes > 1 || name.front() == '\\' || name.back() == '\\') return bad();
  if (backslashes == 1) {
    size_t slash = name.find('\\');
    if (SpaceAtEnds(name.substr(0, slash)) || SpaceAtEnds(name.substr(slash + 1))) return bad();
  }
  return {};
}

int netSystemError(const toolError* failure, std::string_view account) {
  if (!failure || failure->Stderr.empty()) return 0;
  std::string text = failure->Stderr;
  ReplaceAll(text, account);
  if (size_t slash = account.find('\\'); slash != std::string_view::npos) {
    ReplaceAll(text, account.substr(slash + 1));
  }
  // The first run of 1 to 5 digits with no digit on either side.
  for (size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j - i <= 5) return std::stoi(text.substr(i, j - i));
    i = j;
  }
  return 0;
}

ToolRun DefaultRunTool(const std::string& program, const std::vector<std::string>& args) {
  ToolRun run;
  sys::RunOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stderr_to = sys::RunOptions::Stderr::kCapture;
  options.deadline = kToolDeadline;
  sys::RunResult result = sys::RunProgram(options);
  run.output = std::move(result.output);
  if (!result.started()) {
    run.failure =
        MakeToolError(program, args, errors::Errorf("{}", std::strerror(result.start_error)), "");
  } else if (result.timed_out) {
    run.failure = MakeToolError(program, args, errors::Errorf("timed out after 10 seconds"), "");
  } else if (result.ExitCode() > 0) {
    run.failure = MakeToolError(program, args, errors::Errorf("exit status {}", result.ExitCode()),
                                TrimSpace(result.error_output));
  } else if (int sig = result.TermSignal(); sig != 0) {
    run.failure = MakeToolError(program, args, errors::Errorf("signal: {}", strsignal(sig)), "");
  }
  return run;
}

Result<GroupInfo> DefaultLookupGroup(std::string_view name) {
  std::string n(name);
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    return errors::Errorf("look up {}: {}", name, std::strerror(rc));
  }
  if (!found) return GroupInfo{};
  return GroupInfo{static_cast<int64_t>(found->gr_gid), "", true};
}

Result<std::string> DefaultFindTool(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = fmt::format("{}/{}", dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return path;
  }
  return errors::Errorf("{} is not in /usr/sbin, /sbin, /usr/bin or /bin", name);
}

Result<std::pair<int64_t, bool>> Lookup(std::string_view name) {
  if (auto s = validName(name); !s) return s.error();
  auto info = lookupGroup(name);
  if (!info) return info.error();
  return std::pair<int64_t, bool>{info->gid, info->exists};
}

Result<std::pair<std::string, bool>> SID(std::string_view name) {
  if (auto s = validName(name); !s) return s.error();
  auto info = lookupGroup(name);
  if (!info) return info.error();
  return std::pair<std::string, bool>{info->sid, info->exists};
}

Result<Ensured> DefaultEnsure(std::string_view name) {
  auto found = Lookup(name);
  if (!found) return found.error();
  if (found->second) return Ensured{found->first, false};
  auto tool = findTool("groupadd");
  if (!tool) return errors::Wrap(tool.error(), "create group {}: find the system directory", name);
  // A system group: a low id, and no user of the same name is created.
  auto run = runTool(*tool, {"--system", std::string(name)});
  if (run.failure) return errors::Wrap(run.failure->AsError(), "create group {}", name);
  found = Lookup(name);
  if (!found) return found.error();
  if (found->second) return Ensured{found->first, true};
  return errors::Errorf("group {} was created but cannot be found", name);
}

Status DefaultAddMember(std::string_view group, std::string_view account) {
  if (auto s = validName(group); !s) return s;
  if (auto s = validAccount(account); !s) return s;
  auto tool = findTool("gpasswd");
  if (!tool) return errors::Wrap(tool.error(), "find the system directory");
  // gpasswd treats an account that is already a member as success itself.
  auto run = runTool(*tool, {"-a", std::string(account), std::string(group)});
  if (run.failure) return run.failure->AsError();
  return {};
}

namespace windows {

namespace winsec = sys::winsecurity;

Result<GroupInfo> lookupGroup(std::string_view name) {
  auto& m = winsec::Current();
  std::string computer = m.ComputerName();
  if (computer.empty()) {
    return errors::Wrap(winsec::WinError(winsec::kErrorInvalidFunction, "GetComputerName"),
                        "read the computer name");
  }
  auto found = m.LookupAccountName(fmt::format("{}\\{}", computer, name));
  if (!found) {
    if (winsec::CodeOf(found.error()) == winsec::kErrorNoneMapped) return GroupInfo{};
    return errors::Wrap(found.error(), "look up {}", name);
  }
  constexpr int kSidTypeAlias = 4;
  if (found->second != kSidTypeAlias) {
    return errors::Errorf("{} exists on this computer but is not a local group", name);
  }
  return GroupInfo{0, found->first, true};
}

Result<std::pair<std::string, bool>> SID(std::string_view name) {
  if (auto s = validName(name); !s) return s.error();
  auto info = lookupGroup(name);
  if (!info) return info.error();
  return std::pair<std::string, bool>{info->sid, info->exists};
}

Result<Ensured> Ensure(std::string_view name) {
  auto found = SID(name);
  if (!found) return found.error();
  if (found->second) return Ensured{0, false};
  std::string net = winsec::Current().SystemDirectory() + "\\net.exe";
  auto run = runTool(
      net, {"localgroup", std::string(name), "/add", fmt::format("/comment:{}", kGroupComment)});
  if (run.failure) return errors::Wrap(run.failure->AsError(), "create group {}", name);
  found = SID(name);
  if (!found) return found.error();
  if (found->second) return Ensured{0, true};
  return errors::Errorf("group {} was created but cannot be found", name);
}

Status AddMember(std::string_view group, std::string_view account) {
  if (auto s = validName(group); !s) return s;
  if (auto s = validAccount(account); !s) return s;
  std::string net = winsec::Current().SystemDirectory() + "\\net.exe";
  auto run = runTool(net, {"localgroup", std::string(group), std::string(account), "/add"});
  if (!run.failure) return {};
  constexpr int kErrorMemberInAlias = 1378;
  if (netSystemError(&*run.failure, account) == kErrorMemberInAlias) return {};
  return run.failure->AsError();
}

}  // namespace windows

// The replaceable entry points declared in loggroup.h, defined once here
// rather than in every file that includes it.
std::function<ToolRun(const std::string&, const std::vector<std::string>&)> runTool =
    DefaultRunTool;
std::function<Result<GroupInfo>(std::string_view)> lookupGroup = DefaultLookupGroup;
std::function<Result<std::string>(std::string_view)> findTool = DefaultFindTool;
std::function<Result<Ensured>(std::string_view)> Ensure = DefaultEnsure;
std::function<Status(std::string_view, std::string_view)> AddMember = DefaultAddMember;

}  // namespace wispen::runtimelog::loggroup
