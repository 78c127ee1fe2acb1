// JSON forms of the session file, the status record and the cloud's sign-in
// and MCP-token messages; included only by the files that encode or decode
// them. Times travel as RFC 3339 texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/account/account.h"
#include "lib/json/mapping.h"

namespace wispen::account {

namespace detail {

struct UserWire {
  std::string id;
  std::string email;
  std::string name;
};
constexpr auto JsonFields(json::Tag<UserWire>) {
  return json::List{json::Field{"id", &UserWire::id}, json::Field{"email", &UserWire::email},
                    json::Field{"name", &UserWire::name, json::kOmitEmpty}};
}

struct OrganizationWire {
  std::string id;
  std::string slug;
  std::string name;
};
constexpr auto JsonFields(json::Tag<OrganizationWire>) {
  return json::List{json::Field{"id", &OrganizationWire::id},
                    json::Field{"slug", &OrganizationWire::slug, json::kOmitEmpty},
                    json::Field{"name", &OrganizationWire::name}};
}

struct SessionWire {
  int64_t schema_version = 0;
  std::string base_url;
  std::string access_token;
  std::string token_type;
  std::string expires_at;
  std::string created_at;
  UserWire user;
  std::vector<OrganizationWire> organizations;
  std::optional<OrganizationWire> active_organization;
  std::vector<std::string> scopes;
};
constexpr auto JsonFields(json::Tag<SessionWire>) {
  return json::List{
      json::Field{"schema_version", &SessionWire::schema_version},
      json::Field{"base_url", &SessionWire::base_url},
      json::Field{"access_token", &SessionWire::access_token},
      json::Field{"token_type", &SessionWire::token_type},
      json::Field{"expires_at", &SessionWire::expires_at},
      json::Field{"created_at", &SessionWire::created_at},
      json::Field{"user", &SessionWire::user},
      json::Field{"organizations", &SessionWire::organizations, json::kOmitEmpty},
      json::Field{"active_organization", &SessionWire::active_organization, json::kOmitEmpty},
      json::Field{"scopes", &SessionWire::scopes, json::kOmitEmpty}};
}

struct StatusWire {
  bool signed_in = false;
  bool expired = false;
  std::string base_url;
  std::string expires_at;
  UserWire user;
  std::vector<OrganizationWire> organizations;
  std::optional<OrganizationWire> active_organization;
  std::vector<std::string> scopes;
  std::string session_path;
};
constexpr auto JsonFields(json::Tag<StatusWire>) {
  return json::List{
      json::Field{"signed_in", &StatusWire::signed_in},
      json::Field{"expired", &StatusWire::expired, json::kOmitEmpty},
      json::Field{"base_url", &StatusWire::base_url, json::kOmitEmpty},
      json::Field{"expires_at", &StatusWire::expires_at},
      json::Field{"user", &StatusWire::user},
      json::Field{"organizations", &StatusWire::organizations, json::kOmitEmpty},
      json::Field{"active_organization", &StatusWire::active_organization, json::kOmitEmpty},
      json::Field{"scopes", &StatusWire::scopes, json::kOmitEmpty},
      json::Field{"session_path", &StatusWire::session_path}};
}

struct ClientInfo {
  std::string name;
  std::string version;
  std::string os;
  std::string arch;
  std::string grant_version;
};
constexpr auto JsonFields(json::Tag<ClientInfo>) {
  return json::List{json::Field{"name", &ClientInfo::name},
                    json::Field{"version", &ClientInfo::version, json::kOmitEmpty},
                    json::Field{"os", &ClientInfo::os}, json::Field{"arch", &ClientInfo::arch},
                    json::Field{"grant_version", &ClientInfo::grant_version}};
}

struct LoginInitRequest {
  std::string code_challenge;
  std::string code_challenge_method;
  std::string state;
  int64_t redirect_port = 0;
  ClientInfo client;
  std::vector<std::string> scopes;
};
constexpr auto JsonFields(json::Tag<LoginInitRequest>) {
  return json::List{json::Field{"code_challenge", &LoginInitRequest::code_challenge},
                    json::Field{"code_challenge_method", &LoginInitRequest::code_challenge_method},
                    json::Field{"state", &LoginInitRequest::state},
                    json::Field{"redirect_port", &LoginInitRequest::redirect_port},
                    json::Field{"client", &LoginInitRequest::client},
                    json::Field{"scopes", &LoginInitRequest::scopes}};
}

struct ExchangeRequest {
  std::string exchange_code;
  std::string state;
  std::string code_verifier;
};
constexpr auto JsonFields(json::Tag<ExchangeRequest>) {
  return json::List{json::Field{"exchange_code", &ExchangeRequest::exchange_code},
                    json::Field{"state", &ExchangeRequest::state},
                    json::Field{"code_verifier", &ExchangeRequest::code_verifier}};
}

struct ExchangeResult {
  std::string access_token;
  std::string token_type;
  std::string expires_at;
  UserWire user;
  std::vector<OrganizationWire> organizations;
  std::optional<OrganizationWire> active_organization;
  std::vector<std::string> scopes;
};
constexpr auto JsonFields(json::Tag<ExchangeResult>) {
  return json::List{json::Field{"access_token", &ExchangeResult::access_token},
                    json::Field{"token_type", &ExchangeResult::token_type},
                    json::Field{"expires_at", &ExchangeResult::expires_at},
                    json::Field{"user", &ExchangeResult::user},
                    json::Field{"organizations", &ExchangeResult::organizations},
                    json::Field{"active_organization", &ExchangeResult::active_organization},
                    json::Field{"scopes", &ExchangeResult::scopes}};
}

struct RevokeRequest {
  std::string grant_version;
};
constexpr auto JsonFields(json::Tag<RevokeRequest>) {
  return json::List{json::Field{"grant_version", &RevokeRequest::grant_version}};
}

Result<Time> DecodeTime(const std::string& text, std::string_view key);
Organization FromWire(const OrganizationWire& o);

}  // namespace detail

constexpr auto JsonFields(json::Tag<MCPTokenRequest>) {
  return json::List{json::Field{"name", &MCPTokenRequest::name},
                    json::Field{"expires_in_days", &MCPTokenRequest::expires_in_days}};
}
constexpr auto JsonFields(json::Tag<MCPTokenInfo>) {
  return json::List{json::Field{"id", &MCPTokenInfo::id}, json::Field{"name", &MCPTokenInfo::name},
                    json::Field{"prefix", &MCPTokenInfo::prefix},
                    json::Field{"scopes", &MCPTokenInfo::scopes},
                    json::Field{"created_at", &MCPTokenInfo::created_at},
                    json::Field{"expires_at", &MCPTokenInfo::expires_at}};
}
constexpr auto JsonFields(json::Tag<MCPToken>) {
  return json::List{json::Field{"token", &MCPToken::token},
                    json::Field{"access_token", &MCPToken::access_token},
                    json::Field{"mcp_url", &MCPToken::mcp_url}};
}

}  // namespace wispen::account
