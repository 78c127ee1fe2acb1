// JSON field lists of the inventory records, for the files that encode or
// decode them.
#pragma once

#include <tuple>

#include "internal/endpoint/inventory/inventory.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::inventory {

constexpr auto JsonFields(json::Tag<UserScope>) {
  using U = UserScope;
  return json::List{json::Field{"mode", &U::Mode},
                    json::Field{"home_path", &U::HomePath, json::kOmitEmpty},
                    json::Field{"home_hash", &U::HomeHash, json::kOmitEmpty},
                    json::Field{"working_dir", &U::WorkingDir, json::kOmitEmpty},
                    json::Field{"working_dir_hash", &U::WorkDirHash, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<CapturedContent>) {
  using C = CapturedContent;
  return json::List{json::Field{"bytes", &C::Bytes},
                    json::Field{"truncated", &C::Truncated, json::kOmitEmpty},
                    json::Field{"redacted_count", &C::RedactedCount, json::kOmitEmpty},
                    json::Field{"text", &C::Text}};
}

constexpr auto JsonFields(json::Tag<Config>) {
  using C = Config;
  return json::List{json::Field{"runtime", &C::Runtime},
                    json::Field{"path", &C::Path, json::kOmitEmpty},
                    json::Field{"path_hash", &C::PathHash, json::kOmitEmpty},
                    json::Field{"scope", &C::Scope},
                    json::Field{"config_kind", &C::ConfigKind},
                    json::Field{"parser_mode", &C::ParserMode},
                    json::Field{"exists", &C::Exists},
                    json::Field{"readable", &C::Readable},
                    json::Field{"reason", &C::Reason, json::kOmitEmpty},
                    json::Field{"parser_status", &C::ParserStatus},
                    json::Field{"file_sha256", &C::FileSHA256, json::kOmitEmpty},
                    json::Field{"modified_at", &C::ModifiedAt, json::kOmitEmpty},
                    json::Field{"volatile", &C::Volatile, json::kOmitEmpty},
                    json::Field{"mcp_server_count", &C::MCPServerCount},
                    json::Field{"wispen_managed", &C::WispenManaged},
                    json::Field{"redaction", &C::Redaction},
                    json::Field{"content", &C::Content, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<MCPServer>) {
  using S = MCPServer;
  return json::List{json::Field{"runtime", &S::Runtime},
                    json::Field{"server_name", &S::ServerName, json::kOmitEmpty},
                    json::Field{"server_name_hash", &S::ServerNameHash, json::kOmitEmpty},
                    json::Field{"source_path", &S::SourcePath, json::kOmitEmpty},
                    json::Field{"source_path_hash", &S::SourcePathHash, json::kOmitEmpty},
                    json::Field{"source_scope", &S::SourceScope},
                    json::Field{"transport", &S::Transport},
                    json::Field{"command_present", &S::CommandPresent},
                    json::Field{"command_name", &S::CommandName, json::kOmitEmpty},
                    json::Field{"command_name_hash", &S::CommandNameHash, json::kOmitEmpty},
                    json::Field{"args_count", &S::ArgsCount, json::kOmitEmpty},
                    json::Field{"url_present", &S::URLPresent},
                    json::Field{"env_keys", &S::EnvKeys, json::kOmitEmpty},
                    json::Field{"env_key_count", &S::EnvKeyCount, json::kOmitEmpty},
                    json::Field{"definition_hash", &S::DefinitionHash},
                    json::Field{"parser_status", &S::ParserStatus},
                    json::Field{"redaction", &S::Redaction},
                    json::Field{"definition", &S::Definition, json::kOmitEmpty},
                    json::Field{"package", &S::Package, json::kOmitEmpty},
                    json::Field{"package_registry", &S::PackageRegistry, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Skill>) {
  using K = Skill;
  return json::List{json::Field{"runtime", &K::Runtime},
                    json::Field{"skill_name", &K::SkillName, json::kOmitEmpty},
                    json::Field{"skill_name_hash", &K::SkillNameHash, json::kOmitEmpty},
                    json::Field{"root_path", &K::RootPath, json::kOmitEmpty},
                    json::Field{"root_path_hash", &K::RootPathHash, json::kOmitEmpty},
                    json::Field{"source_scope", &K::SourceScope},
                    json::Field{"manifest_path", &K::ManifestPath, json::kOmitEmpty},
                    json::Field{"manifest_path_hash", &K::ManifestPathHash, json::kOmitEmpty},
                    json::Field{"exists", &K::Exists},
                    json::Field{"readable", &K::Readable},
                    json::Field{"reason", &K::Reason, json::kOmitEmpty},
                    json::Field{"parser_status", &K::ParserStatus},
                    json::Field{"file_sha256", &K::FileSHA256, json::kOmitEmpty},
                    json::Field{"modified_at", &K::ModifiedAt, json::kOmitEmpty},
                    json::Field{"redaction", &K::Redaction},
                    json::Field{"content", &K::Content, json::kOmitEmpty},
                    json::Field{"intel_key", &K::IntelKey, json::kOmitEmpty}};
}

}  // namespace wispen::endpoint::inventory
