// Prices for token usage: the list-price catalog carried inside the
// executable, the money type every estimate is kept in, the lookup that finds
// a catalog entry for a model name however an agent spells it, the cost of one
// request, the user's overrides file and the `Pricer` that combines them.
// Depends on the event library (model-name splitting) and lib/ only; never on
// the token report that uses it.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::pricing {

// A signed count of millionths of a US dollar: the type of every estimated
// cost (per request, per model, per report). Never binary floating point.
struct Microdollars {
  int64_t value = 0;

  // The amount in dollars, for JSON fields whose names end in _usd.
  double USD() const;
  // The amount in dollars with `decimals` decimals (clamped to 0..6), rounded
  // half up on the magnitude; "-" only when the rounded magnitude is not zero.
  // No thousands separators, no currency sign.
  std::string Format(int decimals) const;
  // Format with 6 decimals.
  std::string String() const;

  Microdollars& operator+=(Microdollars other) {
    value += other.value;
    return *this;
  }
  friend auto operator<=>(const Microdollars&, const Microdollars&) = default;
};

// Base rates of an entry, in microdollars per million tokens. Input and
// output are always above 0 in a checked entry; a cache rate of 0 is
// unpublished, never a price of zero.
struct RateSet {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t cache_write_1h = 0;
  friend bool operator==(const RateSet&, const RateSet&) = default;
};

// A long-context band: its full rate set applies to a single request whose
// prompt is larger than `above_tokens`.
struct Band {
  int64_t above_tokens = 0;
  RateSet rates;
  friend bool operator==(const Band&, const Band&) = default;
};

// One catalog entry, also the priced form of an override row.
struct Rates {
  std::string provider;
  RateSet base;
  // Rising thresholds.
  std::vector<Band> bands;
};

// Equal rates and bands (same thresholds, same rates, same order); provider
// labels are not compared.
bool SamePrice(const Rates& a, const Rates& b);

// Provenance of the catalog's data.
struct SourceInfo {
  std::string name;
  std::string license;
  std::string url;
  // 40 hex digits; empty when unknown.
  std::string commit;
  std::string fetched_at;
};

// The decoded catalog document.
struct CatalogFile {
  int64_t schema_version = 0;
  SourceInfo source;
  std::string generated_at;
  std::string unit;
  std::map<std::string, Rates> models;
};

// How a lookup decided.
struct Resolution {
  // The reported name exactly as given.
  std::string model;
  // The chosen key; for an alias of the overrides file, the alias target.
  std::string key;
  Rates rates;
  // "catalog" or "override"; empty when nothing matched.
  std::string source;
  // The alias name when an overrides alias decided.
  std::string alias;
  // The rung that decided ("exact", "canonical", "dotted_version",
  // "provider_prefix"), also when the decision was ambiguous.
  std::string match;
  // Suffix kinds removed before the decision, in removal order.
  std::vector<std::string> stripped;
  // All keys of the rung's list when the decision was ambiguous.
  std::vector<std::string> candidates;
};

namespace detail {
struct CatalogData;
struct OverridesData;
struct OverridesAccess;
}  // namespace detail

// A loaded catalog: the document plus its spelling index. Immutable and cheap
// to copy (the data is shared).
class Catalog {
 public:
  const SourceInfo& Source() const;
  const std::string& GeneratedAt() const;
  // Every key, in byte order (a fresh copy).
  std::vector<std::string> Keys() const;
  size_t Size() const;
  // The entry of exactly this key, or null.
  const Rates* Find(std::string_view key) const;
  // The name looked up along the spelling ladder; `source` is "catalog" when
  // the result is priced or ambiguous. Returns whether it is priced.
  bool Lookup(std::string_view name, Resolution* out) const;

 private:
  friend Result<Catalog> LoadCatalog(std::string_view bytes);
  explicit Catalog(std::shared_ptr<const detail::CatalogData> data) : data_(std::move(data)) {}
  std::shared_ptr<const detail::CatalogData> data_;
};

// Parses and checks a catalog document. The errors read "parse catalog: ...",
// "catalog schema_version N, want 1", "catalog unit "...", want "..."",
// "catalog has no models" or "model "key": ..." around the first bad entry.
Result<Catalog> LoadCatalog(std::string_view bytes);

// The catalog embedded in the executable, parsed on first use and shared for
// the life of the process. An invalid embedded document stops the process
// with "pricing: embedded catalog.json is invalid: " and the error.
Catalog BuiltinCatalog();
// The built-in price catalog; tests replace it.
extern std::function<Catalog()> Default;
// The raw bytes of the embedded catalog.json.
std::string_view EmbeddedCatalogBytes();

// The distinct non-empty spellings of `name` at the canonical, dotted-version
// and provider-prefix rungs, in that order, each once. The context-window
// lookup matches model names with these.
std::vector<std::string> Spellings(std::string_view name);

// The token counts of one usage record.
struct Tokens {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  // 5-minute and 1-hour writes together.
  int64_t cache_write_tokens = 0;
  // The part of cache_write_tokens written with a 1-hour lifetime.
  int64_t cache_write_1h_tokens = 0;
  // Reported apart from the output count.
  int64_t reasoning_tokens = 0;
  // The counts belong to one model request, so the prompt size is meaningful.
  bool request_scoped = false;

  // A copy with every negative count 0 and the 1-hour writes at most the writes.
  Tokens clamped() const;
};

struct CostResult {
  Microdollars amount;
  // above_tokens of the band whose rates were used; 0 for the base rates.
  int64_t band_above = 0;
  bool cache_read_at_input_rate = false;
  bool cache_write_at_input_rate = false;
  bool cache_write_1h_at_write_rate = false;
  bool reasoning_at_output_rate = false;
  // The exact total did not fit 64 bits; amount holds the largest value.
  bool saturated = false;

  // The names of the fallback flags that are set, in the order
  // "cache_read_at_input_rate", "cache_write_at_input_rate",
  // "cache_write_1h_at_write_rate", "reasoning_at_output_rate".
  std::vector<std::string> Fallbacks() const;
};

// The estimate of one usage record at the entry's rates: the band the prompt
// exceeds (request-scoped records only), fallback rates for unpublished ones,
// exact products rounded half up once. Never fails.
CostResult Cost(const Tokens& tokens, const Rates& rates);

// The fallback names of an entry's base rates (what an unpublished rate is
// priced at): "cache_read_at_input_rate", "cache_write_at_input_rate",
// "cache_write_1h_at_write_rate", in that order.
std::vector<std::string> RateFallbacks(const RateSet& rates);

// The pricing folder of the mode's base directory, and overrides.json in it.
std::filesystem::path OverridesDir(bool user_mode);
std::filesystem::path DefaultOverridesPath(bool user_mode);

// Largest overrides file read, in bytes.
inline constexpr int64_t kMaxOverridesBytes = 4194304;
inline constexpr std::string_view kOverridesSchema = "wispen.pricing.overrides/v1";

// The user's overrides file, parsed and checked. Immutable and cheap to copy.
class Overrides {
 public:
  // Model names, alias names, in byte order.
  std::vector<std::string> Models() const;
  std::vector<std::string> Aliases() const;
  const std::filesystem::path& Path() const;
  // SHA-256 of the file's bytes, 64 lower-case hex digits.
  const std::string& SHA256() const;
  const std::string& Comment() const;
  // The rates of one model name, or null.
  const Rates* Find(std::string_view model) const;
  // The comment of one model; empty when none.
  std::string ModelComment(std::string_view model) const;
  // The target and its source ("override" or "catalog") of one alias.
  std::optional<std::pair<std::string, std::string>> AliasTarget(std::string_view alias) const;
  // Names that spell alike at a rung with different prices, one text each.
  std::vector<std::string> Warnings() const;
  // The ladder over this file's models and aliases; does not set `source`.
  bool Lookup(std::string_view name, Resolution* out) const;

 private:
  friend struct detail::OverridesAccess;
  explicit Overrides(std::shared_ptr<const detail::OverridesData> data) : data_(std::move(data)) {}
  std::shared_ptr<const detail::OverridesData> data_;
};

// Checks and converts an overrides document. Errors name the place, as in
// `models["x"].input_usd_per_mtok: 0 is not a price; ...`.
Result<Overrides> LoadOverrides(std::string_view bytes, const Catalog& catalog);
// Reads the file (a FIFO or a link is refused; at most kMaxOverridesBytes)
// and loads it. A missing file gives "no pricing overrides file at P: ..."
// recognisable as sys::ErrNotExist; other failures "pricing overrides P: ...".
Result<Overrides> ReadOverridesFile(const std::filesystem::path& path, const Catalog& catalog);

struct LoadedPricer;

// The one object every estimate looks prices up through: the catalog and,
// when one was usable, an overrides file, which takes precedence at every rung.
class Pricer {
 public:
  Pricer(Catalog catalog, std::optional<Overrides> overrides)
      : catalog_(std::move(catalog)), overrides_(std::move(overrides)) {}

  const Catalog& GetCatalog() const { return catalog_; }
  const std::optional<Overrides>& GetOverrides() const { return overrides_; }
  // The path and error of an overrides file that could not be used.
  const std::filesystem::path& OverridesPath() const { return overrides_path_; }
  const std::optional<Error>& OverridesError() const { return overrides_err_; }
  // Overrides first (the whole ladder), then the catalog.
  bool Lookup(std::string_view name, Resolution* out) const;

 private:
  friend LoadedPricer LoadPricer(Catalog catalog, const std::filesystem::path& path,
                                 bool explicit_path);
  Catalog catalog_;
  std::optional<Overrides> overrides_;
  std::filesystem::path overrides_path_;
  std::optional<Error> overrides_err_;
};

inline Pricer NewPricer(Catalog catalog, std::optional<Overrides> overrides) {
  return Pricer(std::move(catalog), std::move(overrides));
}

// A Pricer and the error of its overrides file; the Pricer is usable even
// when there is an error (it then prices by the catalog alone).
struct LoadedPricer {
  Pricer pricer;
  std::optional<Error> error;
};

// Builds the Pricer over `catalog` with the overrides file at `path` (none
// when empty). A missing file that the caller did not name explicitly is
// normal and gives no error.
LoadedPricer LoadPricer(Catalog catalog, const std::filesystem::path& path, bool explicit_path);

}  // namespace wispen::pricing
