#include "pkg/morvellanobserve/threatrules/correlate.h"

#include <algorithm>

#include "pkg/morvellanobserve/threatrules/eval.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

constexpr uint8_t kUnasked = 0, kHolds = 1, kFails = 2, kError = 3;

std::string SessionKey(const Event& e) { return e.session ? e.session->id : ""; }

// Matching in sequence: each step takes the earliest event strictly after
// the previous step's, starts tried from the earliest; cursors make the whole
// match one pass per step.
std::optional<std::vector<size_t>> InSequence(size_t steps, size_t length, int64_t window,
                                              const std::function<bool(size_t, size_t)>& holds_at,
                                              const std::function<std::optional<int64_t>(size_t)>& time_at) {
  struct Cursor {
    size_t scanned = 0;
    size_t hit = 0;  // one more than the cached hit's position; 0 for none
  };
  std::vector<Cursor> cur(steps);
  auto next_hit = [&](size_t step, size_t after) -> std::optional<size_t> {
    Cursor& c = cur[step];
    if (c.hit != 0 && after < c.hit - 1) return c.hit - 1;
    for (size_t p = std::max(after + 1, c.scanned); p < length; ++p) {
      if (holds_at(step, p)) {
        c.scanned = p + 1;
        c.hit = p + 1;
        return p;
      }
    }
    c.scanned = length;
    c.hit = 0;
    return std::nullopt;
  };
  for (size_t start = 0; start < length; ++start) {
    if (!holds_at(0, start)) continue;
    std::vector<size_t> chain{start};
    bool ok = true;
    for (size_t s = 1; s < steps && ok; ++s) {
      auto p = next_hit(s, chain.back());
      if (!p) ok = false;
      else chain.push_back(*p);
    }
    if (!ok) continue;
    auto t0 = time_at(chain.front());
    auto t1 = time_at(chain.back());
    if (t0 && t1 && *t1 - *t0 > window) continue;
    return chain;
  }
  return std::nullopt;
}

// Matching in any order: a maximum assignment of steps to distinct events at
// or after an anchor and within the window of the anchor's time, by
// augmenting paths, anchors tried from the earliest; failing that, steps of
// different conditions (`kinds`) may share an event.
std::optional<std::vector<size_t>> AnyOrder(size_t steps, size_t length, int64_t window,
                                            const std::function<bool(size_t, size_t)>& holds_at,
                                            const std::function<std::optional<int64_t>(size_t)>& time_at,
                                            const std::vector<size_t>& kinds) {
  std::vector<std::vector<size_t>> hits(steps);
  std::vector<bool> candidate(length, false);
  for (size_t s = 0; s < steps; ++s) {
    for (size_t p = 0; p < length; ++p)
      if (holds_at(s, p)) {
        hits[s].push_back(p);
        candidate[p] = true;
      }
    if (hits[s].empty()) return std::nullopt;
  }
  for (size_t a = 0; a < length; ++a) {
    if (!candidate[a]) continue;
    auto t0 = time_at(a);
    auto within = [&](size_t c) {
      if (!t0) return true;
      auto tc = time_at(c);
      return !tc || *tc - *t0 <= window;
    };
    std::vector<int64_t> owner(length, -1);
    std::vector<size_t> given(steps, 0);
    std::vector<bool> visited;
    std::function<bool(size_t)> place = [&](size_t s) -> bool {
      auto it = std::lower_bound(hits[s].begin(), hits[s].end(), a);
      for (; it != hits[s].end(); ++it) {
        size_t p = *it;
        if (!within(p)) return false;
        if (visited[p]) continue;
        visited[p] = true;
        if (owner[p] < 0 || place(static_cast<size_t>(owner[p]))) {
          owner[p] = static_cast<int64_t>(s);
          given[s] = p;
          return true;
        }
      }
      return false;
    };
    bool ok = true;
    for (size_t s = 0; s < steps && ok; ++s) {
      visited.assign(length, false);
      ok = place(s);
    }
    if (!ok) continue;
    std::sort(given.begin(), given.end());
    return given;
  }
  if (kinds.size() != steps) return std::nullopt;
  // No assignment to distinct events: steps of different conditions may
  // then share an event (one command that both reads a credential and sends
  // it is both steps), while the steps of one condition still need as many
  // distinct events as there are of them. Each condition takes its earliest
  // hits at or after the anchor and within its window.
  std::map<size_t, size_t> wanted;  // condition to how many steps have it
  std::map<size_t, size_t> first_step;  // condition to its first step
  for (size_t s = 0; s < steps; ++s) {
    ++wanted[kinds[s]];
    first_step.emplace(kinds[s], s);
  }
  for (size_t a = 0; a < length; ++a) {
    if (!candidate[a]) continue;
    auto t0 = time_at(a);
    auto within = [&](size_t c) {
      if (!t0) return true;
      auto tc = time_at(c);
      return !tc || *tc - *t0 <= window;
    };
    std::vector<size_t> given;
    bool ok = true;
    for (const auto& [kind, count] : wanted) {
      const std::vector<size_t>& at = hits[first_step.at(kind)];
      size_t need = count;
      for (auto it = std::lower_bound(at.begin(), at.end(), a);
           need > 0 && it != at.end() && within(*it); ++it, --need) {
        given.push_back(*it);
      }
      if (need > 0) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    std::sort(given.begin(), given.end());
    given.erase(std::unique(given.begin(), given.end()), given.end());
    return given;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<size_t>> MatchSession(size_t steps, size_t length, bool any_order, int64_t window,
                                                const std::function<bool(size_t, size_t)>& holds_at,
                                                const std::function<std::optional<int64_t>(size_t)>& time_at,
                                                const std::vector<size_t>& kinds) {
  if (steps == 0 || length == 0) return std::nullopt;
  if (any_order) return AnyOrder(steps, length, window, holds_at, time_at, kinds);
  return InSequence(steps, length, window, holds_at, time_at);
}

std::optional<int64_t> EventTime(const Event& event) {
  if (event.timestamp.empty()) return std::nullopt;
  auto t = DefaultParseTimestamp(event.timestamp);
  if (!t) return std::nullopt;
  return t->unix_seconds * 1000000000 + t->nanos;
}

std::unique_ptr<StepTable> StepTable::New(const std::vector<CompiledRule>& rules) {
  auto t = std::unique_ptr<StepTable>(new StepTable());
  t->rules_ = &rules;
  std::map<std::pair<const void*, std::string>, size_t> keys;
  std::vector<const Rule*> seen;
  for (size_t k = 0; k < rules.size(); ++k) {
    const CompiledRule& cr = rules[k];
    if (!cr.correlated()) continue;
    const Rule& rule = cr.rule();
    std::vector<size_t>& cols = t->of_[k];
    for (size_t j = 0; j < cr.steps().size(); ++j) {
      auto key = std::make_pair(static_cast<const void*>(rule.lib.get()), rule.correlation->steps[j].match);
      auto it = keys.find(key);
      if (it == keys.end()) {
        it = keys.emplace(key, t->columns_.size()).first;
        Column c;
        c.owned = cr.steps()[j];
        c.match = c.owned.get();
        t->columns_.push_back(std::move(c));
      } else if (cr.steps()[j]->derived && !t->columns_[it->second].match->derived) {
        // Shared by a rule that needs derived members: every user gets them.
        auto copy = std::make_shared<Matcher>(*t->columns_[it->second].match);
        copy->derived = true;
        t->columns_[it->second].owned = copy;
        t->columns_[it->second].match = copy.get();
      }
      cols.push_back(it->second);
    }
    for (size_t j = 0; j < cols.size(); ++j) {
      Column& c = t->columns_[cols[j]];
      if (cr.any_order() || j == 0) {
        c.always = true;
      } else {
        if (std::find(c.after.begin(), c.after.end(), cols[j - 1]) == c.after.end())
          c.after.push_back(cols[j - 1]);
        t->columns_[cols[j - 1]].feeds = true;
      }
    }
  }
  if (t->of_.empty()) return nullptr;
  for (size_t c = 0; c < t->columns_.size(); ++c)
    if (!t->columns_[c].match->actions) t->any_action_.push_back(c);
  for (size_t c = 0; c < t->columns_.size(); ++c) {
    if (!t->columns_[c].match->actions) continue;
    for (const auto& a : *t->columns_[c].match->actions) {
      auto it = t->by_action_.find(a);
      if (it == t->by_action_.end()) it = t->by_action_.emplace(a, t->any_action_).first;
      it->second.push_back(c);
    }
  }
  for (auto& [a, list] : t->by_action_) std::sort(list.begin(), list.end());
  t->answers_.resize(t->columns_.size());
  return t;
}

size_t StepTable::SessionFor(const Event& event) { return SessionFor(SessionKey(event)); }

size_t StepTable::SessionFor(const std::string& key) {
  if (last_session_ != SIZE_MAX && key == last_key_) return last_session_;
  auto [it, inserted] = session_index_.try_emplace(key, sessions_.size());
  if (inserted) sessions_.push_back({{}, std::vector<bool>(columns_.size(), false)});
  last_key_ = key;
  last_session_ = it->second;
  return it->second;
}

const std::vector<size_t>& StepTable::CandidatesOf(std::string_view action) const {
  auto it = by_action_.find(action);
  return it == by_action_.end() ? any_action_ : it->second;
}

bool StepTable::Reaches(std::string_view action) const { return !CandidatesOf(action).empty(); }

void StepTable::Judge(std::string_view action, EventInput& input, std::vector<RuleVerdict>& out) const {
  for (size_t c : CandidatesOf(action)) {
    const Column& col = columns_[c];
    const EventActivation& act = input.Activation(*col.match);
    auto r = EvalMatchOn(ProgramFor(*col.match, act), act);
    if (!r) out.push_back({static_cast<uint32_t>(c), r.error()});
    else if (*r) out.push_back({static_cast<uint32_t>(c), std::nullopt});
  }
}

void StepTable::Take(const std::string& key, std::vector<RuleVerdict>&& verdicts,
                     const std::function<std::shared_ptr<const Event>()>& event) {
  size_t i = filled_++;
  for (auto& a : answers_) a.push_back(kUnasked);
  Session& session = sessions_[SessionFor(key)];
  session.at.push_back(i);
  if (verdicts.empty()) return;
  // The columns Fill would have evaluated here: those always open, and
  // those whose earlier step the session held before this event.
  std::vector<size_t> noted;
  std::vector<RuleVerdict*> kept;
  for (RuleVerdict& v : verdicts) {
    const Column& col = columns_[v.at];
    bool open = col.always;
    for (size_t prev : col.after)
      if (session.held[prev]) open = true;
    if (open) kept.push_back(&v);
  }
  if (kept.empty()) return;
  std::shared_ptr<const Event> e = event();
  if (!e) return;
  for (RuleVerdict* v : kept) {
    if (v->err) {
      answers_[v->at][i] = kError;
      failed_.emplace(std::make_pair(size_t{v->at}, i), std::move(*v->err));
    } else {
      answers_[v->at][i] = kHolds;
      if (columns_[v->at].feeds) noted.push_back(v->at);
    }
  }
  for (size_t c : noted) session.held[c] = true;
  kept_[i] = Kept{e, EventTime(*e)};
}

void StepTable::Skip(const Event& event) {
  size_t i = filled_++;
  for (auto& a : answers_) a.push_back(kUnasked);
  sessions_[SessionFor(event)].at.push_back(i);
}

void StepTable::Fill(const Event& event, EventInput& input) {
  size_t i = filled_++;
  for (auto& a : answers_) a.push_back(kUnasked);
  size_t s = SessionFor(event);
  Session& session = sessions_[s];
  session.at.push_back(i);
  auto it = by_action_.find(event.event.action);
  const std::vector<size_t>& candidates = it == by_action_.end() ? any_action_ : it->second;
  std::vector<size_t> noted;
  bool keep = false;
  for (size_t c : candidates) {
    const Column& col = columns_[c];
    bool open = col.always;
    for (size_t prev : col.after)
      if (session.held[prev]) open = true;
    if (!open) continue;
    const EventActivation& act = input.Activation(*col.match);
    auto r = EvalMatchOn(ProgramFor(*col.match, act), act);
    if (!r) {
      answers_[c][i] = kError;
      failed_.emplace(std::make_pair(c, i), r.error());
      keep = true;
    } else if (*r) {
      answers_[c][i] = kHolds;
      if (col.feeds) noted.push_back(c);
      keep = true;
    } else {
      answers_[c][i] = kFails;
    }
  }
  for (size_t c : noted) session.held[c] = true;
  if (keep) kept_[i] = Kept{std::make_shared<const Event>(event), EventTime(event)};
}

bool StepTable::Holds(size_t column, size_t event, const Error** err) const {
  *err = nullptr;
  switch (answers_[column][event]) {
    case kHolds: return true;
    case kError:
      if (auto it = failed_.find({column, event}); it != failed_.end()) *err = &it->second;
      return false;
    default:
      // Not evaluated: the action index or the step order left it out, and
      // then it cannot hold there.
      return false;
  }
}

std::vector<Finding> StepTable::Findings(
    size_t rule, const std::function<void(const std::string&, const std::string&, const Error&)>& on_failure,
    std::vector<size_t>* first) {
  std::vector<Finding> out;
  auto of = of_.find(rule);
  if (of == of_.end()) return out;
  const CompiledRule& cr = (*rules_)[rule];
  const std::vector<size_t>& cols = of->second;
  for (const Session& session : sessions_) {
    std::vector<bool> reported(session.at.size(), false);
    auto holds_at = [&](size_t step, size_t pos) {
      const Error* err = nullptr;
      size_t ev = session.at[pos];
      bool h = Holds(cols[step], ev, &err);
      if (err && !reported[pos]) {
        reported[pos] = true;
        auto k = kept_.find(ev);
        const Event* e = k == kept_.end() ? nullptr : k->second.event.get();
        on_failure(e ? e->event.id : "", e ? SessionKey(*e) : "", *err);
      }
      return h;
    };
    auto time_at = [&](size_t pos) -> std::optional<int64_t> {
      auto k = kept_.find(session.at[pos]);
      return k == kept_.end() ? std::nullopt : k->second.time;
    };
    auto matched = MatchSession(cols.size(), session.at.size(), cr.any_order(), cr.window(), holds_at, time_at,
                                cols);
    if (!matched) continue;
    const Rule& r = cr.rule();
    Finding f{r.id, r.title, r.severity, r.posture, "", r.emit.reason, {}};
    for (size_t pos : *matched) f.events.push_back(*kept_.at(session.at[pos]).event);
    if (!f.events.empty()) f.session_id = SessionKey(f.events.front());
    out.push_back(std::move(f));
    if (first) first->push_back(session.at.front());
  }
  return out;
}

}  // namespace wispen::morvellanobserve::threatrules
