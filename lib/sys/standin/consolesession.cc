#include "lib/sys/standin/consolesession.h"

namespace wispen::sys::standin {

namespace {

Error WinError(int code, std::string_view call) {
  return errors::Errorf("{}: Windows error {}", call, code);
}

constexpr int kErrorNoToken = 1008;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNoneMapped = 1332;
constexpr int kErrorFileNotFound = 2;

}  // namespace

std::optional<Error> ConsoleSessions::Failure(const std::string& call) const {
  auto it = failures_.find(call);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<ConsoleSessions::Token> ConsoleSessions::Open(std::string sid) {
  Token t = next_++;
  open_[t] = std::move(sid);
  return t;
}

Result<ConsoleSessions::Token> ConsoleSessions::OpenProcessToken() {
  if (auto f = Failure("OpenProcessToken")) return *f;
  return Open(process_sid_);
}

Result<std::string> ConsoleSessions::GetTokenUser(Token token) {
  if (auto f = Failure("GetTokenInformation")) return *f;
  auto it = open_.find(token);
  if (it == open_.end()) return WinError(kErrorInvalidHandle, "GetTokenInformation");
  return it->second;
}

Result<std::string> ConsoleSessions::CreateWellKnownLocalSystemSid() {
  if (auto f = Failure("CreateWellKnownSid")) return *f;
  return std::string(kLocalSystemSid);
}

Result<ConsoleSessions::Token> ConsoleSessions::WTSQueryUserToken(uint32_t session) {
  if (auto f = Failure("WTSQueryUserToken")) return *f;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return WinError(kErrorNoToken, "WTSQueryUserToken");
  return Open(it->second);
}

Result<std::pair<std::string, std::string>> ConsoleSessions::LookupAccountSid(
    const std::string& sid) {
  if (auto f = Failure("LookupAccountSid")) return *f;
  auto it = accounts_.find(sid);
  if (it == accounts_.end()) return WinError(kErrorNoneMapped, "LookupAccountSid");
  return std::pair{it->second.domain, it->second.name};
}

Result<std::string> ConsoleSessions::GetUserProfileDirectory(Token token) {
  if (auto f = Failure("GetUserProfileDirectory")) return *f;
  auto user = GetTokenUser(token);
  if (!user) return user.error();
  auto it = accounts_.find(*user);
  if (it == accounts_.end()) return WinError(kErrorFileNotFound, "GetUserProfileDirectory");
  return it->second.profile;
}

void ConsoleSessions::SetConsoleSession(uint32_t session, std::string sid) {
  console_session_ = session;
  sessions_[session] = std::move(sid);
}

void ConsoleSessions::AddAccount(std::string sid, std::string domain, std::string name,
                                 std::string profile) {
  accounts_[std::move(sid)] = {std::move(domain), std::move(name), std::move(profile)};
}

ConsoleSessions& CurrentConsoleSessions() {
  static ConsoleSessions sessions;
  return sessions;
}

}  // namespace wispen::sys::standin
