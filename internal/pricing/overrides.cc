// The user's pricing overrides file: reading, the duplicate-key walk, the
// strict decode, exact conversion of dollar rates, the collision warnings and
// the Pricer over catalog and overrides.
#include <gmp.h>

#include <algorithm>
#include <set>
#include <span>
#include <array>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/pricing/pricing.h"
#include "internal/pricing/pricing_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/json/tokens.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::pricing {

namespace {

using textquote::Quote;

constexpr int64_t kMaxRateUSD = 100000;
constexpr int64_t kMaxAboveTokens = 1000000000000;

constexpr std::array<std::string_view, 5> kRateKeys = {
    "input_usd_per_mtok", "output_usd_per_mtok", "cache_read_usd_per_mtok",
    "cache_write_usd_per_mtok", "cache_write_1h_usd_per_mtok"};

// An exact fraction, freed with its scope.
class Rational {
 public:
  Rational() { mpq_init(q_); }
  ~Rational() { mpq_clear(q_); }
  Rational(const Rational&) = delete;
  Rational& operator=(const Rational&) = delete;
  mpq_t& get() { return q_; }
  const mpq_t& get() const { return q_; }

 private:
  mpq_t q_;
};

class Integer {
 public:
  Integer() { mpz_init(z_); }
  ~Integer() { mpz_clear(z_); }
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  mpz_t& get() { return z_; }

 private:
  mpz_t z_;
};

// ---- the duplicate-key walk ----

struct Frame {
  bool is_object = false;
  std::set<std::string, std::less<>> keys;
  std::string path;
  bool expect_key = false;
  std::string last_key;
};

Status checkDuplicateKeys(std::string_view bytes) {
  json::TokenReader reader(bytes);
  std::vector<Frame> stack;
  auto value_path = [&]() -> std::string {
    if (stack.empty()) return "";
    const Frame& top = stack.back();
    if (!top.is_object) return top.path + "[]";
    if (stack.size() == 1) return top.last_key;
    return top.path + "[" + Quote(top.last_key) + "]";
  };
  auto value_done = [&] {
    if (!stack.empty() && stack.back().is_object) stack.back().expect_key = true;
  };
  for (;;) {
    auto tok = reader.Next();
    // A token the walk cannot read is left to the parse, which reports it.
    if (!tok) return {};
    switch (tok->kind) {
      case json::TokenKind::kEnd: return {};
      case json::TokenKind::kBeginObject:
      case json::TokenKind::kBeginArray: {
        Frame f;
        f.is_object = tok->kind == json::TokenKind::kBeginObject;
        f.path = value_path();
        f.expect_key = f.is_object;
        stack.push_back(std::move(f));
        break;
      }
      case json::TokenKind::kEndObject:
      case json::TokenKind::kEndArray:
        if (stack.empty()) {
          return errors::Errorf("parse: unexpected '{}'",
                                tok->kind == json::TokenKind::kEndArray ? ']' : '}');
        }
        stack.pop_back();
        value_done();
        break;
      case json::TokenKind::kColon:
      case json::TokenKind::kComma: break;
      case json::TokenKind::kString:
        if (!stack.empty() && stack.back().is_object && stack.back().expect_key) {
          Frame& top = stack.back();
          if (top.keys.contains(tok->text)) {
            return errors::Errorf("{}: key {} appears twice",
                                  stack.size() == 1 ? std::string("document") : top.path,
                                  Quote(tok->text));
          }
          top.keys.insert(tok->text);
          top.last_key = std::move(tok->text);
          top.expect_key = false;
        } else {
          value_done();
        }
        break;
      default: value_done(); break;
    }
  }
}

// ---- the strict decode ----

struct BandDoc {
  std::array<std::string, 5> rates;  // raw texts; empty when absent
  std::string above_tokens;
};
struct RowDoc {
  std::string provider;
  std::string comment;
  std::array<std::string, 5> rates;
  std::vector<BandDoc> bands;
};
struct Doc {
  std::string schema;
  std::string comment;
  std::map<std::string, RowDoc, std::less<>> models;
  std::map<std::string, std::string, std::less<>> aliases;
};

// The index of `key` among `known`: an exact match first, then one without
// regard to case; -1 when unknown.
int FindKey(std::string_view key, std::span<const std::string_view> known) {
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < known.size(); ++i) {
    if (json::detail::EqualFoldKey(known[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error UnknownField(std::string_view key) {
  return errors::Errorf("unknown field {}", Quote(key));
}

Status WantObject(const json::Value& v, std::string_view where) {
  if (v.is_object()) return {};
  return errors::Wrap(json::detail::TypeError(v.kind(), "object"), "{}", where);
}

Status DecodeString(const json::Value& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errors::Wrap(json::detail::TypeError(v.kind(), "string"), "{}", where);
  out = v.text();
  return {};
}

// The value as the file wrote it: a number keeps its digits; other kinds
// are written back compactly (they are refused as not a number).
std::string RawText(const json::Value& v) {
  if (v.is_number()) return v.text();
  return json::Encode(v);
}

Status DecodeBand(const json::Value& v, std::string_view where, BandDoc& out) {
  if (v.is_null()) return {};
  if (auto s = WantObject(v, where); !s) return s;
  static constexpr std::array<std::string_view, 6> kKeys = {
      "above_tokens",           "input_usd_per_mtok",       "output_usd_per_mtok",
      "cache_read_usd_per_mtok", "cache_write_usd_per_mtok", "cache_write_1h_usd_per_mtok"};
  for (const json::Member& m : v.members()) {
    const int i = FindKey(m.key, kKeys);
    if (i < 0) return UnknownField(m.key);
    if (i == 0) {
      out.above_tokens = RawText(m.value);
    } else {
      out.rates[static_cast<size_t>(i - 1)] = RawText(m.value);
    }
  }
  return {};
}

Status DecodeRow(const json::Value& v, std::string_view where, RowDoc& out) {
  if (v.is_null()) return {};
  if (auto s = WantObject(v, where); !s) return s;
  static constexpr std::array<std::string_view, 8> kKeys = {
      "provider",
      "comment",
      "input_usd_per_mtok",
      "output_usd_per_mtok",
      "cache_read_usd_per_mtok",
      "cache_write_usd_per_mtok",
      "cache_write_1h_usd_per_mtok",
      "bands"};
  for (const json::Member& m : v.members()) {
    const int i = FindKey(m.key, kKeys);
    if (i < 0) return UnknownField(m.key);
    const std::string field = std::string(where) + "." + std::string(kKeys[static_cast<size_t>(i)]);
    if (i == 0) {
      if (auto s = DecodeString(m.value, field, out.provider); !s) return s;
    } else if (i == 1) {
      if (auto s = DecodeString(m.value, field, out.comment); !s) return s;
    } else if (i == 7) {
      out.bands.clear();
      if (m.value.is_null()) continue;
      if (!m.value.is_array()) {
        return errors::Wrap(json::detail::TypeError(m.value.kind(), "array"), "{}", field);
      }
      for (size_t b = 0; b < m.value.items().size(); ++b) {
        BandDoc band;
        if (auto s = DecodeBand(m.value.items()[b], fmt::format("{}[{}]", field, b), band); !s) {
          return s;
        }
        out.bands.push_back(std::move(band));
      }
    } else {
      out.rates[static_cast<size_t>(i - 2)] = RawText(m.value);
    }
  }
  return {};
}

Status DecodeDoc(const json::Value& v, Doc& out) {
  if (v.is_null()) return {};
  if (auto s = WantObject(v, "document"); !s) return s;
  static constexpr std::array<std::string_view, 4> kKeys = {"schema", "comment", "models",
                                                            "aliases"};
  for (const json::Member& m : v.members()) {
    const int i = FindKey(m.key, kKeys);
    if (i < 0) return UnknownField(m.key);
    if (i == 0) {
      if (auto s = DecodeString(m.value, "schema", out.schema); !s) return s;
    } else if (i == 1) {
      if (auto s = DecodeString(m.value, "comment", out.comment); !s) return s;
    } else if (i == 2) {
      out.models.clear();
      if (m.value.is_null()) continue;
      if (auto s = WantObject(m.value, "models"); !s) return s;
      for (const json::Member& row : m.value.members()) {
        RowDoc r;
        if (auto s = DecodeRow(row.value, fmt::format("models[{}]", Quote(row.key)), r); !s) {
          return s;
        }
        out.models[row.key] = std::move(r);
      }
    } else {
      out.aliases.clear();
      if (m.value.is_null()) continue;
      if (auto s = WantObject(m.value, "aliases"); !s) return s;
      for (const json::Member& a : m.value.members()) {
        std::string target;
        if (auto s = DecodeString(a.value, fmt::format("aliases[{}]", Quote(a.key)), target); !s) {
          return s;
        }
        out.aliases[a.key] = std::move(target);
      }
    }
  }
  return {};
}

// ---- numbers ----

// The value of a raw JSON number as an exact fraction. False (with the
// error) when it is not a number; true with `present` false when absent.
Status numberLiteral(const std::string& path, std::string_view raw, bool* present, Rational& q) {
  *present = false;
  std::string_view text = sys::TrimSpace(raw);
  if (text.empty() || text == "null") return {};
  if (text[0] != '-' && !(text[0] >= '0' && text[0] <= '9')) {
    return errors::Errorf("{}: {} is not a JSON number", path, text);
  }
  std::string_view mantissa = text;
  long exponent = 0;
  if (size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view exp = text.substr(e + 1);
    if (exp.starts_with('+')) exp.remove_prefix(1);
    bool neg = exp.starts_with('-');
    std::string_view digits = neg ? exp.substr(1) : exp;
    bool ok = !digits.empty() && digits.size() <= 4 &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      exponent = std::stol(std::string(digits));
      if (neg) exponent = -exponent;
    }
    if (!ok || exponent < -30 || exponent > 30) {
      return errors::Errorf("{}: {} is out of range", path, text);
    }
  }
  bool negative = mantissa.starts_with('-');
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  long frac_digits = 0;
  bool seen_dot = false;
  for (char c : mantissa) {
    if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      if (seen_dot) ++frac_digits;
    } else {
      return errors::Errorf("{}: {} is not a number", path, text);
    }
  }
  if (digits.empty()) return errors::Errorf("{}: {} is not a number", path, text);
  Integer num, den;
  if (mpz_set_str(num.get(), digits.c_str(), 10) != 0) {
    return errors::Errorf("{}: {} is not a number", path, text);
  }
  if (negative) mpz_neg(num.get(), num.get());
  const long scale = exponent - frac_digits;
  mpz_ui_pow_ui(den.get(), 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale >= 0) {
    mpz_mul(num.get(), num.get(), den.get());
    mpz_set_ui(den.get(), 1);
  }
  mpq_set_num(q.get(), num.get());
  mpq_set_den(q.get(), den.get());
  mpq_canonicalize(q.get());
  *present = true;
  return {};
}

// A dollar rate as microdollars per million tokens; `*set` false when absent.
Status convertRate(const std::string& path, std::string_view raw, bool* set, int64_t* out) {
  Rational q;
  if (auto s = numberLiteral(path, raw, set, q); !s || !*set) return s;
  const std::string_view text = sys::TrimSpace(raw);
  const int sign = mpq_sgn(q.get());
  if (sign < 0) return errors::Errorf("{}: {} is negative", path, text);
  if (sign == 0) {
    return errors::Errorf("{}: 0 is not a price; leave the field out when the rate is unpublished",
                          path);
  }
  if (mpq_cmp_si(q.get(), kMaxRateUSD, 1) > 0) {
    return errors::Errorf(
        "{}: {} is above the {} USD per million tokens limit; rates are per million tokens", path,
        text, kMaxRateUSD);
  }
  Rational micro;
  mpq_set_ui(micro.get(), 1000000, 1);
  mpq_mul(micro.get(), micro.get(), q.get());
  if (mpz_cmp_ui(mpq_denref(micro.get()), 1) != 0) {
    return errors::Errorf(
        "{}: {} is finer than one microdollar per million tokens (6 decimal places)", path, text);
  }
  *out = mpz_get_si(mpq_numref(micro.get()));  // at most 1e11
  return {};
}

Status convertAbove(const std::string& path, std::string_view raw, int64_t* out) {
  Rational q;
  bool present = false;
  if (auto s = numberLiteral(path, raw, &present, q); !s) return s;
  if (!present) return errors::Errorf("{}: required", path);
  const std::string_view text = sys::TrimSpace(raw);
  if (mpz_cmp_ui(mpq_denref(q.get()), 1) != 0 || mpq_sgn(q.get()) <= 0) {
    return errors::Errorf("{}: {} is not a positive whole number of tokens", path, text);
  }
  if (mpq_cmp_si(q.get(), kMaxAboveTokens, 1) > 0) {
    return errors::Errorf("{}: {} is above {} tokens", path, text, kMaxAboveTokens);
  }
  *out = mpz_get_si(mpq_numref(q.get()));
  return {};
}

Status convertSet(const std::string& path, const std::array<std::string, 5>& raw, RateSet& set,
                  std::array<bool, 5>* present) {
  std::array<int64_t*, 5> fields = {&set.input, &set.output, &set.cache_read, &set.cache_write,
                                    &set.cache_write_1h};
  for (size_t i = 0; i < 5; ++i) {
    bool has = false;
    int64_t v = 0;
    if (auto s = convertRate(path + "." + std::string(kRateKeys[i]), raw[i], &has, &v); !s) {
      return s;
    }
    if (has) *fields[i] = v;
    if (present) (*present)[i] = has;
  }
  return {};
}

Status checkName(const std::string& path, std::string_view name) {
  std::string_view trimmed = sys::TrimSpace(name);
  if (trimmed.empty()) return errors::Errorf("{}: the name is empty", path);
  if (trimmed.size() != name.size()) {
    return errors::Errorf("{}: the name has leading or trailing white space", path);
  }
  return {};
}

Result<Rates> convertRow(const std::string& path, const RowDoc& row) {
  Rates rates;
  std::array<bool, 5> present{};
  if (auto s = convertSet(path, row.rates, rates.base, &present); !s) return s.error();
  if (!present[0]) return errors::Errorf("{}.input_usd_per_mtok: required", path);
  if (!present[1]) return errors::Errorf("{}.output_usd_per_mtok: required", path);
  rates.provider = std::string(sys::TrimSpace(row.provider));
  for (size_t i = 0; i < row.bands.size(); ++i) {
    const std::string band_path = fmt::format("{}.bands[{}]", path, i);
    Band band;
    if (auto s = convertAbove(band_path + ".above_tokens", row.bands[i].above_tokens,
                              &band.above_tokens);
        !s) {
      return s.error();
    }
    band.rates = rates.base;
    if (auto s = convertSet(band_path, row.bands[i].rates, band.rates, nullptr); !s) {
      return s.error();
    }
    rates.bands.push_back(band);
  }
  std::stable_sort(rates.bands.begin(), rates.bands.end(),
                   [](const Band& a, const Band& b) { return a.above_tokens < b.above_tokens; });
  for (size_t i = 1; i < rates.bands.size(); ++i) {
    if (rates.bands[i].above_tokens == rates.bands[i - 1].above_tokens) {
      return errors::Errorf("{}.bands: two bands above {} tokens", path,
                            rates.bands[i].above_tokens);
    }
  }
  if (auto s = detail::validateRates(rates); !s) return errors::Wrap(s.error(), "{}", path);
  return rates;
}

std::vector<std::string> ComputeWarnings(const detail::table& t) {
  std::vector<std::string> out;
  std::set<std::pair<std::string, std::vector<std::string>>> reported;
  for (size_t rung = 1; rung < 4; ++rung) {
    for (const auto& [spelling, names] : t.index[rung]) {
      if (names.size() < 2) continue;
      if (!reported.insert({spelling, names}).second) continue;
      const Rates& first = t.models.find(names.front())->second;
      bool same = true;
      for (size_t i = 1; i < names.size() && same; ++i) {
        same = SamePrice(first, t.models.find(names[i])->second);
      }
      if (same) continue;
      out.push_back(fmt::format(
          "{} are the same name at the {} rung ({}) with different prices; a model reported as {} "
          "is left unpriced",
          detail::quoteList(names), detail::kRungNames[rung], Quote(spelling), Quote(spelling)));
    }
  }
  return out;
}

Result<std::shared_ptr<detail::OverridesData>> Load(std::string_view bytes,
                                                    const Catalog& catalog) {
  if (auto s = checkDuplicateKeys(bytes); !s) return s.error();
  json::Reader reader(bytes);
  Doc doc;
  {
    auto v = reader.Next();
    if (!v) return errors::Wrap(v.error(), "parse");
    if (auto s = DecodeDoc(*v, doc); !s) return errors::Wrap(s.error(), "parse");
    if (reader.More()) return errors::Wrap(Error(json::ErrTrailingData), "parse");
  }
  if (doc.schema != kOverridesSchema) {
    return errors::Errorf("schema {}, want {}", Quote(doc.schema), Quote(kOverridesSchema));
  }
  auto data = std::make_shared<detail::OverridesData>();
  data->digest = crypto::Sha256Hex(bytes);
  data->comment = doc.comment;
  for (const auto& [name, row] : doc.models) {
    const std::string path = fmt::format("models[{}]", Quote(name));
    if (auto s = checkName(path, name); !s) return s.error();
    auto rates = convertRow(path, row);
    if (!rates) return rates.error();
    data->models.emplace(name, std::move(*rates));
    if (!row.comment.empty()) data->comments.emplace(name, row.comment);
  }
  std::map<std::string, Rates, std::less<>> indexed = data->models;
  for (const auto& [name, target] : doc.aliases) {
    const std::string path = fmt::format("aliases[{}]", Quote(name));
    if (auto s = checkName(path, name); !s) return s.error();
    if (data->models.contains(name)) {
      return errors::Errorf("{}: {} is also a model in this file; a name is either priced or an alias",
                            path, Quote(name));
    }
    if (sys::TrimSpace(target).empty()) return errors::Errorf("{}: target is empty", path);
    const Rates* rates = nullptr;
    std::string source;
    if (auto it = data->models.find(target); it != data->models.end()) {
      rates = &it->second;
      source = "override";
    } else if (const Rates* r = catalog.Find(target)) {
      rates = r;
      source = "catalog";
    } else {
      return errors::Errorf(
          "{}: target {} is neither a model in this file nor a catalog key (wispen pricing list "
          "prints the catalog keys)",
          path, Quote(target));
    }
    data->aliases.emplace(name, target);
    data->alias_source.emplace(name, source);
    indexed.emplace(name, *rates);
  }
  data->index = detail::newTable(std::move(indexed));
  data->warnings = ComputeWarnings(data->index);
  return data;
}

}  // namespace

std::filesystem::path OverridesDir(bool user_mode) {
  return runtimelog::config::BaseDir(user_mode) / "pricing";
}

std::filesystem::path DefaultOverridesPath(bool user_mode) {
  return OverridesDir(user_mode) / "overrides.json";
}

Result<Overrides> LoadOverrides(std::string_view bytes, const Catalog& catalog) {
  auto data = Load(bytes, catalog);
  if (!data) return data.error();
  return detail::OverridesAccess::Make(std::move(*data));
}

Result<Overrides> ReadOverridesFile(const std::filesystem::path& path, const Catalog& catalog) {
  auto bytes = sys::ReadRegularFile(path, static_cast<uint64_t>(kMaxOverridesBytes));
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return errors::Wrap(bytes.error(), "no pricing overrides file at {}", path.string());
    }
    if (errors::Is(bytes.error(), sys::ErrTooLarge)) {
      return errors::Errorf("pricing overrides {}: larger than {} bytes", path.string(),
                            kMaxOverridesBytes);
    }
    return errors::Wrap(bytes.error(), "read pricing overrides {}", path.string());
  }
  auto data = Load(*bytes, catalog);
  if (!data) return errors::Wrap(data.error(), "pricing overrides {}", path.string());
  (*data)->path = path;
  return detail::OverridesAccess::Make(std::move(*data));
}

std::vector<std::string> Overrides::Models() const {
  std::vector<std::string> out;
  for (const auto& [name, r] : data_->models) out.push_back(name);
  return out;
}

std::vector<std::string> Overrides::Aliases() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : data_->aliases) out.push_back(name);
  return out;
}

const std::filesystem::path& Overrides::Path() const { return data_->path; }
const std::string& Overrides::SHA256() const { return data_->digest; }
const std::string& Overrides::Comment() const { return data_->comment; }

const Rates* Overrides::Find(std::string_view model) const {
  auto it = data_->models.find(model);
  return it == data_->models.end() ? nullptr : &it->second;
}

std::string Overrides::ModelComment(std::string_view model) const {
  auto it = data_->comments.find(model);
  return it == data_->comments.end() ? std::string() : it->second;
}

std::optional<std::pair<std::string, std::string>> Overrides::AliasTarget(
    std::string_view alias) const {
  auto it = data_->aliases.find(alias);
  if (it == data_->aliases.end()) return std::nullopt;
  return std::pair{it->second, data_->alias_source.find(alias)->second};
}

std::vector<std::string> Overrides::Warnings() const { return data_->warnings; }

bool Overrides::Lookup(std::string_view name, Resolution* out) const {
  return data_->index.lookup(name, out);
}

bool Pricer::Lookup(std::string_view name, Resolution* out) const {
  if (overrides_) {
    const bool priced = overrides_->Lookup(name, out);
    if (priced || !out->candidates.empty()) {
      out->source = "override";
      if (priced) {
        if (auto target = overrides_->AliasTarget(out->key)) {
          out->alias = out->key;
          out->key = target->first;
          out->source = target->second;
        }
      }
      return priced;
    }
  }
  return catalog_.Lookup(name, out);
}

LoadedPricer LoadPricer(Catalog catalog, const std::filesystem::path& path, bool explicit_path) {
  LoadedPricer out{Pricer(std::move(catalog), std::nullopt), std::nullopt};
  if (path.empty()) return out;
  auto o = ReadOverridesFile(path, out.pricer.catalog_);
  if (o) {
    out.pricer.overrides_ = std::move(*o);
    return out;
  }
  if (errors::Is(o.error(), sys::ErrNotExist) && !explicit_path) return out;
  out.pricer.overrides_path_ = path;
  out.pricer.overrides_err_ = o.error();
  out.error = o.error();
  return out;
}

}  // namespace wispen::pricing
