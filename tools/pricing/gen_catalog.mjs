// Writes the price catalog (internal/pricing/catalog.json) to standard output
// from the installed @pydantic/genai-prices package, read through its own
// exports. Run by tools/pricing/generate, which installs the pinned version
// beside this file; a summary of what the catalog cannot hold goes to
// standard error.
//
//   node gen_catalog.mjs --date YYYY-MM-DD
//
// Mapping onto the catalog (microdollars per million tokens, whole numbers):
// - the database's dollars per million tokens times 1,000,000, computed from
//   the shortest decimal text of each number; the few rates that are not
//   whole at that unit are rounded half up and listed;
// - input_mtok, output_mtok, cache_read_mtok, cache_write_mtok and
//   cache_write_1h_mtok become input, output, cache_read, cache_write and
//   cache_write_1h; other units (audio, images, searches, requests, ...)
//   have no place in the catalog and are counted;
// - tiered prices become bands: one band per distinct tier start of the
//   model, each with the full rate set in force for a prompt above it (the
//   database's tier fires when the prompt's input tokens, cached ones
//   included, exceed the start, which is what a band means);
// - of prices that change by date or time of day, the catalog holds those in
//   force on --date for the larger part of that day;
// - batch, priority and flex variants are left out (the catalog is the
//   standard tier);
// - models without a positive input and output rate are left out.
import { waitForUpdate } from '@pydantic/genai-prices';
import { readFileSync } from 'node:fs';

const PACKAGE = '@pydantic/genai-prices';

// Providers kept, in the order in which they claim a bare model id; a later
// provider listing the same id gets "provider/id". Resellers and hosts of
// other makers' models are left out, so a reported bare name finds its
// maker's price and is not made ambiguous by a reseller's.
const BARE = ['anthropic', 'openai', 'google', 'deepseek', 'mistral', 'x-ai', 'moonshotai', 'zai',
  'zhipuai', 'minimax', 'cohere', 'meta', 'aws', 'azure'];
// Routers whose ids already name the maker: always "provider/id", and only
// for models that no provider above lists. A usage record names its model
// without the router's prefix, so a router's row of a maker's model would
// only stand beside the maker's row as a second, often different, price and
// leave the name ambiguous.
const PREFIXED = ['openrouter'];

// The spelling the catalog's lookup folds a key to: the part after the last
// "/", lower-cased, with dots between digits as dashes.
function folded(key) {
  const part = key.slice(key.lastIndexOf('/') + 1).toLowerCase();
  return part.replace(/(?<=[0-9])\.(?=[0-9])/g, '-');
}

const FIELDS = [
  ['input', 'input_mtok'],
  ['output', 'output_mtok'],
  ['cache_read', 'cache_read_mtok'],
  ['cache_write', 'cache_write_mtok'],
  ['cache_write_1h', 'cache_write_1h_mtok'],
];
const MAPPED = new Set(FIELDS.map(([, k]) => k));

function args() {
  const a = process.argv.slice(2);
  const i = a.indexOf('--date');
  const date = i >= 0 ? a[i + 1] : new Date().toISOString().slice(0, 10);
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date ?? '')) {
    console.error('gen_catalog: --date wants YYYY-MM-DD');
    process.exit(2);
  }
  return { date };
}

const notes = { rounded: [], dropped: new Map(), unmappedUnits: new Map(), variants: 0, timed: 0, routedDuplicates: 0 };

// Dollars per million tokens to microdollars per million tokens, exactly
// from the number's shortest decimal text; rounded half up when not whole.
function micro(usd, where) {
  let s = String(usd);
  let exp = 0;
  const e = s.search(/e/i);
  if (e >= 0) {
    exp = Number(s.slice(e + 1));
    s = s.slice(0, e);
  }
  const dot = s.indexOf('.');
  const frac = dot >= 0 ? s.slice(dot + 1) : '';
  const digits = BigInt((dot >= 0 ? s.slice(0, dot) : s) + frac);
  const scale = 6 + exp - frac.length;  // value = digits * 10^scale
  if (scale >= 0) return Number(digits * 10n ** BigInt(scale));
  const div = 10n ** BigInt(-scale);
  let q = digits / div;
  if ((digits % div) * 2n >= div) q += 1n;
  notes.rounded.push(`${where} ${s}${exp ? 'e' + exp : ''} -> ${q}`);
  return Number(q);
}

// The price of one field for a prompt above `above` tokens (0: the base).
function fieldPrice(v, above) {
  if (typeof v === 'number') return v;
  let p = v.base;
  for (const t of [...v.tiers].sort((a, b) => a.start - b.start)) {
    if (above >= t.start && above > 0) p = t.price;
  }
  return p;
}

function inForce(constraint, at) {
  if (!constraint) return true;
  if (constraint.type === 'start_date') return at >= new Date(`${constraint.start_date}T00:00:00Z`);
  if (constraint.type === 'time_of_date') {
    const sec = (t) => {
      const m = /^(\d{2}):(\d{2}):(\d{2})/.exec(t);
      return m ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : NaN;
    };
    const now = at.getUTCHours() * 3600 + at.getUTCMinutes() * 60 + at.getUTCSeconds();
    const a = sec(constraint.start_time);
    const b = sec(constraint.end_time);
    return b < a ? now >= a || now < b : now >= a && now < b;
  }
  return false;
}

// The prices in force on `date` for the larger part of the day: the
// database's rule (the last entry whose constraint holds) applied at the
// middle of every half hour, the most frequent result kept (ties: the
// earliest).
function pricesOn(model, date) {
  if (!Array.isArray(model.prices)) return model.prices;
  if (model.prices.some((p) => p.constraint?.type === 'time_of_date')) notes.timed++;
  const counts = new Map();
  for (let half = 0; half < 48; half++) {
    const at = new Date(`${date}T00:00:00Z`);
    at.setUTCMinutes(half * 30 + 15);
    let chosen = model.prices[0].prices;
    for (const p of [...model.prices].reverse()) {
      if (inForce(p.constraint, at)) {
        chosen = p.prices;
        break;
      }
    }
    counts.set(chosen, (counts.get(chosen) ?? 0) + 1);
  }
  let best = null;
  let n = -1;
  for (const [p, c] of counts) {
    if (c > n) {
      best = p;
      n = c;
    }
  }
  return best;
}

function rateSet(prices, above, where) {
  const out = {};
  for (const [field, key] of FIELDS) {
    const v = prices[key];
    if (v === undefined || v === null) continue;
    const m = micro(fieldPrice(v, above), `${where} ${key}${above ? ' above ' + above : ''}`);
    if (m > 0 || field === 'input' || field === 'output') out[field] = m;
  }
  return out;
}

function drop(reason, where) {
  const list = notes.dropped.get(reason) ?? [];
  list.push(where);
  notes.dropped.set(reason, list);
}

function convert(provider, model, date) {
  const where = `${provider}/${model.id}`;
  if (model.price_variants?.length) notes.variants++;
  const prices = pricesOn(model, date);
  for (const k of Object.keys(prices)) {
    if (!MAPPED.has(k) && prices[k] !== undefined) {
      notes.unmappedUnits.set(k, (notes.unmappedUnits.get(k) ?? 0) + 1);
    }
  }
  const base = rateSet(prices, 0, where);
  if (!(base.input > 0 && base.output > 0)) {
    drop('no positive input and output rate', where);
    return null;
  }
  const starts = new Set();
  for (const [, key] of FIELDS) {
    const v = prices[key];
    if (v && typeof v === 'object') for (const t of v.tiers) starts.add(t.start);
  }
  const bands = [];
  for (const start of [...starts].sort((a, b) => a - b)) {
    if (start < 1) {
      drop('a tier starting at 0 tokens', where);
      return null;
    }
    const band = rateSet(prices, start, where);
    if (!(band.input > 0 && band.output > 0)) {
      drop('a tier without positive input and output rate', where);
      return null;
    }
    bands.push({ above_tokens: start, ...band });
  }
  const row = { provider, ...base };
  if (bands.length) row.bands = bands;
  return row;
}

// The strings of a model's match rule.
function matchStrings(rule, out = []) {
  if (!rule || typeof rule !== 'object') return out;
  for (const [k, v] of Object.entries(rule)) {
    if (typeof v === 'string') out.push(v);
    else if (Array.isArray(v)) for (const r of v) matchStrings(r, out);
  }
  return out;
}

// The keys of one model. The platform's in-region models carry the id
// "regional.<id>" and match "<route>.<id>" for each route ("us.", "eu.",
// "apac.", ...): they are keyed by the id itself and by each route's name,
// as the platform reports them, so that a routed name finds its own price
// rather than the global route's.
function keysOf(provider, model) {
  if (provider !== 'aws' || !model.id.startsWith('regional.')) return [model.id];
  const bare = model.id.slice('regional.'.length);
  const keys = [bare];
  for (const s of matchStrings(model.match)) {
    const dot = s.indexOf('.');
    if (dot <= 0) continue;
    const route = s.slice(0, dot);
    if (!/^[a-z]{2,4}(-[a-z]{2,4})?$/.test(route) || route === bare.slice(0, bare.indexOf('.'))) continue;
    if (!bare.startsWith(s.slice(dot + 1))) continue;
    const key = `${route}.${bare}`;
    if (!keys.includes(key)) keys.push(key);
  }
  return keys;
}

async function main() {
  const { date } = args();
  // The installed package's own version field (the package exports no
  // package.json, so it is read from the folder npm installed it into).
  const pkg = JSON.parse(readFileSync(new URL(`./node_modules/${PACKAGE}/package.json`, import.meta.url), 'utf8'));
  const providers = await waitForUpdate();
  const byId = new Map(providers.map((p) => [p.id, p]));
  const models = {};
  const makers = new Set();
  for (const id of [...BARE, ...PREFIXED]) {
    const p = byId.get(id);
    if (!p) {
      console.error(`gen_catalog: the database has no provider ${id}`);
      process.exit(1);
    }
    for (const m of p.models) {
      const row = convert(id, m, date);
      if (!row) continue;
      const routed = PREFIXED.includes(id);
      if (routed && makers.has(folded(m.id))) {
        notes.routedDuplicates++;
        continue;
      }
      for (const name of keysOf(id, m)) {
        if (!routed) makers.add(folded(name));
        let key = routed ? `${id}/${name}` : name;
        if (key in models) key = `${id}/${name}`;
        if (key in models) {
          drop('a second entry under one key', `${id}/${name}`);
          continue;
        }
        models[key] = row;
      }
    }
  }
  const sorted = {};
  for (const k of Object.keys(models).sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))))) {
    sorted[k] = models[k];
  }
  const doc = {
    schema_version: 1,
    source: {
      name: `${PACKAGE} ${pkg.version}`,
      version: pkg.version,
      license: pkg.license,
      url: `npm:${PACKAGE}@${pkg.version}`,
      fetched_at: date,
    },
    generated_at: date,
    unit: 'microdollars per million tokens',
    models: sorted,
  };
  process.stdout.write(JSON.stringify(doc, null, 2) + '\n');

  const left = providers.filter((p) => !BARE.includes(p.id) && !PREFIXED.includes(p.id));
  console.error(`${Object.keys(sorted).length} entries from ${BARE.length + PREFIXED.length} providers of ${PACKAGE} ${pkg.version}, prices of ${date}`);
  console.error(`providers left out (resellers and hosts): ${left.map((p) => p.id).join(', ')}`);
  for (const [reason, list] of notes.dropped) console.error(`left out, ${reason}: ${list.length} (${list.slice(0, 8).join(', ')}${list.length > 8 ? ', ...' : ''})`);
  console.error(`units the catalog has no rate for (models): ${[...notes.unmappedUnits].map(([k, n]) => `${k} ${n}`).join(', ') || 'none'}`);
  console.error(`router rows of models a maker lists, left out: ${notes.routedDuplicates}`);
  console.error(`models with batch/priority/flex variants (standard rates kept): ${notes.variants}`);
  console.error(`models with time-of-day prices (rates in force most of the day kept): ${notes.timed}`);
  console.error(`rates rounded to whole microdollars per million tokens: ${notes.rounded.length}`);
  for (const r of notes.rounded) console.error(`  ${r}`);
}

await main();
