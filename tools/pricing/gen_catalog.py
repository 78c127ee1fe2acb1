#!/usr/bin/env python3
"""Generates internal/pricing/catalog.json from a model price list.

The input is a price list in the common published per-token form: one JSON
object from model name to an entry with the entry's provider label and costs
in US dollars per token ("input_cost_per_token", "output_cost_per_token",
"cache_read_input_token_cost", "cache_creation_input_token_cost",
"cache_creation_input_token_cost_above_1hr", and the same names with a
"_above_<N>k_tokens" suffix for long-context bands). Only chat models of the
provider labels below are kept. Costs are read as exact decimals from the
JSON text and turned into whole microdollars per million tokens; an entry
whose costs are not whole at that unit is skipped with a note on stderr.

Run once by a developer when the list is refreshed; the build and the tests
never run it and nothing is downloaded:

  tools/pricing/gen_catalog.py LIST.json --name NAME --url URL \
      [--commit HEX] --fetched YYYY-MM-DD --generated YYYY-MM-DD \
      > internal/pricing/catalog.json
"""

import argparse
import decimal
import json
import re
import sys

PROVIDERS = {
    "anthropic", "openai", "bedrock_converse", "bedrock", "openrouter", "mistral", "xai",
    "vertex_ai-anthropic_models", "vertex_ai-language-models", "vertex_ai", "dashscope",
    "gemini", "deepseek", "zai", "moonshot", "minimax",
}
PROVIDER_KEY = "litellm_provider"
BASE = {
    "input": "input_cost_per_token",
    "output": "output_cost_per_token",
    "cache_read": "cache_read_input_token_cost",
    "cache_write": "cache_creation_input_token_cost",
    "cache_write_1h": "cache_creation_input_token_cost_above_1hr",
}
BAND_SUFFIX = re.compile(r"^(?P<field>.+)_above_(?P<n>\d+)k_tokens$")


def micro_per_mtok(value):
    """Dollars per token as microdollars per million tokens, or None."""
    if value is None:
        return 0
    d = decimal.Decimal(value) * decimal.Decimal(10) ** 12
    if d != d.to_integral_value():
        return None
    return int(d)


def rate_set(entry, suffix):
    out = {}
    for field, key in BASE.items():
        v = micro_per_mtok(entry.get(key + suffix))
        if v is None:
            return None
        if v or field in ("input", "output"):
            out[field] = v
    return out


def convert(name, entry):
    base = rate_set(entry, "")
    if base is None or base["input"] <= 0 or base["output"] <= 0:
        return None
    row = {"provider": entry[PROVIDER_KEY]}
    row.update(base)
    thresholds = sorted({int(m.group("n")) * 1000 for k in entry
                         if (m := BAND_SUFFIX.match(k))})
    bands = []
    for t in thresholds:
        band = rate_set(entry, "_above_%dk_tokens" % (t // 1000))
        if band is None or band["input"] <= 0 or band["output"] <= 0:
            return None
        bands.append({"above_tokens": t, **band})
    if bands:
        row["bands"] = bands
    return row


def main():
    p = argparse.ArgumentParser()
    p.add_argument("list")
    p.add_argument("--name", required=True)
    p.add_argument("--license", default="MIT")
    p.add_argument("--url", required=True)
    p.add_argument("--commit", default="")
    p.add_argument("--fetched", required=True)
    p.add_argument("--generated", required=True)
    a = p.parse_args()
    with open(a.list, encoding="utf-8") as f:
        data = json.load(f, parse_float=str, parse_int=str)
    models = {}
    for name in sorted(data):
        entry = data[name]
        if not isinstance(entry, dict) or entry.get(PROVIDER_KEY) not in PROVIDERS:
            continue
        if entry.get("mode", "chat") != "chat":
            continue
        row = convert(name, entry)
        if row is None:
            print("skipped %s: rates not whole microdollars per million tokens" % name,
                  file=sys.stderr)
            continue
        models[name] = row
    source = {"name": a.name, "license": a.license, "url": a.url}
    if a.commit:
        source["commit"] = a.commit
    source["fetched_at"] = a.fetched
    doc = {
        "schema_version": 1,
        "source": source,
        "generated_at": a.generated,
        "unit": "microdollars per million tokens",
        "models": models,
    }
    json.dump(doc, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
