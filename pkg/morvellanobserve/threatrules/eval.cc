#include "pkg/morvellanobserve/threatrules/eval.h"

#include <algorithm>
#include <numeric>

#include <fmt/core.h>

#include "pkg/morvellanobserve/event/subrecord_json.h"
#include "pkg/morvellanobserve/threatrules/correlate.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

// Conditions by event action: each action's list merges the conditions that
// name it with those that name none; `any` serves unnamed actions.
struct ActionIndex {
  std::map<std::string, std::vector<size_t>, std::less<>> by;
  std::vector<size_t> any;
};

ActionIndex IndexActions(const std::vector<const Matcher*>& conds) {
  ActionIndex idx;
  for (size_t k = 0; k < conds.size(); ++k)
    if (!conds[k]->actions) idx.any.push_back(k);
  for (size_t k = 0; k < conds.size(); ++k) {
    if (!conds[k]->actions) continue;
    for (const auto& a : *conds[k]->actions) {
      auto it = idx.by.find(a);
      if (it == idx.by.end()) it = idx.by.emplace(a, idx.any).first;
      it->second.push_back(k);
    }
  }
  for (auto& [a, list] : idx.by) std::sort(list.begin(), list.end());
  return idx;
}

const std::vector<size_t>& Candidates(const ActionIndex& idx, std::string_view action) {
  auto it = idx.by.find(action);
  return it == idx.by.end() ? idx.any : it->second;
}

std::string SessionOf(const Event& e) { return e.session ? e.session->id : ""; }

}  // namespace

std::shared_ptr<const HostRecord> DefaultScanEventRecord(const Event& ev) {
  return EventRecord(std::make_shared<const Event>(ev));
}

std::vector<std::shared_ptr<const cel::CheckedAst>> CompiledRule::CheckedExpressions() const {
  std::vector<std::shared_ptr<const cel::CheckedAst>> out;
  if (match_) out.push_back(match_->ast);
  for (const auto& s : steps_) out.push_back(s->ast);
  return out;
}

Result<CompiledRule> Compile(std::shared_ptr<Rule> rule) {
  if (!rule->validated)
    if (auto st = rule->Validate(); !st) return st.error();
  CompiledRule cr;
  MatchScope* scope = rule->lib ? rule->lib->scope.get() : nullptr;
  if (rule->correlation) {
    const auto& steps = rule->correlation->steps;
    for (size_t i = 0; i < steps.size(); ++i) {
      auto m = CompileMatcher(scope, steps[i].match);
      if (!m) return errors::Wrap(m.error(), "correlation.steps[{}] ({})", i, steps[i].id);
      cr.derived_ = cr.derived_ || (*m)->derived;
      cr.steps_.push_back(*m);
    }
    if (cr.derived_) {
      for (auto& s : cr.steps_) {
        if (s->derived) continue;
        auto copy = std::make_shared<Matcher>(*s);
        copy->derived = true;
        s = copy;
      }
    }
    auto w = rule->correlation->ParseWindow();
    if (!w) return errors::Wrap(w.error(), "correlation.window");
    cr.window_ = *w;
    cr.any_order_ = rule->correlation->AnyOrder();
  } else {
    auto m = CompileMatcher(scope, rule->match);
    if (!m) return errors::Wrap(m.error(), "match");
    cr.match_ = *m;
    cr.derived_ = (*m)->derived;
  }
  cr.rule_ = std::move(rule);
  return cr;
}

struct Scanner::Index {
  ActionIndex idx;
};

Scanner::Scanner(const std::vector<CompiledRule>& rules)
    : rules_(rules), per_rule_(rules.size()), per_rule_at_(rules.size()), corr_failures_(rules.size()) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].correlated()) {
      any_correlated_ = true;
    } else {
      single_.push_back(i);
      conds_.push_back(rules[i].match().get());
    }
  }
  index_ = std::make_shared<Index>(Index{IndexActions(conds_)});
  if (any_correlated_) steps_ = StepTable::New(rules);
}

Scanner::~Scanner() = default;

void Scanner::Add(const Event& ev) {
  const size_t at = added_++;
  if (single_.empty() && !any_correlated_) return;
  const auto& shared = Env();
  if (!shared) {
    for (size_t k : single_) out_.failures.push_back({rules_[k].rule().id, ev.event.id, SessionOf(ev), shared.error()});
    for (size_t k = 0; k < rules_.size(); ++k)
      if (rules_[k].correlated())
        corr_failures_[k].push_back({rules_[k].rule().id, ev.event.id, SessionOf(ev), shared.error()});
    if (steps_) steps_->Skip(ev);
    return;
  }
  EventInput input(shared->adapter, ScanEventRecord(ev));
  for (size_t pos : Candidates(index_->idx, ev.event.action)) {
    const Matcher& m = *conds_[pos];
    const CompiledRule& cr = rules_[single_[pos]];
    const EventActivation& act = input.Activation(m);
    auto r = EvalMatchOn(ProgramFor(m, act), act);
    if (!r) {
      out_.failures.push_back({cr.rule().id, ev.event.id, SessionOf(ev), r.error()});
    } else if (*r) {
      const Rule& rule = cr.rule();
      per_rule_[single_[pos]].push_back(
          Finding{rule.id, rule.title, rule.severity, rule.posture, SessionOf(ev), rule.emit.reason, {ev}});
      per_rule_at_[single_[pos]].push_back(at);
    }
  }
  if (steps_) steps_->Fill(ev, input);
}

bool Scanner::CanJudge() const { return static_cast<bool>(Env()); }

namespace {

// The record the rules read an event through; the default one holds the
// event itself rather than a copy.
std::shared_ptr<const HostRecord> ScanRecordOf(Event&& ev) {
  using Fn = std::shared_ptr<const HostRecord> (*)(const Event&);
  const Fn* fn = ScanEventRecord.target<Fn>();
  if (fn != nullptr && *fn == &DefaultScanEventRecord) return EventRecord(std::make_shared<const Event>(std::move(ev)));
  return ScanEventRecord(ev);
}

}  // namespace

bool Scanner::Reaches(std::string_view action) const {
  if (single_.empty() && !any_correlated_) return false;
  return !Candidates(index_->idx, action).empty() || (steps_ && steps_->Reaches(action));
}

EventVerdicts Scanner::Judge(Event&& ev) const {
  EventVerdicts out;
  if (single_.empty() && !any_correlated_) return out;
  const auto& shared = Env();
  if (!shared) return out;
  const std::string action = ev.event.action;
  const std::vector<size_t>& singles = Candidates(index_->idx, action);
  const bool steps = steps_ && steps_->Reaches(action);
  // Most events reach no condition by their action: their record is never
  // built.
  if (singles.empty() && !steps) return out;
  EventInput input(shared->adapter, ScanRecordOf(std::move(ev)));
  for (size_t pos : singles) {
    const Matcher& m = *conds_[pos];
    const EventActivation& act = input.Activation(m);
    auto r = EvalMatchOn(ProgramFor(m, act), act);
    if (!r) out.singles.push_back({static_cast<uint32_t>(pos), r.error()});
    else if (*r) out.singles.push_back({static_cast<uint32_t>(pos), std::nullopt});
  }
  if (steps) steps_->Judge(action, input, out.steps);
  return out;
}

void Scanner::Take(const std::string& session, EventVerdicts&& verdicts,
                   const std::function<std::shared_ptr<const Event>()>& event) {
  const size_t at = added_++;
  if (single_.empty() && !any_correlated_) return;
  std::shared_ptr<const Event> ev;
  bool asked = false;
  auto get = [&]() -> std::shared_ptr<const Event> {
    if (!asked) {
      asked = true;
      ev = event();
    }
    return ev;
  };
  for (RuleVerdict& v : verdicts.singles) {
    if (!get()) break;
    const CompiledRule& cr = rules_[single_[v.at]];
    if (v.err) {
      out_.failures.push_back({cr.rule().id, ev->event.id, session, std::move(*v.err)});
    } else {
      const Rule& rule = cr.rule();
      per_rule_[single_[v.at]].push_back(
          Finding{rule.id, rule.title, rule.severity, rule.posture, session, rule.emit.reason, {*ev}});
      per_rule_at_[single_[v.at]].push_back(at);
    }
  }
  // By reference: a std::function holds a reference_wrapper in place, where
  // the lambda itself would be copied to the heap for every event.
  if (steps_) steps_->Take(session, std::move(verdicts.steps), std::ref(get));
}

ScanOutput Scanner::Finish() {
  ScanOutput out = std::move(out_);
  for (size_t k = 0; k < rules_.size(); ++k) {
    if (steps_ && rules_[k].correlated()) {
      const std::string& id = rules_[k].rule().id;
      auto found = steps_->Findings(
          k,
          [&](const std::string& event_id, const std::string& session_id, const Error& err) {
            corr_failures_[k].push_back({id, event_id, session_id, err});
          },
          &per_rule_at_[k]);
      for (auto& f : found) per_rule_[k].push_back(std::move(f));
    }
    for (auto& f : corr_failures_[k]) out.failures.push_back(std::move(f));
    for (auto& f : per_rule_[k]) out.findings.push_back(std::move(f));
    out.at.insert(out.at.end(), per_rule_at_[k].begin(), per_rule_at_[k].end());
  }
  return out;
}

ScanOutput Scan(const std::vector<CompiledRule>& rules, const std::vector<Event>& events) {
  Scanner scanner(rules);
  for (const Event& ev : events) scanner.Add(ev);
  return scanner.Finish();
}

Result<std::string> CompiledRule::Evaluate(const std::vector<Event>& events) const {
  auto out = Scan({*this}, events);
  if (!out.findings.empty()) return std::string("match");
  if (!out.failures.empty()) return out.failures.front().err;
  return std::string("no_match");
}

Result<bool> EvalAlone(const Matcher& m, const Event& event) {
  const auto& shared = Env();
  if (!shared) return shared.error();
  Event copy = event;
  if (m.actions && !m.actions->contains(copy.event.action)) return false;
  EventInput input(shared->adapter, ScanEventRecord(copy));
  const EventActivation& act = input.Activation(m);
  return EvalMatchOn(ProgramFor(m, act), act);
}

bool EventKeyLess(const EventKey& a, const EventKey& b) {
  if (a.at.unix_seconds != b.at.unix_seconds) return a.at.unix_seconds < b.at.unix_seconds;
  if (a.at.nanos != b.at.nanos) return a.at.nanos < b.at.nanos;
  if ((a.seq == 0) != (b.seq == 0)) return a.seq == 0;
  if (a.seq != b.seq) return a.seq < b.seq;
  return a.idx < b.idx;
}

void SortEvents(std::vector<Event>& events) {
  if (events.size() < 2) return;
  std::vector<EventKey> keys(events.size());
  Time last;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!events[i].timestamp.empty()) {
      auto t = DefaultParseTimestamp(events[i].timestamp);
      if (t) last = *t;
    }
    keys[i] = {last, events[i].sequence, i};
  }
  std::sort(keys.begin(), keys.end(), EventKeyLess);
  std::vector<Event> sorted;
  sorted.reserve(events.size());
  for (const auto& k : keys) sorted.push_back(std::move(events[k.idx]));
  events = std::move(sorted);
}

int SeverityRank(std::string_view s) {
  if (s == "low") return 1;
  if (s == "medium") return 2;
  if (s == "high") return 3;
  if (s == "critical") return 4;
  return 0;
}

void SortFindings(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    int ra = SeverityRank(a.severity), rb = SeverityRank(b.severity);
    if (ra != rb) return ra > rb;
    return a.rule_id < b.rule_id;
  });
}

std::vector<RuleFailures> FailuresByRule(const std::vector<ScanFailure>& failures) {
  std::vector<RuleFailures> out;
  std::map<std::string, size_t, std::less<>> at;
  for (const auto& f : failures) {
    auto it = at.find(f.rule_id);
    if (it == at.end()) {
      at.emplace(f.rule_id, out.size());
      out.push_back({f.rule_id, 1, f});
    } else {
      out[it->second].events++;
    }
  }
  return out;
}

std::vector<Finding> FilterBySeverity(const std::vector<Finding>& findings, int min_rank) {
  std::vector<Finding> out;
  for (const auto& f : findings)
    if (SeverityRank(f.severity) >= min_rank) out.push_back(f);
  return out;
}

int64_t CountAtOrAbove(const std::vector<Finding>& findings, int rank) {
  return std::count_if(findings.begin(), findings.end(),
                       [&](const Finding& f) { return SeverityRank(f.severity) >= rank; });
}

void WriteFinding(json::Writer& w, const Finding& f) {
  w.BeginObject();
  w.Key("rule_id");
  w.String(f.rule_id);
  w.Key("title");
  w.String(f.title);
  w.Key("severity");
  w.String(f.severity);
  w.Key("posture");
  w.String(f.posture);
  if (!f.session_id.empty()) {
    w.Key("session_id");
    w.String(f.session_id);
  }
  w.Key("reason");
  w.String(f.reason);
  w.Key("events");
  w.BeginArray();
  for (const auto& e : f.events) EncodeEvent(w, e);
  w.EndArray();
  w.EndObject();
}

// The replaceable entry points declared in eval.h, defined once here
// rather than in every file that includes it.
std::function<std::shared_ptr<const HostRecord>(const Event&)> ScanEventRecord =
    DefaultScanEventRecord;

}  // namespace wispen::morvellanobserve::threatrules
