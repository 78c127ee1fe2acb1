// The `pricing` command group: how token usage is priced. Every command is
// offline and read-only; none writes the overrides file or anything else.
#include <cmath>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/pricing/pricing_detail.h"
#include "internal/pricing/pricing.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace pricingcmd {

using json::Member;
using json::Value;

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

namespace {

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

}  // namespace pricingcmd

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
  show->run = pricingcmd::runShow;
  group->AddCommand(std::move(show));

  auto list = std::make_unique<cli::Command>("list", "List catalog entries and overrides");
  list->args = cli::NoArgs();
  list->silence_usage = true;
  list->Flags().String("provider", 0, "",
                       "Only list entries from this provider (for example anthropic, openai, "
                       "gemini)");
  list->run = pricingcmd::runList;
  group->AddCommand(std::move(list));

  auto info = std::make_unique<cli::Command>(
      "info", "Show where the prices come from: the catalog's provenance and the overrides file");
  info->args = cli::NoArgs();
  info->silence_usage = true;
  info->run = pricingcmd::runInfo;
  group->AddCommand(std::move(info));

  auto validate = std::make_unique<cli::Command>("validate", "Check a pricing overrides file");
  validate->args = cli::NoArgs();
  validate->silence_usage = true;
  validate->run = pricingcmd::runValidate;
  group->AddCommand(std::move(validate));
  return group;
}

}  // namespace wispen::cmd
