// The catalog document: decoding, checks, the embedded copy and accessors.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/pricing/pricing.h"
#include "internal/pricing/pricing_detail.h"
#include "lib/json/mapping.h"
#include "lib/json/skim.h"
#include "lib/textquote/textquote.h"

extern "C" const char wispen_pricing_catalog_start[];
extern "C" const char wispen_pricing_catalog_end[];

namespace wispen::pricing {

namespace {

constexpr std::string_view kUnit = "microdollars per million tokens";

// The document's flat shapes: the rate set is spread into the entry's and
// each band's own object.
struct BandJSON {
  int64_t above_tokens = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t cache_write_1h = 0;
};
struct RatesJSON {
  std::string provider;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t cache_write_1h = 0;
  std::vector<BandJSON> bands;
};
struct SourceJSON {
  std::string name, license, url, commit, fetched_at;
};
struct CatalogJSON {
  int64_t schema_version = 0;
  SourceJSON source;
  std::string generated_at;
  std::string unit;
  std::map<std::string, RatesJSON> models;
};

constexpr auto JsonFields(json::Tag<BandJSON>) {
  return json::List{json::Field{"above_tokens", &BandJSON::above_tokens},
                    json::Field{"input", &BandJSON::input},
                    json::Field{"output", &BandJSON::output},
                    json::Field{"cache_read", &BandJSON::cache_read, json::kOmitEmpty},
                    json::Field{"cache_write", &BandJSON::cache_write, json::kOmitEmpty},
                    json::Field{"cache_write_1h", &BandJSON::cache_write_1h, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<RatesJSON>) {
  return json::List{json::Field{"provider", &RatesJSON::provider},
                    json::Field{"input", &RatesJSON::input},
                    json::Field{"output", &RatesJSON::output},
                    json::Field{"cache_read", &RatesJSON::cache_read, json::kOmitEmpty},
                    json::Field{"cache_write", &RatesJSON::cache_write, json::kOmitEmpty},
                    json::Field{"cache_write_1h", &RatesJSON::cache_write_1h, json::kOmitEmpty},
                    json::Field{"bands", &RatesJSON::bands, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<SourceJSON>) {
  return json::List{json::Field{"name", &SourceJSON::name},
                    json::Field{"license", &SourceJSON::license},
                    json::Field{"url", &SourceJSON::url},
                    json::Field{"commit", &SourceJSON::commit, json::kOmitEmpty},
                    json::Field{"fetched_at", &SourceJSON::fetched_at}};
}
constexpr auto JsonFields(json::Tag<CatalogJSON>) {
  return json::List{json::Field{"schema_version", &CatalogJSON::schema_version},
                    json::Field{"source", &CatalogJSON::source},
                    json::Field{"generated_at", &CatalogJSON::generated_at},
                    json::Field{"unit", &CatalogJSON::unit},
                    json::Field{"models", &CatalogJSON::models}};
}

}  // namespace

namespace detail {

Status validateSet(const RateSet& set) {
  if (set.input <= 0 || set.output <= 0) {
    return errors::Errorf("input and output rates must be positive (input {}, output {})",
                          set.input, set.output);
  }
  if (set.cache_read < 0 || set.cache_write < 0 || set.cache_write_1h < 0) {
    return errors::New("negative cache rate");
  }
  return {};
}

Status validateRates(const Rates& rates) {
  if (auto s = validateSet(rates.base); !s) return s;
  int64_t prev = 0;
  for (size_t i = 0; i < rates.bands.size(); ++i) {
    const Band& b = rates.bands[i];
    if (b.above_tokens <= prev) {
      return errors::Errorf("band {} threshold {} is not above {}", i, b.above_tokens, prev);
    }
    if (auto s = validateSet(b.rates); !s) {
      return errors::Wrap(s.error(), "band above {}", b.above_tokens);
    }
    prev = b.above_tokens;
  }
  return {};
}

}  // namespace detail

Result<Catalog> LoadCatalog(std::string_view bytes) {
  CatalogJSON doc;
  // Straight from the text into the document, without a value tree; what
  // the skim cannot settle (a bad document among it) the full decoder reads
  // afresh, with its errors.
  if (!json::SkimDecode(bytes, doc, {})) {
    doc = CatalogJSON{};
    if (auto s = json::Unmarshal(bytes, doc); !s) return errors::Wrap(s.error(), "parse catalog");
  }
  if (doc.schema_version != 1) {
    return errors::Errorf("catalog schema_version {}, want {}", doc.schema_version, 1);
  }
  if (doc.unit != kUnit) {
    return errors::Errorf("catalog unit {}, want {}", textquote::Quote(doc.unit),
                          textquote::Quote(kUnit));
  }
  if (doc.models.empty()) return errors::New("catalog has no models");
  auto data = std::make_shared<detail::CatalogData>();
  CatalogFile& file = data->file;
  file.schema_version = doc.schema_version;
  file.source = SourceInfo{doc.source.name, doc.source.license, doc.source.url, doc.source.commit,
                           doc.source.fetched_at};
  file.generated_at = doc.generated_at;
  file.unit = doc.unit;
  std::map<std::string, Rates, std::less<>> models;
  for (auto& [key, r] : doc.models) {
    Rates rates;
    rates.provider = std::move(r.provider);
    rates.base = RateSet{r.input, r.output, r.cache_read, r.cache_write, r.cache_write_1h};
    for (const BandJSON& b : r.bands) {
      rates.bands.push_back(
          Band{b.above_tokens, RateSet{b.input, b.output, b.cache_read, b.cache_write,
                                       b.cache_write_1h}});
    }
    if (auto s = detail::validateRates(rates); !s) {
      return errors::Wrap(s.error(), "model {}", textquote::Quote(key));
    }
    file.models.emplace(key, rates);
    models.emplace(key, std::move(rates));
  }
  data->index = detail::newTable(std::move(models));
  return Catalog(std::move(data));
}

std::string_view EmbeddedCatalogBytes() {
  return std::string_view(wispen_pricing_catalog_start,
                          static_cast<size_t>(wispen_pricing_catalog_end -
                                              wispen_pricing_catalog_start));
}

Catalog BuiltinCatalog() {
  // Parsed once; concurrent first callers wait for the one parse.
  static const Catalog catalog = [] {
    auto c = LoadCatalog(EmbeddedCatalogBytes());
    if (!c) {
      std::fprintf(stderr, "pricing: embedded catalog.json is invalid: %s\n",
                   c.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*c);
  }();
  return catalog;
}

const SourceInfo& Catalog::Source() const { return data_->file.source; }
const std::string& Catalog::GeneratedAt() const { return data_->file.generated_at; }
std::vector<std::string> Catalog::Keys() const { return data_->index.keys; }
size_t Catalog::Size() const { return data_->index.keys.size(); }

const Rates* Catalog::Find(std::string_view key) const {
  auto it = data_->index.models.find(key);
  return it == data_->index.models.end() ? nullptr : &it->second;
}

bool Catalog::Lookup(std::string_view name, Resolution* out) const {
  const bool priced = data_->index.lookup(name, out);
  if (priced || !out->candidates.empty()) out->source = "catalog";
  return priced;
}

// The replaceable entry points declared in pricing.h, defined once here
// rather than in every file that includes it.
std::function<Catalog()> Default = BuiltinCatalog;

}  // namespace wispen::pricing
