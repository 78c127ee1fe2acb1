// The `pricing` command group: how token usage is priced. Every command is
// offline and read-only; none writes the overrides file or anything else.
#include <cmath>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/indented_json.h"
#include "internal/pricing/pricing.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

using json::Member;
using json::Value;

constexpr tabwriter::Options kTable{.min_width = 2, .tab_width = 4, .padding = 2, .pad_char = ' '};

// A rate in microdollars per million tokens as dollars: six decimals with
// trailing zeros removed while more than two remain (3.00, 0.075).
std::string usdPerMTok(int64_t micro) {
  std::string s = pricing::Microdollars{micro}.Format(6);
  size_t dot = s.find('.');
  while (s.size() - dot - 1 > 2 && s.back() == '0') s.pop_back();
  return s;
}

std::string usdPerMTokOr(int64_t micro, std::string_view fallback) {
  return micro > 0 ? usdPerMTok(micro) : std::string(fallback);
}

// Dollars per million tokens; the cache rates left out when unpublished.
Value RatesUSDPerMTok(const pricing::RateSet& r) {
  Value v = Value::Object();
  auto usd = [](int64_t micro) { return Value::Double(static_cast<double>(micro) / 1000000.0); };
  v.Set("input", usd(r.input));
  v.Set("output", usd(r.output));
  if (r.cache_read != 0) v.Set("cache_read", usd(r.cache_read));
  if (r.cache_write != 0) v.Set("cache_write", usd(r.cache_write));
  if (r.cache_write_1h != 0) v.Set("cache_write_1h", usd(r.cache_write_1h));
  return v;
}

Value BandsJSON(const std::vector<pricing::Band>& bands) {
  Value list = Value::Array();
  for (const pricing::Band& b : bands) {
    Value band = Value::Object();
    band.Set("above_tokens", Value::Int(b.above_tokens));
    band.Set("rates_usd_per_mtok", RatesUSDPerMTok(b.rates));
    list.Append(std::move(band));
  }
  return list;
}

Value Strings(const std::vector<std::string>& items) {
  Value list = Value::Array();
  for (const std::string& s : items) list.Append(Value::String(s));
  return list;
}

Value CatalogJSON(const pricing::Catalog& c) {
  const pricing::SourceInfo& s = c.Source();
  Value v = Value::Object();
  v.Set("name", Value::String(s.name));
  v.Set("license", Value::String(s.license));
  v.Set("url", Value::String(s.url));
  if (!s.commit.empty()) v.Set("commit", Value::String(s.commit));
  v.Set("fetched_at", Value::String(s.fetched_at));
  v.Set("generated_at", Value::String(c.GeneratedAt()));
  return v;
}

// The overrides record of a Pricer: the file in force, or the one that could
// not be used and why; null when neither.
Value OverridesJSON(const pricing::Pricer& p) {
  Value v = Value::Object();
  if (const auto& o = p.GetOverrides()) {
    v.Set("path", Value::String(o->Path().string()));
    if (!o->SHA256().empty()) v.Set("sha256", Value::String(o->SHA256()));
    v.Set("models", Value::Int(static_cast<int64_t>(o->Models().size())));
    v.Set("aliases", Value::Int(static_cast<int64_t>(o->Aliases().size())));
    return v;
  }
  if (!p.OverridesError()) return Value();
  v.Set("path", Value::String(p.OverridesPath().string()));
  v.Set("models", Value::Int(0));
  v.Set("aliases", Value::Int(0));
  v.Set("error", Value::String(p.OverridesError()->Message()));
  return v;
}

bool pricingUserMode(const cli::Command& cmd) {
  cli::Flag* user = cmd.LookupFlag("user");
  cli::Flag* system = cmd.LookupFlag("system");
  return user && user->Bool() && !(system && system->Bool());
}

struct OverridesChoice {
  std::filesystem::path path;
  bool explicit_path = false;
};

OverridesChoice pricingOverridesPath(const cli::Command& cmd) {
  cli::Flag* file = cmd.LookupFlag("pricing-file");
  std::string named = file ? std::string(sys::TrimSpace(file->String())) : std::string();
  if (!named.empty()) return {named, true};
  return {pricing::DefaultOverridesPath(pricingUserMode(cmd)), false};
}

pricing::LoadedPricer pricingLoad(const OverridesChoice& choice) {
  return pricing::LoadPricer(pricing::Default(), choice.path, choice.explicit_path);
}

bool JSONFlag(const cli::Command& cmd) {
  cli::Flag* f = cmd.LookupFlag("json");
  return f && f->Bool();
}

void pricingFooter(cli::Writer& out, const pricing::Pricer& p) {
  out.Print("\nCatalog:    {}, generated {}\n", p.GetCatalog().Source().name,
            p.GetCatalog().GeneratedAt());
  if (const auto& o = p.GetOverrides()) {
    out.Print("Overrides:  {} (sha256 {})\n", o->Path().string(), o->SHA256().substr(0, 12));
  }
}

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

// The dollar rate of the JSON rows turned back into microdollars.
int64_t BackToMicro(const Value* usd) {
  if (usd == nullptr) return 0;
  auto d = usd->AsDouble();
  if (!d) return 0;
  return static_cast<int64_t>(std::floor(*d * 1000000.0 + 0.5));
}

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

Status runInfo(cli::Command& cmd, const std::vector<std::string>&) {
  OverridesChoice choice = pricingOverridesPath(cmd);
  choice.explicit_path = false;
  // A missing file counts as not present; an unusable one is shown, never
  // returned as an error.
  auto loaded = pricingLoad(choice);
  const pricing::Pricer& p = loaded.pricer;
  const pricing::Catalog& c = p.GetCatalog();
  const auto& overrides = p.GetOverrides();
  const bool found = overrides.has_value() || p.OverridesError().has_value();
  if (JSONFlag(cmd)) {
    Value v = Value::Object();
    v.Set("catalog", CatalogJSON(c));
    v.Set("catalog_models", Value::Int(static_cast<int64_t>(c.Size())));
    v.Set("unit", Value::String("USD per million tokens"));
    v.Set("tier", Value::String("standard"));
    v.Set("overrides_path", Value::String(choice.path.string()));
    v.Set("overrides_found", Value::Bool(found));
    if (found) v.Set("overrides", OverridesJSON(p));
    return writeIndentedJSON(cmd.OutOrStdout(), v);
  }
  const pricing::SourceInfo& s = c.Source();
  std::string text = fmt::format("Catalog:    {} ({} license)\n", s.name, s.license);
  text += fmt::format("Source:     {}\n", s.url);
  if (!s.commit.empty()) text += fmt::format("Commit:     {}\n", s.commit);
  text += fmt::format("Fetched:    {}\n", s.fetched_at);
  text += fmt::format("Generated:  {}\n", c.GeneratedAt());
  text += fmt::format("Models:     {}\n", c.Size());
  text += "Tier:       standard (no batch, flex, priority or subscription pricing)\n";
  text += fmt::format("\nOverrides:  {}\n", choice.path.string());
  if (overrides) {
    text += fmt::format("            sha256 {}, {} model(s), {} alias(es)\n", overrides->SHA256(),
                        overrides->Models().size(), overrides->Aliases().size());
  } else if (p.OverridesError()) {
    text += fmt::format("            NOT usable: {}\n", p.OverridesError()->Message());
  } else {
    text += "            not present; estimates use the catalog alone\n";
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runValidate(cli::Command& cmd, const std::vector<std::string>&) {
  OverridesChoice choice = pricingOverridesPath(cmd);
  choice.explicit_path = true;
  auto loaded = pricingLoad(choice);
  if (loaded.error) return *loaded.error;
  const pricing::Overrides& o = *loaded.pricer.GetOverrides();
  const pricing::Catalog& c = loaded.pricer.GetCatalog();
  const std::vector<std::string> models = o.Models();
  const std::vector<std::string> aliases = o.Aliases();
  const std::vector<std::string> warnings = o.Warnings();

  if (JSONFlag(cmd)) {
    Value entries = Value::Array();
    for (const std::string& name : models) {
      Value e = Value::Object();
      e.Set("name", Value::String(name));
      e.Set("kind", Value::String("model"));
      if (c.Find(name) != nullptr) e.Set("replaces_catalog", Value::Bool(true));
      auto fallbacks = pricing::RateFallbacks(o.Find(name)->base);
      if (!fallbacks.empty()) e.Set("fallbacks", Strings(fallbacks));
      entries.Append(std::move(e));
    }
    for (const std::string& name : aliases) {
      auto target = o.AliasTarget(name);
      Value e = Value::Object();
      e.Set("name", Value::String(name));
      e.Set("kind", Value::String("alias"));
      e.Set("target", Value::String(target->first));
      e.Set("target_source", Value::String(target->second));
      entries.Append(std::move(e));
    }
    Value v = Value::Object();
    v.Set("entries", std::move(entries));
    v.Set("path", Value::String(o.Path().string()));
    v.Set("sha256", Value::String(o.SHA256()));
    v.Set("valid", Value::Bool(true));
    v.Set("warnings", Strings(warnings));
    if (auto s = writeIndentedJSON(cmd.OutOrStdout(), v); !s) return s;
  } else {
    std::string text = fmt::format("ok: {} (sha256 {}): {} model(s), {} alias(es)\n",
                                   o.Path().string(), o.SHA256().substr(0, 12), models.size(),
                                   aliases.size());
    auto fallback_line = [](const std::vector<std::string>& names) {
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += names[i];
      }
      return fmt::format("         unpublished, priced by fallback: {}\n", joined);
    };
    for (const std::string& name : models) {
      if (c.Find(name) != nullptr) {
        text += fmt::format("  model  {} replaces the catalog entry of the same name\n", name);
      } else {
        text += fmt::format("  model  {}\n", name);
      }
      auto fallbacks = pricing::RateFallbacks(o.Find(name)->base);
      if (!fallbacks.empty()) text += fallback_line(fallbacks);
    }
    for (const std::string& name : aliases) {
      auto target = o.AliasTarget(name);
      text += fmt::format("  alias  {} -> {} ({})\n", name, target->first, target->second);
    }
    cmd.OutOrStdout().Write(text);
  }
  for (const std::string& w : warnings) cmd.ErrOrStderr().Print("warning: {}\n", w);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewPricingCommand() {
  auto group = std::make_unique<cli::Command>(
      "pricing", "Inspect the price list behind token cost estimates, and your overrides");
  group->long_help =
      "Show how wispen token-usage and the dashboard put a price on token usage.\n"
      "\n"
      "Estimates come from a list-price catalog carried inside this program and, where it\n"
      "names a model, from an overrides file that you write yourself: pricing/overrides.json\n"
      "of the user endpoint, of the system endpoint with --system, or the file named by\n"
      "--pricing-file. An override row replaces the catalog's price for that model; an alias\n"
      "sends a reported model name to an existing entry.\n"
      "\n"
      "Every command here is offline and read-only; wispen never writes the overrides file.";
  cli::FlagSet& flags = group->PersistentFlags();
  flags.Bool("user", 0, true, "Use per-user endpoint paths");
  flags.Bool("system", 0, false, "Use system endpoint paths");
  flags.String("pricing-file", 0, "",
               "Pricing overrides file to use instead of <endpoint>/pricing/overrides.json");
  flags.Bool("json", 0, false, "Print JSON");

  auto show = std::make_unique<cli::Command>("show <model>", "Show how a model name is priced");
  show->args = cli::MinimumNArgs(1);
  show->silence_usage = true;
  show->run = runShow;
  group->AddCommand(std::move(show));

  auto list = std::make_unique<cli::Command>("list", "List catalog entries and overrides");
  list->args = cli::NoArgs();
  list->silence_usage = true;
  list->Flags().String("provider", 0, "",
                       "Only list entries from this provider (for example anthropic, openai, "
                       "gemini)");
  list->run = runList;
  group->AddCommand(std::move(list));

  auto info = std::make_unique<cli::Command>(
      "info", "Show where the prices come from: the catalog's provenance and the overrides file");
  info->args = cli::NoArgs();
  info->silence_usage = true;
  info->run = runInfo;
  group->AddCommand(std::move(info));

  auto validate = std::make_unique<cli::Command>("validate", "Check a pricing overrides file");
  validate->args = cli::NoArgs();
  validate->silence_usage = true;
  validate->run = runValidate;
  group->AddCommand(std::move(validate));
  return group;
}

}  // namespace wispen::cmd
