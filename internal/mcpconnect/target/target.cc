#include "internal/mcpconnect/target/target.h"

#include <filesystem>
#include <system_error>
#include <utility>

#ifndef WISPEN_MCP_WEB_HOST
#define WISPEN_MCP_WEB_HOST "app.wispen.dev"
#endif

namespace wispen::mcpconnect {

namespace fs = std::filesystem;

namespace {

// "Bearer <token>" for the user to fill in.
Fields placeholderHeaders() { return {authHeader("Bearer <token>")}; }

// The snippet's layout: two-space indent, one member per line, ": " after
// keys, strings quoted without escaping "<", ">" and "&".
void render(std::string& out, const jsonc::Value& v, int depth) {
  const std::string pad(2 * (depth + 1), ' ');
  switch (v.kind) {
    case jsonc::Value::Kind::kBool:
      out += v.flag ? "true" : "false";
      break;
    case jsonc::Value::Kind::kString:
      out += jsonc::Quote(v.text);
      break;
    case jsonc::Value::Kind::kNumber:
    case jsonc::Value::Kind::kRaw:
      out += v.text;
      break;
    case jsonc::Value::Kind::kOrdered:
      if (v.fields.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (size_t i = 0; i < v.fields.size(); ++i) {
        out += pad + jsonc::Quote(v.fields[i].Key) + ": ";
        render(out, v.fields[i].Val, depth + 1);
        out += i + 1 < v.fields.size() ? ",\n" : "\n";
      }
      out += std::string(2 * depth, ' ') + "}";
      break;
    default:
      out += "null";
      break;
  }
}

}  // namespace

jsonc::Field member(std::string key, jsonc::Value v) {
  return jsonc::Field{std::move(key), std::move(v)};
}

jsonc::Field authHeader(std::string value) {
  return member("headers",
                jsonc::Ordered({member("Authorization", jsonc::String(std::move(value)))}));
}

std::function<Result<std::string>(const std::string&)> homePath(std::vector<std::string> parts) {
  return [parts = std::move(parts)](const std::string& home) -> Result<std::string> {
    fs::path p(home);
    for (const auto& part : parts) p /= part;
    return p.string();
  };
}

// A regular file or anything else that is there and not a folder.
bool existsNotDir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string snippetOf(Fields fields, bool headers) {
  if (headers) {
    for (auto& h : placeholderHeaders()) fields.push_back(std::move(h));
  }
  return jsonSnippet("mcpServers", fields);
}

Target NewTarget(runtimes::catalog::Runtime r, std::string display) {
  Target t;
  t.runtime = r;
  t.Name = std::string(runtimes::catalog::Id(r));
  t.DisplayName = std::move(display);
  return t;
}

std::string Target::NextStep(std::string_view auth, std::string_view token_env) const {
  if (auth == "token-env") {
    std::string text = tokenNext;
    if (auto at = text.find("%s"); at != std::string::npos) {
      text.replace(at, 2, token_env);
    }
    return text;
  }
  return oauthNext;
}

std::string Target::ManualSteps(const std::string& url) const {
  if (!manual) return "";
  if (manualOwnsIntro) return manual(url);
  return "Create a token at " + AccessLocation() + ", then:\n" + manual(url);
}

std::string AccessLocation() {
  return std::string(WISPEN_MCP_WEB_HOST) + " → Dashboard → MCP Access";
}

std::string jsonSnippet(std::string_view container_key, const std::vector<jsonc::Field>& members) {
  std::string out;
  render(out,
         jsonc::Ordered({jsonc::Field{
             std::string(container_key),
             jsonc::Ordered({jsonc::Field{std::string(kServerName), jsonc::Ordered(members)}})}}),
         0);
  return out;
}

}  // namespace wispen::mcpconnect
