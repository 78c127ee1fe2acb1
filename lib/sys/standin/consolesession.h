// An in-memory stand-in for the Windows calls that tell who is at the
// console: the process's access token and its user, the well-known
// LocalSystem identifier, the active console session and its user token,
// account names by security identifier and profile folders. It answers as
// the platform would, can be told to fail a call, and counts the token
// handles still open. Depends on lib/errors only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace wispen::sys::standin {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
// WTSGetActiveConsoleSessionId's answer when no session is attached.
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFFu;

class ConsoleSessions {
 public:
  using Token = uint64_t;

  // Platform calls. Each fails with the injected error when one is set for
  // its name ("OpenProcessToken", "GetTokenInformation", "CreateWellKnownSid",
  // "WTSQueryUserToken", "LookupAccountSid", "GetUserProfileDirectory").
  Result<Token> OpenProcessToken();
  // The security identifier of the token's user.
  Result<std::string> GetTokenUser(Token token);
  Result<std::string> CreateWellKnownLocalSystemSid();
  bool EqualSid(const std::string& a, const std::string& b) const { return a == b; }
  uint32_t WTSGetActiveConsoleSessionId() const { return console_session_; }
  Result<Token> WTSQueryUserToken(uint32_t session);
  // (domain, account name) of an identifier.
  Result<std::pair<std::string, std::string>> LookupAccountSid(const std::string& sid);
  Result<std::string> GetUserProfileDirectory(Token token);
  void CloseHandle(Token token) { open_.erase(token); }

  // Set-up.
  void SetProcessUser(std::string sid) { process_sid_ = std::move(sid); }
  // The active console session and the user whose token it gives.
  void SetConsoleSession(uint32_t session, std::string sid);
  void AddAccount(std::string sid, std::string domain, std::string name, std::string profile);
  void FailOn(std::string call, Error err) {
    failures_.insert_or_assign(std::move(call), std::move(err));
  }
  size_t OpenTokens() const { return open_.size(); }

 private:
  Result<Token> Open(std::string sid);
  std::optional<Error> Failure(const std::string& call) const;

  std::string process_sid_;
  uint32_t console_session_ = kNoConsoleSession;
  std::map<uint32_t, std::string> sessions_;
  struct account {
    std::string domain, name, profile;
  };
  std::map<std::string, account> accounts_;
  std::map<std::string, Error> failures_;
  std::map<Token, std::string> open_;
  Token next_ = 1;
};

// The stand-in the program sees; tests replace it whole.
ConsoleSessions& CurrentConsoleSessions();

}  // namespace wispen::sys::standin
