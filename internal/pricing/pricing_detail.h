// Private helpers of internal/pricing, shared by its files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pricing/pricing.h"

namespace wispen::pricing::detail {

// An exact sum of products of token counts and rates, in millionths of a
// microdollar. Each product of two non-negative 64-bit values is below 2^126,
// so a 128-bit sum plus a count of wrap-arounds holds any sum exactly.
class lineItem {
 public:
  // Adds tokens x rate; nothing when either is below 1.
  void add(int64_t tokens, int64_t rate);
  // The sum divided by 1000000, rounded half up; the largest 64-bit value
  // with `saturated` set when it does not fit.
  Microdollars total(bool* saturated) const;

 private:
  unsigned __int128 sum_ = 0;
  uint64_t wraps_ = 0;
};

// Rung names, by rung number 0 to 3.
inline constexpr std::array<std::string_view, 4> kRungNames = {"exact", "canonical",
                                                               "dotted_version", "provider_prefix"};

// The spelling of `name` at rung 0 to 3; empty when it has none.
std::string spell(int rung, std::string_view name);
std::string foldVersionDots(std::string_view name);
std::string stripRoutePrefix(std::string_view name);
// The model part: trimmed, lower-cased, after the last "/" when that is
// neither the first nor the last character.
std::string modelPart(std::string_view name);

// The spelling index over a name-to-rates map.
struct table {
  std::map<std::string, Rates, std::less<>> models;
  // Byte order.
  std::vector<std::string> keys;
  // Per rung: spelling to the keys with that spelling, in byte order.
  std::array<std::map<std::string, std::vector<std::string>, std::less<>>, 4> index;

  // Priced (true) or not; `out` gets the resolution without `source`.
  bool lookup(std::string_view name, Resolution* out) const;
};

table newTable(std::map<std::string, Rates, std::less<>> models);

// Checks of one entry, with the catalog's messages.
Status validateSet(const RateSet& set);
Status validateRates(const Rates& rates);

struct CatalogData {
  CatalogFile file;
  table index;
};

struct OverridesData {
  std::filesystem::path path;
  std::string digest;
  std::string comment;
  std::map<std::string, Rates, std::less<>> models;
  std::map<std::string, std::string, std::less<>> comments;
  std::map<std::string, std::string, std::less<>> aliases;
  std::map<std::string, std::string, std::less<>> alias_source;
  table index;
  std::vector<std::string> warnings;
};

struct OverridesAccess {
  static Overrides Make(std::shared_ptr<const OverridesData> data) {
    return Overrides(std::move(data));
  }
  static const OverridesData& Data(const Overrides& o) { return *o.data_; }
};

// The texts quoted and joined by ", ".
std::string quoteList(const std::vector<std::string>& names);

}  // namespace wispen::pricing::detail
