// `pricing show` and `pricing list`: the price rows of one model name, and of
// the whole catalog with the overrides.
#include <cmath>
#include <string>
#include <vector>

#include "cmd/cmdutil/indented_json.h"
#include "cmd/pricing/pricing_detail.h"
#include "internal/pricing/pricing.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd::pricingcmd {

using json::Member;
using json::Value;

Status runShow(cli::Command& cmd, const std::vector<std::string>& args) {
  auto loaded = pricingLoad(pricingOverridesPath(cmd));
  if (loaded.error) return *loaded.error;
  const pricing::Pricer& p = loaded.pricer;
  const std::string& model = args[0];
  pricing::Resolution r;
  const bool priced = p.Lookup(model, &r);
  const bool ambiguous = !priced && !r.candidates.empty();
  const auto& overrides = p.GetOverrides();

  if (JSONFlag(cmd)) {
    Value v = Value::Object();
    v.Set("model", Value::String(model));
    v.Set("priced", Value::Bool(priced));
    if (priced || ambiguous) v.Set("source", Value::String(r.source));
    if (priced) {
      v.Set("key", Value::String(r.key));
      if (!r.alias.empty()) v.Set("alias", Value::String(r.alias));
      if (!r.rates.provider.empty()) v.Set("provider", Value::String(r.rates.provider));
    }
    if (priced || ambiguous) v.Set("match", Value::String(r.match));
    if (priced) {
      if (!r.stripped.empty()) v.Set("stripped", Strings(r.stripped));
      v.Set("rates_usd_per_mtok", RatesUSDPerMTok(r.rates.base));
      if (!r.rates.bands.empty()) v.Set("bands", BandsJSON(r.rates.bands));
      auto fallbacks = pricing::RateFallbacks(r.rates.base);
      if (!fallbacks.empty()) v.Set("fallbacks", Strings(fallbacks));
    }
    if (ambiguous) {
      v.Set("candidates", Strings(r.candidates));
      v.Set("candidates_source", Value::String(r.source));
    }
    v.Set("catalog", CatalogJSON(p.GetCatalog()));
    if (overrides) v.Set("overrides", OverridesJSON(p));
    return writeIndentedJSON(cmd.OutOrStdout(), v);
  }

  cli::Writer& out = cmd.OutOrStdout();
  std::string text = fmt::format("Model:      {}\n", model);
  if (priced) {
    if (r.source == "override") {
      text += fmt::format("Priced by:  override {}\n", textquote::Quote(r.key));
      if (overrides) {
        if (std::string c = overrides->ModelComment(r.key); !c.empty()) {
          text += fmt::format("Comment:    {}\n", c);
        }
      }
      if (p.GetCatalog().Find(r.key) != nullptr) {
        text += "            (replaces the catalog entry of the same name)\n";
      }
    } else {
      text += fmt::format("Priced by:  catalog key {}\n", textquote::Quote(r.key));
    }
    if (!r.alias.empty()) {
      text += fmt::format("Alias:      {} -> {} (overrides file)\n", r.alias, r.key);
    }
    if (!r.rates.provider.empty()) text += fmt::format("Provider:   {}\n", r.rates.provider);
    std::string match = r.match;
    if (!r.stripped.empty()) {
      match += " after stripping ";
      for (size_t i = 0; i < r.stripped.size(); ++i) {
        if (i > 0) match += ", ";
        match += r.stripped[i];
      }
    }
    text += fmt::format("Match:      {}\n", match);
    text += "Rates (USD per million tokens):\n";
    const pricing::RateSet& b = r.rates.base;
    std::string rows;
    rows += fmt::format("  input\t{}\n", usdPerMTok(b.input));
    rows += fmt::format("  output\t{}\n", usdPerMTok(b.output));
    rows += fmt::format("  cache read\t{}\n",
                        usdPerMTokOr(b.cache_read, "unpublished: priced at the input rate"));
    rows += fmt::format("  cache write (5m)\t{}\n",
                        usdPerMTokOr(b.cache_write, "unpublished: priced at the input rate"));
    rows += fmt::format("  cache write (1h)\t{}\n",
                        usdPerMTokOr(b.cache_write_1h, "unpublished: priced at the 5m write rate"));
    text += tabwriter::Align(rows, kTable);
    if (!r.rates.bands.empty()) {
      text +=
          "Long-context bands (a single request whose prompt is above the threshold is billed at "
          "the band's rates for every token):\n";
      for (const pricing::Band& band : r.rates.bands) {
        const pricing::RateSet& s = band.rates;
        text += fmt::format(
            "  above {}: input {}, output {}, cache read {}, cache write {}, cache write 1h {}\n",
            band.above_tokens, usdPerMTok(s.input), usdPerMTok(s.output),
            usdPerMTokOr(s.cache_read, "-"), usdPerMTokOr(s.cache_write, "-"),
            usdPerMTokOr(s.cache_write_1h, "-"));
      }
    }
  } else if (ambiguous) {
    text += fmt::format("Not priced: {} {} entries match at the {} rung with different prices:\n",
                        r.candidates.size(), r.source, r.match);
    for (const std::string& c : r.candidates) text += fmt::format("  {}\n", c);
    text +=
        "Report the model under one of those names, or add it to the overrides file under its own "
        "name.\n";
  } else {
    text += "Not priced: no catalog key or override matches it at any rung.\n";
    text +=
        "Estimates leave its tokens out. Add it to the overrides file, or alias it to a catalog "
        "key.\n";
  }
  out.Write(text);
  pricingFooter(out, p);
  return {};
}

namespace {

// The dollar rate of the JSON rows turned back into microdollars.
int64_t BackToMicro(const Value* usd) {
  if (usd == nullptr) return 0;
  auto d = usd->AsDouble();
  if (!d) return 0;
  return static_cast<int64_t>(std::floor(*d * 1000000.0 + 0.5));
}

}  // namespace

Status runList(cli::Command& cmd, const std::vector<std::string>&) {
  auto loaded = pricingLoad(pricingOverridesPath(cmd));
  if (loaded.error) return *loaded.error;
  const pricing::Pricer& p = loaded.pricer;
  cli::Flag* provider_flag = cmd.LookupFlag("provider");
  const std::string filter =
      provider_flag ? std::string(sys::TrimSpace(provider_flag->String())) : std::string();
  auto keep = [&](const std::string& provider) {
    return filter.empty() || sys::EqualFold(provider, filter);
  };
  const auto& overrides = p.GetOverrides();

  struct Row {
    std::string key, source;
    const pricing::Rates* rates;
    bool overridden;
  };
  std::vector<Row> rows;
  if (overrides) {
    for (const std::string& name : overrides->Models()) {
      const pricing::Rates* r = overrides->Find(name);
      if (keep(r->provider)) rows.push_back({name, "override", r, false});
    }
  }
  for (const std::string& key : p.GetCatalog().Keys()) {
    const pricing::Rates* r = p.GetCatalog().Find(key);
    if (!keep(r->provider)) continue;
    rows.push_back({key, "catalog", r, overrides && overrides->Find(key) != nullptr});
  }
  struct AliasRow {
    std::string alias, target, source;
  };
  std::vector<AliasRow> aliases;
  if (overrides) {
    for (const std::string& alias : overrides->Aliases()) {
      if (!filter.empty()) {
        pricing::Resolution r;
        if (!p.Lookup(alias, &r) || !keep(r.rates.provider)) continue;
      }
      auto target = overrides->AliasTarget(alias);
      aliases.push_back({alias, target->first, target->second});
    }
  }

  std::vector<Value> entries;
  for (const Row& row : rows) {
    Value e = Value::Object();
    e.Set("key", Value::String(row.key));
    e.Set("source", Value::String(row.source));
    if (!row.rates->provider.empty()) e.Set("provider", Value::String(row.rates->provider));
    e.Set("rates_usd_per_mtok", RatesUSDPerMTok(row.rates->base));
    if (!row.rates->bands.empty()) e.Set("bands", BandsJSON(row.rates->bands));
    if (row.overridden) e.Set("overridden", Value::Bool(true));
    entries.push_back(std::move(e));
  }

  if (JSONFlag(cmd)) {
    Value alias_list = Value::Array();
    for (const AliasRow& a : aliases) {
      Value e = Value::Object();
      e.Set("alias", Value::String(a.alias));
      e.Set("target", Value::String(a.target));
      e.Set("target_source", Value::String(a.source));
      alias_list.Append(std::move(e));
    }
    Value v = Value::Object();
    v.Set("aliases", std::move(alias_list));
    v.Set("catalog", CatalogJSON(p.GetCatalog()));
    v.Set("models", Value::Array(std::move(entries)));
    v.Set("overrides", overrides ? OverridesJSON(p) : Value());
    return writeIndentedJSON(cmd.OutOrStdout(), v);
  }

  auto cell = [](const Value& rates, std::string_view key) {
    const int64_t micro = BackToMicro(rates.Find(key));
    return micro == 0 ? std::string("-") : usdPerMTok(micro);
  };
  std::string table = "MODEL\tSOURCE\tPROVIDER\tINPUT\tOUTPUT\tCACHE READ\tCACHE WRITE\tBANDS\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Value& rates = *entries[i].Find("rates_usd_per_mtok");
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", row.key,
                         row.overridden ? std::string("catalog*") : row.source,
                         row.rates->provider.empty() ? std::string("-") : row.rates->provider,
                         cell(rates, "input"), cell(rates, "output"), cell(rates, "cache_read"),
                         cell(rates, "cache_write"), row.rates->bands.size());
  }
  std::string text = tabwriter::Align(table, kTable);
  if (!aliases.empty()) {
    std::string alias_table = "ALIAS\tTARGET\tTARGET SOURCE\n";
    for (const AliasRow& a : aliases) {
      alias_table += fmt::format("{}\t{}\t{}\n", a.alias, a.target, a.source);
    }
    text += "\n" + tabwriter::Align(alias_table, kTable);
  }
  text += fmt::format("\n{} entr(ies). Rates are USD per million tokens; - is unpublished.",
                      rows.size());
  if (overrides) {
    text += fmt::format(" catalog* is replaced by an override.\nOverrides: {}",
                        overrides->Path().string());
  }
  text += "\n";
  cmd.OutOrStdout().Write(text);
  return {};
}

}  // namespace wispen::cmd::pricingcmd
