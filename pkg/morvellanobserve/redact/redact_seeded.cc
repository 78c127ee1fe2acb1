#include "pkg/morvellanobserve/redact/redact_seeded.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/redact/redact_values.h"

namespace wispen::morvellanobserve {

using regex::syntax::EmptyOp;
using regex::syntax::Inst;
using regex::syntax::InstOp;

struct redactQueue {
  std::vector<uint32_t> sparse;
  std::vector<uint32_t> pc;
  std::vector<uint8_t> runs;
  std::vector<int> caps;
  // The entries that consume a rune or match, in the order they were put:
  // the only ones a step has to visit.
  std::vector<uint32_t> live;
  size_t size = 0;
  size_t nlive = 0;
  int ncap = 2;

  void Init(size_t n, int nc) {
    ncap = nc;
    sparse.assign(n, 0);
    pc.assign(n, 0);
    runs.assign(n, 0);
    live.assign(n, 0);
    caps.assign(n * static_cast<size_t>(nc), -1);
    size = 0;
    nlive = 0;
  }
  bool Has(uint32_t p) const {
    uint32_t j = sparse[p];
    return j < size && pc[j] == p;
  }
  size_t Put(uint32_t p) {
    size_t j = size++;
    sparse[p] = static_cast<uint32_t>(j);
    pc[j] = p;
    runs[j] = 0;
    return j;
  }
};

struct redactMachine {
  const redactProgram* p = nullptr;
  redactQueue q0, q1;
  std::vector<int> matchcap;
  std::vector<int> start;
  bool matched = false;
  std::vector<int> cap;  // working captures while adding

  void add(redactQueue& q, uint32_t pc, int pos, EmptyOp ctx) {
    const auto& inst = p->prog->inst;
    for (;;) {
      if (pc == 0 || q.Has(pc)) return;
      size_t j = q.Put(pc);
      const Inst& in = inst[pc];
      switch (in.op) {
        case InstOp::kAlt:
        case InstOp::kAltMatch:
          add(q, in.out, pos, ctx);
          pc = in.arg;
          continue;
        case InstOp::kNop:
          pc = in.out;
          continue;
        case InstOp::kCapture:
          if (static_cast<int>(in.arg) < static_cast<int>(cap.size())) {
            int saved = cap[in.arg];
            cap[in.arg] = pos;
            add(q, in.out, pos, ctx);
            cap[in.arg] = saved;
            return;
          }
          pc = in.out;
          continue;
        case InstOp::kEmptyWidth:
          if ((in.arg & ~ctx) != 0) return;
          pc = in.out;
          continue;
        case InstOp::kFail:
          return;
        case InstOp::kMatch:
        case InstOp::kRune:
        case InstOp::kRune1:
        case InstOp::kRuneAny:
        case InstOp::kRuneAnyNotNL:
          q.runs[j] = 1;
          q.live[q.nlive++] = static_cast<uint32_t>(j);
          std::memcpy(&q.caps[j * static_cast<size_t>(q.ncap)], cap.data(),
                      sizeof(int) * cap.size());
          return;
      }
      redactFatal("unhandled regexp instruction");
    }
  }

  void step(redactQueue& runq, redactQueue& nextq, int pos, int next_pos, int32_t c,
            EmptyOp next_ctx) {
    const auto& inst = p->prog->inst;
    auto nc = static_cast<size_t>(runq.ncap);
    for (size_t k = 0; k < runq.nlive; ++k) {
      size_t j = runq.live[k];
      uint32_t pc = runq.pc[j];
      const Inst& in = inst[pc];
      int* tcap = &runq.caps[j * nc];
      if (in.op == InstOp::kMatch) {
        tcap[1] = pos;
        std::memcpy(matchcap.data(), tcap, sizeof(int) * nc);
        matched = true;
        break;
      }
      bool ok;
      if (c >= 0 && c < 128) {
        ok = (p->takes[pc][static_cast<size_t>(c) >> 6] >> (c & 63)) & 1;
      } else {
        ok = takesRune(in, c);
      }
      if (ok) {
        std::memcpy(cap.data(), tcap, sizeof(int) * nc);
        add(nextq, in.out, next_pos, next_ctx);
      }
    }
    runq.size = 0;
    runq.nlive = 0;
  }
};

// Scratch of the backtracking search, one per thread whatever the program:
// one visited bit per instruction and position from the start (the rows a
// search reached are cleared after it), the job stack and the working
// captures.
struct redactBacktrack {
  struct job {
    uint32_t pc;
    int pos;
    int restore;     // a capture slot to put back, or kVisit
    int32_t before;  // the rune before pos (-1 at the text's start)
  };
  std::vector<uint64_t> visited;
  std::vector<job> jobs;
  std::vector<int> bcap;
};

bool takesRune(const Inst& inst, int32_t r) {
  if (r < 0) return false;
  switch (inst.op) {
    case InstOp::kRune:
    case InstOp::kRune1:
    case InstOp::kRuneAny:
    case InstOp::kRuneAnyNotNL:
      return inst.MatchRune(static_cast<char32_t>(r));
    default:
      return false;
  }
}

std::unique_ptr<redactMachine> redactProgram::machine() const {
  {
    std::lock_guard lock(mu);
    if (!pool.empty()) {
      auto m = std::move(pool.back());
      pool.pop_back();
      return m;
    }
  }
  auto m = std::make_unique<redactMachine>();
  m->p = this;
  m->q0.Init(prog->inst.size(), ncap);
  m->q1.Init(prog->inst.size(), ncap);
  m->matchcap.assign(static_cast<size_t>(ncap), -1);
  m->start.assign(static_cast<size_t>(ncap), -1);
  m->cap.assign(static_cast<size_t>(ncap), -1);
  return m;
}

void redactProgram::put(std::unique_ptr<redactMachine> m) const {
  std::lock_guard lock(mu);
  if (pool.size() < 8) pool.push_back(std::move(m));
}

namespace {

// Fills the program's start table: for each context, the closure of the
// start instruction under exactly the conditions that context holds, and the
// ASCII bytes its rune instructions take (a match reached marks the context).
void PrepareStarts(redactProgram& p) {
  const auto& inst = p.prog->inst;
  std::vector<uint32_t> seen(inst.size(), 0);
  std::vector<uint32_t> stack;
  for (uint32_t ctx = 0; ctx < 64; ++ctx) {
    uint32_t mark = ctx + 1;
    stack.assign(1, p.prog->start);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      if (pc == 0 || pc >= inst.size() || seen[pc] == mark) continue;
      seen[pc] = mark;
      const Inst& in = inst[pc];
      switch (in.op) {
        case InstOp::kAlt:
        case InstOp::kAltMatch:
          stack.push_back(in.arg);
          stack.push_back(in.out);
          break;
        case InstOp::kNop:
        case InstOp::kCapture:
          stack.push_back(in.out);
          break;
        case InstOp::kEmptyWidth:
          if ((in.arg & ~ctx) == 0) stack.push_back(in.out);
          break;
        case InstOp::kFail:
          break;
        case InstOp::kMatch:
          p.matchesEmpty |= uint64_t{1} << ctx;
          break;
        case InstOp::kRune:
        case InstOp::kRune1:
        case InstOp::kRuneAny:
        case InstOp::kRuneAnyNotNL:
          p.firstTakes[ctx][0] |= p.takes[pc][0];
          p.firstTakes[ctx][1] |= p.takes[pc][1];
          break;
      }
    }
  }
}

// Fills the program's per-instruction reach (see redactProgram::viable):
// a rune instruction reaches its own bytes, a match itself, and every other
// instruction the union of its successors, iterated until nothing grows
// (a few sweeps, each linear in the program).
void PrepareReach(redactProgram& p) {
  const auto& inst = p.prog->inst;
  const size_t n = inst.size();
  p.reachTakes.assign(n, {0, 0});
  p.reachMatch.assign(n, 0);
  for (size_t pc = 0; pc < n; ++pc) {
    switch (inst[pc].op) {
      case InstOp::kMatch:
        p.reachMatch[pc] = 1;
        break;
      case InstOp::kRune:
      case InstOp::kRune1:
      case InstOp::kRuneAny:
      case InstOp::kRuneAnyNotNL:
        p.reachTakes[pc] = p.takes[pc];
        break;
      default:
        break;
    }
  }
  auto join = [&](size_t to, uint32_t from) {
    if (from == 0 || from >= n) return false;
    auto before = p.reachTakes[to];
    uint8_t matched = p.reachMatch[to];
    p.reachTakes[to][0] |= p.reachTakes[from][0];
    p.reachTakes[to][1] |= p.reachTakes[from][1];
    p.reachMatch[to] |= p.reachMatch[from];
    return before != p.reachTakes[to] || matched != p.reachMatch[to];
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t pc = n; pc-- > 1;) {
      const Inst& in = inst[pc];
      switch (in.op) {
        case InstOp::kAlt:
        case InstOp::kAltMatch:
          grew = join(pc, in.out) || grew;
          grew = join(pc, in.arg) || grew;
          break;
        case InstOp::kNop:
        case InstOp::kCapture:
        case InstOp::kEmptyWidth:
          grew = join(pc, in.out) || grew;
          break;
        default:
          break;
      }
    }
  }
}

// Fills the program's compact step table from the instructions and the
// reach (see redactProgram::step).
void PrepareSteps(redactProgram& p) {
  const auto& inst = p.prog->inst;
  p.steps.assign(inst.size(), {});
  for (size_t pc = 0; pc < inst.size(); ++pc) {
    auto& st = p.steps[pc];
    st.bits[2] |= uint64_t{static_cast<uint8_t>(inst[pc].op)} << 8;
    st.out = inst[pc].out;
    st.arg = inst[pc].arg;
    for (int c = -1; c < 129; ++c) {
      if (!p.viable(static_cast<uint32_t>(pc), c)) continue;
      unsigned cls = c < 0 ? redactProgram::kAtEnd : static_cast<unsigned>(c);
      st.bits[cls >> 6] |= uint64_t{1} << (cls & 63);
    }
    bool rune = inst[pc].op == InstOp::kRune || inst[pc].op == InstOp::kRune1 ||
                inst[pc].op == InstOp::kRuneAny || inst[pc].op == InstOp::kRuneAnyNotNL;
    if (rune && (st.bits[0] != p.takes[pc][0] || st.bits[1] != p.takes[pc][1])) {
      redactFatal("a rune instruction's reach differs from the bytes it takes");
    }
  }
}

}  // namespace

const redactProgram& redactProgramFor(const std::string& pattern) {
  static std::shared_mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<redactProgram>, std::less<>>;
  {
    std::shared_lock lock(mu);
    auto it = cache->find(pattern);
    if (it != cache->end()) return *it->second;
  }
  // The compiled program of the cached full-text pattern is the same program.
  const regex::Regex& re = compiledPattern(pattern);
  auto p = std::make_unique<redactProgram>();
  p->prog = &re.Program();
  p->cond = p->prog->StartCond();
  p->ncap = p->prog->num_cap;
  p->nmatch = 2 * re.NumSubexp() + 2;
  p->takes.resize(p->prog->inst.size());
  for (size_t i = 0; i < p->prog->inst.size(); ++i) {
    for (int c = 0; c < 128; ++c) {
      if (takesRune(p->prog->inst[i], c)) {
        p->takes[i][static_cast<size_t>(c) >> 6] |= uint64_t{1} << (c & 63);
      }
    }
  }
  PrepareStarts(*p);
  PrepareReach(*p);
  PrepareSteps(*p);
  std::unique_lock lock(mu);
  auto [it, inserted] = cache->emplace(pattern, std::move(p));
  return *it->second;
}

namespace {

struct RuneAt {
  int32_t r;
  int w;
};
RuneAt redactRuneAt(std::string_view t, int p) {
  if (p < 0 || static_cast<size_t>(p) >= t.size()) return {-1, 0};
  if (static_cast<uint8_t>(t[static_cast<size_t>(p)]) < 0x80) {
    return {static_cast<uint8_t>(t[static_cast<size_t>(p)]), 1};
  }
  auto d = unicode::DecodeRune(t, static_cast<size_t>(p));
  return {static_cast<int32_t>(d.rune), d.width};
}
int32_t redactRuneBefore(std::string_view t, int p) {
  if (p <= 0) return -1;
  if (static_cast<uint8_t>(t[static_cast<size_t>(p - 1)]) < 0x80) {
    return static_cast<uint8_t>(t[static_cast<size_t>(p - 1)]);
  }
  return static_cast<int32_t>(unicode::DecodeLastRune(t, static_cast<size_t>(p)).rune);
}

// The conditions that hold between two runes (-1 at the text's edges), as
// the regular expression engine defines them; kept here so the machine's
// inner loop does not pay a call per byte.
inline regex::syntax::EmptyOp ContextBetween(int32_t before, int32_t after) {
  using namespace regex::syntax;
  EmptyOp op = 0;
  if (before < 0) op |= kEmptyBeginText | kEmptyBeginLine;
  if (before == '\n') op |= kEmptyBeginLine;
  if (after < 0) op |= kEmptyEndText | kEmptyEndLine;
  if (after == '\n') op |= kEmptyEndLine;
  op |= IsWordChar(before) != IsWordChar(after) ? kEmptyWordBoundary : kEmptyNoWordBoundary;
  return op;
}

}  // namespace

size_t& seededRunsToEnd() {
  thread_local size_t runs = 0;
  return runs;
}

std::optional<regex::Match> detail::findSeededPike(const redactProgram& p, std::string_view text,
                                                   int a, redactSeeds& seeds) {
  if (p.cond == 0xFF) return std::nullopt;
  seeds.seek(a);
  auto win = seeds.next(a);
  if (!win) return std::nullopt;
  auto m = p.machine();
  m->matched = false;
  std::fill(m->matchcap.begin(), m->matchcap.end(), -1);
  std::fill(m->start.begin(), m->start.end(), -1);
  bool needs_begin = (p.cond & regex::syntax::kEmptyBeginText) != 0;
  int n = static_cast<int>(text.size());
  int pos = std::max(a, win->first);
  auto at = redactRuneAt(text, pos);
  auto after = at.w == 0 ? RuneAt{-1, 0} : redactRuneAt(text, pos + at.w);
  int32_t before = redactRuneBefore(text, pos);
  redactQueue* runq = &m->q0;
  redactQueue* nextq = &m->q1;
  for (;;) {
    while (win && win->last < pos) win = seeds.next(pos);
    if (runq->size == 0) {
      if (m->matched || !win) break;
      if (win->first > pos) {
        pos = win->first;
        at = redactRuneAt(text, pos);
        after = at.w == 0 ? RuneAt{-1, 0} : redactRuneAt(text, pos + at.w);
        before = redactRuneBefore(text, pos);
      }
    }
    if (runq->size == 0 && !m->matched && win && win->first <= pos && !needs_begin) {
      // No thread is alive: walk the window's ASCII positions where no
      // start could survive its first step without running the machine.
      int q = pos;
      int last = std::min(win->last, n - 1);
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      while (q <= last) {
        uint8_t c = bytes[q];
        if (c >= 0x80) break;
        int32_t b = q > 0 ? bytes[q - 1] : -1;
        if (p.mayStart(ContextBetween(b, c), c)) break;
        ++q;
      }
      if (q != pos) {
        pos = q;
        at = redactRuneAt(text, pos);
        after = at.w == 0 ? RuneAt{-1, 0} : redactRuneAt(text, pos + at.w);
        before = redactRuneBefore(text, pos);
        if (pos > win->last) continue;
      }
    }
    if (!m->matched && win && win->first <= pos && pos <= win->last && (!needs_begin || pos == 0)) {
      regex::syntax::EmptyOp ctx = ContextBetween(before, at.r);
      if (p.mayStart(ctx, at.r)) {
        m->start[0] = pos;
        m->cap = m->start;
        m->add(*runq, p.prog->start, pos, ctx);
      }
    }
    if (at.w == 0 && runq->size > 0) ++seededRunsToEnd();
    m->step(*runq, *nextq, pos, pos + at.w, at.r, ContextBetween(at.r, after.r));
    if (at.w == 0) break;
    pos += at.w;
    before = at.r;
    at = after;
    after = at.w == 0 ? RuneAt{-1, 0} : redactRuneAt(text, pos + at.w);
    std::swap(runq, nextq);
  }
  m->q0.size = 0;
  m->q1.size = 0;
  m->q0.nlive = 0;
  m->q1.nlive = 0;
  std::optional<regex::Match> out;
  if (m->matched) {
    regex::Match r(m->matchcap.begin(), m->matchcap.end());
    r.resize(static_cast<size_t>(p.nmatch), -1);
    out = std::move(r);
  }
  p.put(std::move(m));
  return out;
}

namespace {

// Visited bits of one backtracking search: enough for a few thousand
// positions of the largest rule program.
constexpr size_t kVisitedBits = size_t{1} << 21;
constexpr int kVisit = -1;

enum class tryOutcome { kNoMatch, kMatch, kTooLong };

// The leftmost-first match that starts exactly at `s`, by a depth-first
// walk of the program in thread priority order that visits each
// (instruction, position) once: the first match it reaches is the one the
// Pike machine keeps, and a state a higher-priority path reached is never
// walked again. `reached_end` is set when a thread would be queued at the
// text's end (the Pike machine's "ran to the end"); `spent` counts states.
tryOutcome TryAt(const redactProgram& p, redactBacktrack& m, std::string_view text, int s,
                 int32_t before0, regex::Match& out, bool& reached_end, long long& spent) {
  using step = redactProgram::step;
  const step* steps = p.steps.data();
  const size_t ninst = p.steps.size();
  const int n = static_cast<int>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int reach = static_cast<int>(kVisitedBits / ninst) - 1;
  // The bits for the whole reach, cleared once per thread; each search
  // clears the rows of the positions it reached (a search reaches a
  // position only by visiting a state there, so this costs at most a row's
  // words per visit, and far less than a list of the words it set).
  if (m.visited.size() < kVisitedBits / 64 + 1) m.visited.assign(kVisitedBits / 64 + 1, 0);
  uint64_t* visited = m.visited.data();
  auto class_at = [&](int pos) -> unsigned {
    if (pos >= n) return redactProgram::kAtEnd;
    uint8_t b = bytes[pos];
    return b < 0x80 ? b : redactProgram::kNonASCII;
  };
  auto viable = [](const step& st, unsigned cls) { return st.viableAt(cls); };
  // Where a walk that reaches `pc` at a position of class `cls` really goes:
  // an alternation one of whose branches dies here does nothing at this
  // position but hand the walk to its other branch, at once and in the same
  // order, so it is passed over unmarked. A later walk that reaches it at
  // this position passes over it again to that branch, which is marked by
  // then or is walked by it just as it would have been through the
  // alternation, so no answer changes.
  //
  // Before an ASCII byte or at the end, viability is the least set the
  // program's edges give (see PrepareReach), so a loop of alternations is
  // only viable through a way out where both branches are and this walk
  // ends. Before a larger rune every instruction counts as viable, so
  // nothing is passed over there.
  auto skip = [&](uint32_t pc, unsigned cls) {
    if (cls == redactProgram::kNonASCII) return pc;
    for (;;) {
      const step& st = steps[pc];
      auto op = static_cast<InstOp>(st.op());
      if (op != InstOp::kAlt && op != InstOp::kAltMatch) return pc;
      if (!viable(steps[st.arg], cls)) {
        pc = st.out;
      } else if (!viable(steps[st.out], cls)) {
        pc = st.arg;
      } else {
        return pc;
      }
    }
  };
  m.bcap.resize(static_cast<size_t>(p.ncap));
  std::fill(m.bcap.begin(), m.bcap.end(), -1);
  m.bcap[0] = s;
  m.jobs.clear();
  m.jobs.push_back({p.prog->start, s, kVisit, before0});
  tryOutcome result = tryOutcome::kNoMatch;
  long long visits = 0;
  int far = 0;  // the furthest position reached, from s
  while (!m.jobs.empty()) {
    redactBacktrack::job j = m.jobs.back();
    m.jobs.pop_back();
    if (j.restore != kVisit) {
      m.bcap[static_cast<size_t>(j.restore)] = j.pos;
      continue;
    }
    uint32_t pc = j.pc;
    int pos = j.pos;
    // The rune before `pos`: the conditions between it and the rune at pos
    // are worked out only where an empty-width instruction asks.
    int32_t before = j.before;
    size_t row = static_cast<size_t>(pos - s) * ninst;
    unsigned cls = class_at(pos);
    for (;;) {
      if (pc == 0) break;
      size_t bit = row + pc;
      uint64_t& word = visited[bit >> 6];
      uint64_t mask = uint64_t{1} << (bit & 63);
      if (word & mask) break;
      word |= mask;
      ++visits;
      const step& in = steps[pc];
      switch (static_cast<InstOp>(in.op())) {
        case InstOp::kAlt:
        case InstOp::kAltMatch:
          // Branches that die at this position are not walked (their
          // states could only stop lower-priority paths that die too).
          if (viable(steps[in.arg], cls)) {
            m.jobs.push_back({skip(in.arg, cls), pos, kVisit, before});
          }
          if (!viable(steps[in.out], cls)) break;
          pc = skip(in.out, cls);
          continue;
        case InstOp::kNop:
          pc = in.out;
          continue;
        case InstOp::kCapture:
          if (static_cast<int>(in.arg) < p.ncap) {
            m.jobs.push_back({0, m.bcap[in.arg], static_cast<int>(in.arg), 0});
            m.bcap[in.arg] = pos;
          }
          pc = in.out;
          continue;
        case InstOp::kEmptyWidth: {
          auto ctx = static_cast<uint32_t>(ContextBetween(before, redactRuneAt(text, pos).r));
          if ((in.arg & ~ctx) != 0) break;
          pc = in.out;
          continue;
        }
        case InstOp::kFail:
          break;
        case InstOp::kMatch:
          m.bcap[1] = pos;
          out.resize(m.bcap.size());
          std::copy(m.bcap.begin(), m.bcap.end(), out.begin());
          result = tryOutcome::kMatch;
          goto done;
        case InstOp::kRune:
        case InstOp::kRune1:
        case InstOp::kRuneAny:
        case InstOp::kRuneAnyNotNL: {
          int32_t c;
          if (cls < 128) {
            if (((in.bits[cls >> 6] >> (cls & 63)) & 1) == 0) break;
            c = static_cast<int32_t>(cls);
            pos += 1;
          } else {
            RuneAt at = redactRuneAt(text, pos);
            if (at.w == 0) break;
            c = at.r;
            bool ok = c < 128 ? ((in.bits[static_cast<size_t>(c) >> 6] >> (c & 63)) & 1) != 0
                              : takesRune(p.prog->inst[pc], c);
            if (!ok) break;
            pos += at.w;
          }
          before = c;
          pc = in.out;
          if (pc == 0) break;
          if (pos == n) reached_end = true;
          if (pos - s > reach) {
            result = tryOutcome::kTooLong;
            goto done;
          }
          if (pos - s > far) far = pos - s;
          row = static_cast<size_t>(pos - s) * ninst;
          cls = class_at(pos);
          continue;
        }
      }
      break;
    }
  }
done:
  std::memset(visited, 0, ((static_cast<size_t>(far) + 1) * ninst + 63) / 64 * sizeof(uint64_t));
  spent += visits;
  return result;
}

}  // namespace

bool& detail::seededBacktracking() {
  thread_local bool on = true;
  return on;
}

long long& detail::seededBacktrackBudget() {
  thread_local long long budget = -1;
  return budget;
}

namespace {

// findSeeded into `out` (its storage reused from one search to the next):
// false, with `out` of no meaning, when there is no match.
bool FindSeededInto(const redactProgram& p, std::string_view text, int a, redactSeeds& seeds,
                    regex::Match& out) {
  auto pike = [&] {
    auto r = detail::findSeededPike(p, text, a, seeds);
    if (!r) return false;
    out = std::move(*r);
    return true;
  };
  if (!seeds.points() || !detail::seededBacktracking() || seeds.backtrackBudget == 0) {
    return pike();
  }
  if (p.cond == 0xFF) return false;
  const int n = static_cast<int>(text.size());
  if (seeds.backtrackBudget < 0) {
    long long start = detail::seededBacktrackBudget();
    seeds.backtrackBudget = start >= 0 ? start : 16LL * n + 65536;
  }
  const bool needs_begin = (p.cond & regex::syntax::kEmptyBeginText) != 0;
  // The Pike machine starts a thread at each window it reaches while no
  // match is held, asking for the next window from one past the last; the
  // same windows are tried here, one at a time.
  seeds.seek(a);
  thread_local redactBacktrack scratch;
  redactBacktrack& m = scratch;
  bool found = false;
  bool reached_end = false;
  for (auto win = seeds.next(a); win; win = seeds.next(win->first + 1)) {
    int s = win->first;
    if (s < a || s >= n) continue;
    if (static_cast<uint8_t>(text[static_cast<size_t>(s)]) >= 0x80) {
      // A start inside or at a multi-byte rune: left to the Pike machine,
      // which reaches it the way it always has.
      return pike();
    }
    if (needs_begin && s != 0) continue;
    RuneAt at = redactRuneAt(text, s);
    int32_t before = redactRuneBefore(text, s);
    auto ctx = static_cast<uint8_t>(ContextBetween(before, at.r));
    if (!p.mayStart(ctx, at.r)) continue;
    if (seeds.backtrackBudget <= 0) {
      // Spent: this search and every later one of the source run the Pike
      // machine, this one again from `a` (the source's windows depend on
      // the bound it was sought from).
      seeds.backtrackBudget = 0;
      return pike();
    }
    long long spent = 0;
    tryOutcome r = TryAt(p, m, text, s, before, out, reached_end, spent);
    seeds.backtrackBudget = std::max(0LL, seeds.backtrackBudget - spent);
    if (r == tryOutcome::kTooLong) {
      // A start whose threads run past the backtracker's reach: such a
      // rule's searches are long, and the Pike machine shares their work
      // across starts. This search and every later one of the source run
      // it, this one again from `a`.
      seeds.backtrackBudget = 0;
      return pike();
    }
    if (r == tryOutcome::kMatch) {
      out.resize(static_cast<size_t>(p.nmatch), -1);
      found = true;
      break;
    }
  }
  if (reached_end) ++seededRunsToEnd();
  return found;
}

}  // namespace

std::optional<regex::Match> findSeeded(const redactProgram& p, std::string_view text, int a,
                                       redactSeeds& seeds) {
  regex::Match m;
  if (!FindSeededInto(p, text, a, seeds, m)) return std::nullopt;
  return m;
}

void redactProgram::all(std::string_view text, redactSeeds& seeds,
                        const std::function<bool(const regex::Match&)>& consumer) const {
  int n = static_cast<int>(text.size());
  int prev_end = -1;
  regex::Match m;
  for (int a = 0; a <= n;) {
    if (!FindSeededInto(*this, text, a, seeds, m)) return;
    bool deliver = true;
    if (m[1] == m[0] && m[0] == a) {
      int w = redactRuneAt(text, a).w;
      a = w > 0 ? a + w : n + 1;
      deliver = m[0] != prev_end;
    } else {
      a = m[1];
    }
    prev_end = m[1];
    if (deliver && !consumer(m)) return;
  }
}

}  // namespace wispen::morvellanobserve
