// The JSON field list of the forwarder's settings file, for the files that
// encode or decode it.
#pragma once

#include "internal/endpoint/sentinel/sentinel.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::sentinel {

constexpr auto JsonFields(json::Tag<Settings>) {
  return json::List{
      json::Field{"version", &Settings::Version},
      json::Field{"endpoint", &Settings::Endpoint},
      json::Field{"dcr_immutable_id", &Settings::DCRImmutableID},
      json::Field{"tenant_id", &Settings::TenantID},
      json::Field{"client_id", &Settings::ClientID},
      json::Field{"credential", &Settings::Credential},
      json::Field{"authority_host", &Settings::AuthorityHost, json::kOmitEmpty},
      json::Field{"read_from", &Settings::ReadFrom},
      json::Field{"log_path", &Settings::LogPath},
      json::Field{"vector_bin", &Settings::VectorBin, json::kOmitEmpty},
      json::Field{"installed_at", &Settings::InstalledAt},
  };
}

}  // namespace wispen::endpoint::sentinel
