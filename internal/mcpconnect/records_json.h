// JSON field lists of the connections manifest; only records.cc encodes and
// decodes it.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/mcpconnect/records.h"
#include "lib/json/mapping.h"

namespace wispen::mcpconnect {

template <std::same_as<Record> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"harness", &T::Harness},
                    json::Field{"path", &T::Path},
                    json::Field{"server_name", &T::ServerName},
                    json::Field{"url", &T::URL},
                    json::Field{"auth", &T::Auth},
                    json::Field{"token_env", &T::TokenEnv, json::kOmitEmpty},
                    json::Field{"method", &T::Method},
                    json::Field{"created_file", &T::CreatedFile, json::kOmitEmpty},
                    json::Field{"created_parents", &T::CreatedParents, json::kOmitEmpty},
                    json::Field{"created_inputs", &T::CreatedInputs, json::kOmitEmpty},
                    json::Field{"backup", &T::Backup, json::kOmitEmpty},
                    json::Field{"before_sha256", &T::BeforeSHA256, json::kOmitEmpty},
                    json::Field{"after_sha256", &T::AfterSHA256, json::kOmitEmpty},
                    json::Field{"written_at", &T::WrittenAt}};
}

template <std::same_as<Manifest> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"schema_version", &T::SchemaVersion},
                    json::Field{"records", &T::Records}};
}

}  // namespace wispen::mcpconnect
