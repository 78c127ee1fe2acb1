// JSON field lists of the supply-chain records, for the callers that print
// them.
#pragma once

#include <concepts>
#include <tuple>

#include "internal/intel/intel_json.h"
#include "internal/supplychain/supplychain.h"
#include "lib/json/mapping.h"

namespace wispen::supplychain::socketapi {

template <std::same_as<Alert> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"type", &T::Type},
                    json::Field{"severity", &T::Severity, json::kOmitEmpty},
                    json::Field{"category", &T::Category, json::kOmitEmpty},
                    json::Field{"action", &T::Action, json::kOmitEmpty}};
}

template <std::same_as<Vulnerability> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"cve", &T::CVE, json::kOmitEmpty},
                    json::Field{"ghsa", &T::GHSA, json::kOmitEmpty},
                    json::Field{"severity", &T::Severity, json::kOmitEmpty}};
}

}  // namespace wispen::supplychain::socketapi

namespace wispen::supplychain {

template <std::same_as<Package> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"command", &T::Command},
                    json::Field{"ecosystem", &T::Ecosystem},
                    json::Field{"spec", &T::Spec},
                    json::Field{"name", &T::Name, json::kOmitEmpty},
                    json::Field{"version", &T::Version, json::kOmitEmpty},
                    json::Field{"source", &T::Source},
                    json::Field{"registry", &T::Registry, json::kOmitEmpty},
                    json::Field{"purl", &T::PURL, json::kOmitEmpty},
                    json::Field{"exact", &T::Exact},
                    json::Field{"skipped", &T::Skipped, json::kOmitEmpty}};
}

template <std::same_as<Sighting> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"time", &T::When},
                    json::Field{"harness", &T::Harness, json::kOmitEmpty},
                    json::Field{"session", &T::Session, json::kOmitEmpty}};
}

// A Result's JSON object: the package's members at the top level, then the
// check's own. Written by hand because the mapping has no embedding.
std::string MarshalResult(const Result& r);
void EncodeResult(json::Writer& w, const Result& r);
// A ServerPackage: the package's members, then "found_in".
void EncodeServerPackage(json::Writer& w, const ServerPackage& p);

}  // namespace wispen::supplychain
