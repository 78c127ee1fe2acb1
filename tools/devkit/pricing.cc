// devkit subcommands for prices: `pricing cost MODEL [--pricing-file F]`,
// `pricing format AMOUNT DECIMALS` and `pricing load-catalog FILE`.
#include <charconv>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/pricing/pricing.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

Result<int64_t> ParseInt(std::string_view text, std::string_view what) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return errors::Errorf("{} {} is not a 64-bit integer", what, textquote::Quote(text));
  }
  return v;
}

Status Cost(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  std::string model;
  std::string file;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pricing-file" && i + 1 < args.size()) {
      file = args[++i];
    } else if (model.empty()) {
      model = args[i];
    } else {
      return errors::New("usage: pricing cost MODEL [--pricing-file F]");
    }
  }
  if (model.empty()) return errors::New("usage: pricing cost MODEL [--pricing-file F]");
  auto doc = json::Parse(ReadAll(in));
  if (!doc) return errors::Wrap(doc.error(), "read the token counts");
  pricing::Tokens t;
  struct Count {
    std::string_view key;
    int64_t* field;
  } counts[] = {{"input", &t.input_tokens},
                {"output", &t.output_tokens},
                {"cache_read", &t.cache_read_tokens},
                {"cache_write", &t.cache_write_tokens},
                {"cache_write_1h", &t.cache_write_1h_tokens},
                {"reasoning", &t.reasoning_tokens}};
  for (const Count& c : counts) {
    const json::Value* v = doc->Find(c.key);
    if (v == nullptr || v->is_null()) continue;
    auto n = v->AsInt64();
    if (!n) return errors::Errorf("{} is not a 64-bit integer", c.key);
    *c.field = *n;
  }
  if (const json::Value* rs = doc->Find("request_scoped")) t.request_scoped = rs->AsBool();

  const std::string trimmed(sys::TrimSpace(file));
  auto loaded = pricing::LoadPricer(pricing::Default(), trimmed, !trimmed.empty());
  if (loaded.error) return *loaded.error;
  pricing::Resolution r;
  if (!loaded.pricer.Lookup(model, &r)) {
    return errors::Errorf("model {} is not priced", textquote::Quote(model));
  }
  pricing::CostResult c = pricing::Cost(t, r.rates);
  std::string line = "{\"key\":";
  json::AppendQuoted(line, r.key);
  line += ",\"amount\":" + std::to_string(c.amount.value);
  line += ",\"band_above\":" + std::to_string(c.band_above);
  line += ",\"fallbacks\":[";
  auto fallbacks = c.Fallbacks();
  for (size_t i = 0; i < fallbacks.size(); ++i) {
    if (i > 0) line += ",";
    json::AppendQuoted(line, fallbacks[i]);
  }
  line += "],\"saturated\":";
  line += c.saturated ? "true" : "false";
  line += "}\n";
  out << line;
  return {};
}

Status Format(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 2) return errors::New("usage: pricing format AMOUNT DECIMALS");
  auto amount = ParseInt(args[0], "amount");
  if (!amount) return amount.error();
  auto decimals = ParseInt(args[1], "decimals");
  if (!decimals) return decimals.error();
  int d = *decimals < -1 ? -1 : (*decimals > 100 ? 100 : static_cast<int>(*decimals));
  out << pricing::Microdollars{*amount}.Format(d) << "\n";
  return {};
}

Status LoadCatalogFile(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 1) return errors::New("usage: pricing load-catalog FILE");
  auto bytes = sys::ReadFile(args[0]);
  if (!bytes) return bytes.error();
  auto catalog = pricing::LoadCatalog(*bytes);
  if (!catalog) return catalog.error();
  out << catalog->Size() << " model(s)\n";
  return {};
}

}  // namespace

Status RunPricing(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty()) return errors::New("usage: pricing cost|format|load-catalog ...");
  std::span<const std::string> rest = args.subspan(1);
  if (args[0] == "cost") return Cost(rest, in, out);
  if (args[0] == "format") return Format(rest, out);
  if (args[0] == "load-catalog") return LoadCatalogFile(rest, out);
  return errors::Errorf("unknown pricing subcommand {}", textquote::Quote(args[0]));
}

}  // namespace wispen::devkit
