#include "pkg/morvellanobserve/textscan/finder.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace wispen::morvellanobserve::textscan {

namespace {

constexpr size_t kContext = 128;
constexpr size_t kMaxWindow = 1024;
constexpr size_t kMaxWindows = 16;
constexpr size_t kMaxExcerptText = 4096;
constexpr size_t kFoldRun = 64;

enum class Tri { kUndecided, kNo, kYes };

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

size_t CharStart(std::string_view s, size_t p) {
  if (p >= s.size()) return s.size();
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

size_t NextChar(std::string_view s, size_t p) {
  if (p >= s.size()) return s.size() + 1;
  ++p;
  while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) ++p;
  return p;
}

struct Window {
  size_t start = 0;
  size_t end = 0;
  bool fold = false;
};

Window WindowAround(std::string_view text, size_t s, size_t e) {
  size_t outer_start = CharStart(text, s > kContext ? s - kContext : 0);
  size_t outer_end = CharStart(text, std::min(text.size(), e + kContext));
  Window w{outer_start, outer_end, false};
  for (size_t p = outer_start; p < s; ++p) {
    if (IsSpace(static_cast<unsigned char>(text[p]))) {
      w.start = p + 1;
      break;
    }
  }
  for (size_t p = outer_end; p > e; --p) {
    if (IsSpace(static_cast<unsigned char>(text[p - 1]))) {
      w.end = p - 1;
      break;
    }
  }
  if (w.end < e) w.end = e;
  if (w.end - w.start > kMaxWindow) {
    size_t len = e - s;
    size_t room = len < kMaxWindow ? kMaxWindow - len : 0;
    size_t avail_before = s - w.start, avail_after = w.end - e;
    size_t before = std::min(room / 2, avail_before);
    size_t after = std::min(room - before, avail_after);
    before = std::min(avail_before, before + (room - before - after));
    w.start = CharStart(text, s - before);
    w.end = std::max(e, CharStart(text, e + after));
  }
  w.fold = e - s > kMaxWindow;
  return w;
}

void AddWindow(std::vector<Window>& list, Window w) {
  std::vector<Window> out;
  for (const Window& o : list) {
    if (o.start <= w.end && o.end >= w.start) {
      w.start = std::min(w.start, o.start);
      w.end = std::max(w.end, o.end);
      w.fold = w.fold || o.fold;
    } else {
      out.push_back(o);
    }
  }
  out.push_back(w);
  std::sort(out.begin(), out.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  list = std::move(out);
}

std::string WindowText(std::string_view text, const Window& w, bool* folded) {
  std::string_view piece = text.substr(w.start, w.end - w.start);
  *folded = false;
  if (w.fold) return foldSpaces(piece, folded);
  return std::string(piece);
}

int64_t ExcerptsSize(std::string_view text, const std::vector<Window>& list) {
  int64_t total = 0;
  for (const Window& w : list) {
    bool folded;
    std::string t = WindowText(text, w, &folded);
    if (t.size() > kMaxExcerptText) return int64_t{1} << 30;
    total += EscapedLen(t);
  }
  return total;
}

// One call's view of one field. Every pattern is searched over the whole
// scanned text as one region.
struct Search {
  const std::vector<regex::Regex>& patterns;
  std::string_view head;
  std::string_view text;
  size_t limit;
  bool full;
  int64_t confirm_budget;
  int64_t candidates = 0;
  struct State {
    bool done = false;
    Tri status = Tri::kUndecided;
    size_t start = 0, end = 0;
    bool found = false;
    int head = 0;  // 0 untested, 1 no match in the head, 2 matches in the head
  };
  std::vector<State> states;

  bool MatchesHead(size_t i) {
    State& st = states[i];
    if (st.head == 0) st.head = patterns[i].MatchString(head) ? 2 : 1;
    return st.head == 2;
  }

  Tri Pattern(size_t i) {
    State& st = states[i];
    if (st.done) return st.status;
    st.done = true;
    if (MatchesHead(i)) {
      st.status = Tri::kYes;
      return st.status;
    }
    st.status = SearchPattern(i);
    return st.status;
  }

  Tri SearchPattern(size_t i) {
    State& st = states[i];
    bool uncertain = !full;
    bool hard_end = !full;
    ++candidates;
    int64_t len = static_cast<int64_t>(limit);
    if (confirm_budget < len) return Tri::kUndecided;
    confirm_budget -= len;
    size_t pos = 0;
    while (pos <= limit) {
      std::string_view piece = text.substr(pos, limit - pos);
      auto m = patterns[i].FindIndex(piece);
      if (!m) break;
      size_t s = pos + static_cast<size_t>(m->first), e = pos + static_cast<size_t>(m->second);
      if (hard_end && e == limit) {
        if (s >= limit) break;
        pos = NextChar(text, s);
        continue;
      }
      st.start = s;
      st.end = e;
      st.found = true;
      return Tri::kYes;
    }
    return uncertain ? Tri::kUndecided : Tri::kNo;
  }

  int64_t Cost(const Cond& c) {
    if (c.p) {
      size_t i = static_cast<size_t>(*c.p);
      if (states[i].done || MatchesHead(i)) return 0;
      return static_cast<int64_t>(limit);
    }
    int64_t sum = 0;
    for (const Cond& op : c.and_) sum += Cost(op);
    for (const Cond& op : c.or_) sum += Cost(op);
    return sum;
  }

  std::vector<const Cond*> CheapestFirst(const std::vector<Cond>& ops) {
    std::vector<const Cond*> order;
    for (const Cond& op : ops) order.push_back(&op);
    if (order.size() < 2) return order;
    std::vector<std::pair<int64_t, const Cond*>> costed;
    for (const Cond* op : order) costed.emplace_back(Cost(*op), op);
    std::stable_sort(costed.begin(), costed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < costed.size(); ++k) order[k] = costed[k].second;
    return order;
  }

  Tri Eval(const Cond& c, std::vector<size_t>* with) {
    if (c.p) {
      size_t i = static_cast<size_t>(*c.p);
      Tri t = Pattern(i);
      if (t == Tri::kYes && states[i].found) with->push_back(i);
      return t;
    }
    if (!c.and_.empty()) {
      bool undecided = false;
      std::vector<size_t> all;
      for (const Cond* op : CheapestFirst(c.and_)) {
        std::vector<size_t> sub;
        Tri t = Eval(*op, &sub);
        if (t == Tri::kNo) return Tri::kNo;
        if (t == Tri::kUndecided) undecided = true;
        all.insert(all.end(), sub.begin(), sub.end());
      }
      if (undecided) return Tri::kUndecided;
      with->insert(with->end(), all.begin(), all.end());
      return Tri::kYes;
    }
    bool all_no = true;
    for (const Cond* op : CheapestFirst(c.or_)) {
      std::vector<size_t> sub;
      Tri t = Eval(*op, &sub);
      if (t == Tri::kYes) {
        with->insert(with->end(), sub.begin(), sub.end());
        return Tri::kYes;
      }
      if (t != Tri::kNo) all_no = false;
    }
    return all_no ? Tri::kNo : Tri::kUndecided;
  }
};

}  // namespace

wispen::Result<std::shared_ptr<const Finder>> Finder::New(const textscan::Plan& plan) {
  auto f = std::make_shared<Finder>();
  f->plan_ = plan.Short();
  if (plan.fields) {
    for (const auto& [name, field] : *plan.fields) {
      FieldScan scan;
      if (field && field->patterns) {
        for (size_t i = 0; i < field->patterns->size(); ++i) {
          auto re = regex::Regex::Compile((*field->patterns)[i]);
          if (!re) return errors::Wrap(re.error(), "{}: pattern {}", name, i);
          scan.patterns.push_back(std::move(*re));
        }
      }
      if (field && field->rules) scan.rules = *field->rules;
      f->fields_.emplace(name, std::move(scan));
    }
  }
  return std::shared_ptr<const Finder>(std::move(f));
}

bool Finder::Reads(std::string_view field) const {
  auto it = fields_.find(field);
  return it != fields_.end() && !it->second.rules.empty();
}

bool Finder::Find(std::string_view field, std::string_view head, std::string_view text,
                  int64_t budget, int64_t room, Result* out) const {
  *out = Result{};
  auto it = fields_.find(field);
  if (it == fields_.end() || it->second.rules.empty()) return false;
  const FieldScan& scan = it->second;
  size_t limit = text.size();
  if (budget > 0 && static_cast<uint64_t>(budget) + head.size() < text.size())
    limit = CharStart(text, static_cast<size_t>(budget) + head.size());
  Search search{scan.patterns,
                head,
                text,
                limit,
                limit == text.size(),
                4 * static_cast<int64_t>(std::max<size_t>(limit, 65536)),
                0,
                {}};
  search.states.resize(scan.patterns.size());
  out->scanned = static_cast<int64_t>(limit);
  out->complete = true;
  std::vector<Window> windows;
  for (const PlanRule& rule : scan.rules) {
    std::vector<size_t> with;
    Tri t = search.Eval(rule.when, &with);
    if (t == Tri::kUndecided) {
      out->complete = false;
      continue;
    }
    if (t == Tri::kNo || with.empty()) continue;
    out->matched = true;
    std::vector<Window> candidate = windows;
    for (size_t i : with)
      AddWindow(candidate, WindowAround(text, search.states[i].start, search.states[i].end));
    if (candidate.size() > kMaxWindows || ExcerptsSize(text, candidate) > room) {
      out->complete = false;
      continue;
    }
    windows = std::move(candidate);
  }
  for (const Window& w : windows) {
    Excerpt e;
    e.field = std::string(field);
    e.offset = static_cast<int64_t>(w.start);
    e.text = WindowText(text, w, &e.folded);
    out->excerpts.push_back(std::move(e));
  }
  out->candidates = search.candidates;
  return true;
}

int64_t EscapedLen(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\')
        n += 2;
      else if (c < 0x20 || c == '<' || c == '>' || c == '&')
        n += 6;
      else
        n += 1;
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) valid = false;
    }
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) valid = false;
    }
    if (!valid) {
      n += 6;
      ++i;
      continue;
    }
    bool separator = len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xA9);
    n += separator ? 6 : static_cast<int64_t>(len);
    i += len;
  }
  return n;
}

std::string foldSpaces(std::string_view text, bool* folded) {
  std::string out;
  out.reserve(text.size());
  *folded = false;
  size_t run = 0;
  for (char ch : text) {
    if (IsSpace(static_cast<unsigned char>(ch))) {
      if (++run > kFoldRun) {
        *folded = true;
        continue;
      }
    } else {
      run = 0;
    }
    out += ch;
  }
  return out;
}

}  // namespace wispen::morvellanobserve::textscan
