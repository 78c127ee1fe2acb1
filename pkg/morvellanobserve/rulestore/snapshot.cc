#include "pkg/morvellanobserve/rulestore/snapshot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::rulestore {

namespace tr = threatrules;

namespace {

std::string ShortDigest(std::string_view data) {
  auto d = crypto::Sha256(data);
  return crypto::Hex(d.data(), 8);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

}  // namespace

std::string EventID(const Event& event) { return ShortDigest(MarshalEvent(event)); }

std::string SequenceID(const std::vector<std::string>& event_ids) {
  return ShortDigest(Join(event_ids, "+"));
}

std::string EventLabel(const Event& e) {
  std::string s = e.event.action;
  if (e.command && !e.command->command.empty())
    s += " " + e.command->command;
  else if (e.file && !e.file->path.empty())
    s += " " + e.file->path;
  else if (e.mcp && (!e.mcp->server.empty() || !e.mcp->tool.empty()))
    s += " " + e.mcp->server + "/" + e.mcp->tool;
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out;
}

std::vector<EventSequence> FixtureSequences(const std::vector<std::shared_ptr<tr::Rule>>& rules) {
  std::vector<EventSequence> out;
  for (const auto& r : rules)
    for (const auto& f : r->tests) out.push_back({r->id + ": " + f.name, f.events});
  // Then the fixtures of the rules' predicate libraries, each library once;
  // a fixture that tests a condition text brings no events.
  std::set<const tr::PredicateLibrary*> seen;
  for (const auto& r : rules) {
    const tr::PredicateLibrary* defs = tr::DefinitionsOf(r->lib.get());
    if (!defs || !seen.insert(defs).second) continue;
    for (auto& [name, test] : defs->Fixtures())
      if (!test.events.empty()) out.push_back({name + ": " + test.name, std::move(test.events)});
  }
  return out;
}

Result<Snapshot> TakeSnapshot(const std::vector<std::shared_ptr<tr::Rule>>& rules,
                              const std::vector<EventSequence>& sequences) {
  struct Named {
    std::string name;
    std::shared_ptr<const tr::Matcher> m;
  };
  std::vector<Named> named;
  std::vector<tr::CompiledRule> correlated;
  std::set<std::string> seen_ids;
  for (const auto& r : rules) {
    if (!seen_ids.insert(r->id).second)
      return errors::Errorf("rule {} is listed twice", tr::Quote(r->id));
    auto c = tr::Compile(r);
    if (!c) return errors::Wrap(c.error(), "rule {}", tr::Quote(r->id));
    if (c->correlated()) {
      const auto& steps = r->correlation->steps;
      for (size_t i = 0; i < c->steps().size() && i < steps.size(); ++i)
        named.push_back({r->id + "#" + steps[i].id, c->steps()[i]});
      correlated.push_back(std::move(*c));
    } else {
      named.push_back({r->id, c->match()});
    }
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.name < b.name; });
  std::sort(correlated.begin(), correlated.end(),
            [](const tr::CompiledRule& a, const tr::CompiledRule& b) {
              return a.rule().id < b.rule().id;
            });
  Snapshot s;
  s.format = 2;
  for (const auto& n : named) s.matchers.push_back(n.name);
  for (const auto& c : correlated) s.correlations.push_back(c.rule().id);

  auto fail = [&](const std::string& what, const std::string& on, const Error& err) {
    if (s.errors == 0) s.first_error = fmt::format("{} on {}: {}", what, on, err.Message());
    ++s.errors;
  };
  std::set<std::string> events_met, sequences_met;
  for (const auto& seq : sequences) {
    std::vector<std::string> ids;
    for (const auto& e : seq.events) {
      std::string id = EventID(e);
      ids.push_back(id);
      if (!events_met.insert(id).second) continue;
      EventVerdicts v{id, EventLabel(e), {}, {}};
      for (const auto& n : named) {
        if (n.m->actions && !n.m->actions->contains(e.event.action)) continue;
        auto got = tr::EvalAlone(*n.m, e);
        if (!got) {
          v.failed.push_back(n.name);
          fail(n.name, v.label, got.error());
        } else if (*got) {
          v.matches.push_back(n.name);
        }
      }
      s.events.push_back(std::move(v));
    }
    if (correlated.empty() || seq.events.empty()) continue;
    std::string sid = SequenceID(ids);
    if (!sequences_met.insert(sid).second) continue;
    SequenceVerdicts q{sid, seq.label, {}, {}};
    tr::ScanOutput got = tr::Scan(correlated, seq.events);
    for (const auto& f : got.findings) {
      std::vector<std::string> fids;
      for (const auto& e : f.events) fids.push_back(EventID(e));
      q.found.push_back(f.rule_id + " " + Join(fids, "+"));
    }
    std::set<std::string> failed;
    for (const auto& f : got.failures) {
      failed.insert(f.rule_id);
      fail(f.rule_id, seq.label, f.err);
    }
    q.failed.assign(failed.begin(), failed.end());
    std::sort(q.found.begin(), q.found.end());
    s.sequences.push_back(std::move(q));
  }
  std::sort(s.events.begin(), s.events.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(s.sequences.begin(), s.sequences.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return s;
}

namespace {

std::string LabelOf(const Snapshot& s, const std::string& id) {
  auto it =
      std::lower_bound(s.events.begin(), s.events.end(), id,
                       [](const EventVerdicts& e, const std::string& key) { return e.id < key; });
  if (it != s.events.end() && it->id == id) return it->label;
  return id;
}

// The rule id and the reference of one `found` text of a sequence.
std::pair<std::string, EventRef> Finding(const Snapshot& s, const SequenceVerdicts& q,
                                         const std::string& text) {
  auto blank = text.find(' ');
  std::string rule = text.substr(0, blank);
  std::string rest = blank == std::string::npos ? "" : text.substr(blank + 1);
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    auto plus = rest.find('+', start);
    labels.push_back(LabelOf(
        s, rest.substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return {rule, EventRef{q.id + " " + rest, q.label + ": " + Join(labels, " \xe2\x86\x92 ")}};
}

bool Has(const std::vector<std::string>& list, const std::string& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

}  // namespace

SnapshotDiff Diff(const Snapshot& b, const Snapshot& a) {
  SnapshotDiff d;
  std::map<std::string, MatcherChange> changes;
  auto change = [&](const std::string& name) -> MatcherChange& {
    auto& c = changes[name];
    c.matcher = name;
    return c;
  };
  for (const auto& m : b.matchers)
    if (!Has(a.matchers, m)) change(m).removed = true;
  for (const auto& m : a.matchers)
    if (!Has(b.matchers, m)) change(m).added = true;
  bool failures = !((b.format < 2 && b.errors > 0) || (a.format < 2 && a.errors > 0));
  std::map<std::string, const EventVerdicts*> after_events;
  for (const auto& e : a.events) after_events[e.id] = &e;
  for (const auto& e : b.events) {
    auto it = after_events.find(e.id);
    if (it == after_events.end()) {
      ++d.only_before;
      continue;
    }
    ++d.compared;
    const EventVerdicts& x = *it->second;
    EventRef ref{e.id, e.label};
    for (const auto& m : e.matches)
      if (!Has(x.matches, m)) change(m).lost.push_back(ref);
    for (const auto& m : x.matches)
      if (!Has(e.matches, m)) change(m).gained.push_back(ref);
    if (failures) {
      for (const auto& m : x.failed)
        if (!Has(e.failed, m)) change(m).failing.push_back(ref);
      for (const auto& m : e.failed)
        if (!Has(x.failed, m)) change(m).recovered.push_back(ref);
    }
  }
  d.only_after = static_cast<int64_t>(a.events.size()) - d.compared;
  if (b.format >= 2 && a.format >= 2) {
    for (const auto& c : b.correlations)
      if (!Has(a.correlations, c)) change(c).removed = true;
    for (const auto& c : a.correlations)
      if (!Has(b.correlations, c)) change(c).added = true;
    std::map<std::string, const SequenceVerdicts*> after_seqs;
    for (const auto& q : a.sequences) after_seqs[q.id] = &q;
    for (const auto& q : b.sequences) {
      auto it = after_seqs.find(q.id);
      if (it == after_seqs.end()) {
        ++d.sequences_only_before;
        continue;
      }
      ++d.sequences;
      const SequenceVerdicts& x = *it->second;
      for (const auto& t : q.found)
        if (!Has(x.found, t)) {
          auto [rule, ref] = Finding(b, q, t);
          change(rule).lost.push_back(ref);
        }
      for (const auto& t : x.found)
        if (!Has(q.found, t)) {
          auto [rule, ref] = Finding(a, x, t);
          change(rule).gained.push_back(ref);
        }
      EventRef ref{q.id, q.label};
      for (const auto& r : x.failed)
        if (!Has(q.failed, r)) change(r).failing.push_back(ref);
      for (const auto& r : q.failed)
        if (!Has(x.failed, r)) change(r).recovered.push_back(ref);
    }
    d.sequences_only_after = static_cast<int64_t>(a.sequences.size()) - d.sequences;
    if (a.sequences.empty() || b.sequences.empty())
      d.sequences_only_before = d.sequences_only_after = 0;
  }
  auto by_label = [](const EventRef& x, const EventRef& y) {
    return x.label != y.label ? x.label < y.label : x.id < y.id;
  };
  for (auto& [name, c] : changes) {
    for (auto* list : {&c.gained, &c.lost, &c.failing, &c.recovered})
      std::sort(list->begin(), list->end(), by_label);
    d.changes.push_back(std::move(c));
  }
  return d;
}

namespace {

json::Value Strings(const std::vector<std::string>& list) {
  if (list.empty()) return json::Value();
  std::vector<json::Value> items;
  for (const auto& s : list) items.push_back(json::Value::String(s));
  return json::Value::Array(std::move(items));
}

json::Value Refs(const std::vector<EventRef>& refs) {
  if (refs.empty()) return json::Value();
  std::vector<json::Value> items;
  for (const auto& r : refs)
    items.push_back(json::Value::Object(
        {{"ID", json::Value::String(r.id)}, {"Label", json::Value::String(r.label)}}));
  return json::Value::Array(std::move(items));
}

}  // namespace

json::Value SnapshotJSON(const Snapshot& s) {
  json::Value v = json::Value::Object();
  if (s.format != 0) v.Set("format", json::Value::Int(s.format));
  v.Set("matchers", Strings(s.matchers));
  if (!s.correlations.empty()) v.Set("correlations", Strings(s.correlations));
  json::Value events;
  if (!s.events.empty()) {
    events = json::Value::Array();
    for (const auto& e : s.events) {
      json::Value o = json::Value::Object(
          {{"id", json::Value::String(e.id)}, {"label", json::Value::String(e.label)}});
      if (!e.matches.empty()) o.Set("matches", Strings(e.matches));
      if (!e.failed.empty()) o.Set("failed", Strings(e.failed));
      events.Append(std::move(o));
    }
  }
  v.Set("events", std::move(events));
  if (!s.sequences.empty()) {
    json::Value seqs = json::Value::Array();
    for (const auto& q : s.sequences) {
      json::Value o = json::Value::Object(
          {{"id", json::Value::String(q.id)}, {"label", json::Value::String(q.label)}});
      if (!q.found.empty()) o.Set("found", Strings(q.found));
      if (!q.failed.empty()) o.Set("failed", Strings(q.failed));
      seqs.Append(std::move(o));
    }
    v.Set("sequences", std::move(seqs));
  }
  if (s.errors != 0) v.Set("errors", json::Value::Int(s.errors));
  if (!s.first_error.empty()) v.Set("first_error", json::Value::String(s.first_error));
  return v;
}

json::Value DiffJSON(const SnapshotDiff& d) {
  json::Value v =
      json::Value::Object({{"Compared", json::Value::Int(d.compared)},
                           {"OnlyBefore", json::Value::Int(d.only_before)},
                           {"OnlyAfter", json::Value::Int(d.only_after)},
                           {"Sequences", json::Value::Int(d.sequences)},
                           {"SequencesOnlyBefore", json::Value::Int(d.sequences_only_before)},
                           {"SequencesOnlyAfter", json::Value::Int(d.sequences_only_after)}});
  json::Value changes;
  if (!d.changes.empty()) {
    changes = json::Value::Array();
    for (const auto& c : d.changes)
      changes.Append(json::Value::Object({{"Matcher", json::Value::String(c.matcher)},
                                          {"Added", json::Value::Bool(c.added)},
                                          {"Removed", json::Value::Bool(c.removed)},
                                          {"Gained", Refs(c.gained)},
                                          {"Lost", Refs(c.lost)},
                                          {"Failing", Refs(c.failing)},
                                          {"Recovered", Refs(c.recovered)}}));
  }
  v.Set("Changes", std::move(changes));
  return v;
}

namespace {

Status ReadStrings(const json::Value* v, std::string_view key, std::vector<std::string>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return errors::Errorf("{}: not a list", key);
  for (const auto& item : v->items()) {
    if (!item.is_string()) return errors::Errorf("{}: not a list of texts", key);
    out.push_back(item.text());
  }
  return {};
}

Status ReadText(const json::Value* v, std::string_view key, std::string& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errors::Errorf("{}: not a text", key);
  out = v->text();
  return {};
}

Status ReadInt(const json::Value* v, std::string_view key, int64_t& out) {
  if (!v || v->is_null()) return {};
  auto n = v->AsInt64();
  if (!n) return errors::Errorf("{}: not an integer", key);
  out = *n;
  return {};
}

template <class T>
Status ReadEntries(const json::Value* v, std::string_view key, std::string_view list_key,
                   std::vector<T>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return errors::Errorf("{}: not a list", key);
  for (const auto& item : v->items()) {
    if (!item.is_object()) return errors::Errorf("{}: not a list of objects", key);
    T t;
    if (auto st = ReadText(item.Find("id"), "id", t.id); !st) return st;
    if (auto st = ReadText(item.Find("label"), "label", t.label); !st) return st;
    if constexpr (std::is_same_v<T, EventVerdicts>) {
      if (auto st = ReadStrings(item.Find(list_key), list_key, t.matches); !st) return st;
    } else {
      if (auto st = ReadStrings(item.Find(list_key), list_key, t.found); !st) return st;
    }
    if (auto st = ReadStrings(item.Find("failed"), "failed", t.failed); !st) return st;
    out.push_back(std::move(t));
  }
  return {};
}

void Indent(std::string& out, const json::Value& v, int unit, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(unit * d), ' ');
  };
  switch (v.kind()) {
    case json::Kind::kNull:
      out += "null";
      break;
    case json::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case json::Kind::kNumber:
      out += v.text();
      break;
    case json::Kind::kString:
      json::AppendQuoted(out, v.text());
      break;
    case json::Kind::kArray:
      if (v.items().empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        Indent(out, v.items()[i], unit, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    case json::Kind::kObject:
      if (v.members().empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        json::AppendQuoted(out, v.members()[i].key);
        out += ": ";
        Indent(out, v.members()[i].value, unit, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
  }
}

}  // namespace

Result<Snapshot> ParseSnapshot(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return errors::New("not a JSON object");
  Snapshot s;
  if (auto st = ReadInt(v->Find("format"), "format", s.format); !st) return st.error();
  if (auto st = ReadStrings(v->Find("matchers"), "matchers", s.matchers); !st) return st.error();
  if (auto st = ReadStrings(v->Find("correlations"), "correlations", s.correlations); !st)
    return st.error();
  if (auto st = ReadEntries(v->Find("events"), "events", "matches", s.events); !st)
    return st.error();
  if (auto st = ReadEntries(v->Find("sequences"), "sequences", "found", s.sequences); !st)
    return st.error();
  if (auto st = ReadInt(v->Find("errors"), "errors", s.errors); !st) return st.error();
  if (auto st = ReadText(v->Find("first_error"), "first_error", s.first_error); !st)
    return st.error();
  return s;
}

std::string IndentJSON(const json::Value& v, int indent) {
  std::string out;
  Indent(out, v, indent, 0);
  return out;
}

}  // namespace wispen::morvellanobserve::rulestore
