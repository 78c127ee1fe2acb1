#include "lib/regex/regex.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/unicode/unicode.h"

namespace wispen::regex {
namespace detail {

using syntax::EmptyOp;
using syntax::Inst;
using syntax::InstOp;
using syntax::Prog;

// A sparse set of threads, in priority order, with each thread's captures.
struct Queue {
  std::vector<uint32_t> sparse;
  std::vector<uint32_t> dense_pc;
  std::vector<uint8_t> runs;
  std::vector<int> caps;  // ncap per dense entry
  size_t size = 0;

  void Init(size_t n, int ncap) {
    sparse.assign(n, 0);
    dense_pc.assign(n, 0);
    runs.assign(n, 0);
    caps.assign(n * static_cast<size_t>(ncap), -1);
    size = 0;
  }
  bool Contains(uint32_t pc) const {
    uint32_t j = sparse[pc];
    return j < size && dense_pc[j] == pc;
  }
  size_t Insert(uint32_t pc) {
    size_t j = size++;
    sparse[pc] = static_cast<uint32_t>(j);
    dense_pc[j] = pc;
    runs[j] = 0;
    return j;
  }
};

// A Pike VM over one program; pooled per expression.
struct Machine {
  const Prog* p = nullptr;
  int ncap = 2;
  Queue q0, q1;
  std::vector<int> matchcap;
  std::vector<int> cap;
  struct Frame {
    uint32_t pc;
    int slot;  // >= 0: restore cap[slot] to value
    int value;
  };
  std::vector<Frame> stack;
  bool matched = false;

  void Init(const Prog* prog, int nc) {
    p = prog;
    ncap = nc;
    q0.Init(prog->inst.size(), ncap);
    q1.Init(prog->inst.size(), ncap);
    matchcap.assign(static_cast<size_t>(ncap), -1);
    cap.assign(static_cast<size_t>(ncap), -1);
  }

  void Add(Queue& q, uint32_t pc0, int pos, EmptyOp ctx) {
    stack.clear();
    stack.push_back({pc0, -1, 0});
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      if (f.slot >= 0) {
        cap[static_cast<size_t>(f.slot)] = f.value;
        continue;
      }
      uint32_t pc = f.pc;
      for (;;) {
        if (pc == 0 || q.Contains(pc)) break;
        size_t j = q.Insert(pc);
        const Inst& in = p->inst[pc];
        bool stop = false;
        switch (in.op) {
          case InstOp::kAlt:
          case InstOp::kAltMatch:
            stack.push_back({in.arg, -1, 0});
            pc = in.out;
            break;
          case InstOp::kNop:
            pc = in.out;
            break;
          case InstOp::kCapture:
            if (static_cast<int>(in.arg) < ncap) {
              stack.push_back({0, static_cast<int>(in.arg), cap[in.arg]});
              cap[in.arg] = pos;
            }
            pc = in.out;
            break;
          case InstOp::kEmptyWidth:
            if ((in.arg & ~ctx) != 0) {
              stop = true;
            } else {
              pc = in.out;
            }
            break;
          case InstOp::kFail:
            stop = true;
            break;
          default:
            q.runs[j] = 1;
            std::memcpy(&q.caps[j * static_cast<size_t>(ncap)], cap.data(),
                        sizeof(int) * static_cast<size_t>(ncap));
            stop = true;
            break;
        }
        if (stop) break;
      }
    }
  }

  void Step(Queue& runq, Queue& nextq, int pos, int next_pos, int32_t c, EmptyOp next_ctx) {
    for (size_t j = 0; j < runq.size; ++j) {
      if (!runq.runs[j]) continue;
      const Inst& in = p->inst[runq.dense_pc[j]];
      int* tcap = &runq.caps[j * static_cast<size_t>(ncap)];
      if (in.op == InstOp::kMatch) {
        tcap[1] = pos;
        std::memcpy(matchcap.data(), tcap, sizeof(int) * static_cast<size_t>(ncap));
        matched = true;
        // Leftmost-first: every later thread has lower priority.
        break;
      }
      bool ok = c >= 0 && in.MatchRune(static_cast<char32_t>(c));
      if (ok) {
        std::memcpy(cap.data(), tcap, sizeof(int) * static_cast<size_t>(ncap));
        Add(nextq, in.out, next_pos, next_ctx);
      }
    }
    runq.size = 0;
  }
};

// Fills `first` with the ASCII bytes a match can begin with, following the
// start instruction through alternations, captures, no-ops and empty-width
// tests (taken as passing). False when a match may be empty, so that nothing
// may be skipped.
inline bool FirstAscii(const Prog& p, bool* first) {
  std::vector<uint32_t> stack{p.start};
  std::vector<bool> seen(p.inst.size(), false);
  while (!stack.empty()) {
    uint32_t pc = stack.back();
    stack.pop_back();
    if (pc == 0 || seen[pc]) continue;
    seen[pc] = true;
    const Inst& in = p.inst[pc];
    switch (in.op) {
      case InstOp::kAlt:
      case InstOp::kAltMatch:
        stack.push_back(in.out);
        stack.push_back(in.arg);
        break;
      case InstOp::kCapture:
      case InstOp::kNop:
      case InstOp::kEmptyWidth:
        stack.push_back(in.out);
        break;
      case InstOp::kMatch:
        return false;
      case InstOp::kFail:
        break;
      default:
        for (char32_t c = 0; c < 128; ++c) first[c] = first[c] || in.MatchRune(c);
        break;
    }
  }
  return true;
}

struct Impl {
  std::string pattern;
  std::unique_ptr<syntax::Regexp> tree;
  std::unique_ptr<Prog> prog;
  EmptyOp cond = 0;
  std::string prefix;
  bool prefix_complete = false;
  // ASCII bytes that can begin a match; `skip_ascii` when other ASCII bytes
  // can be stepped over while no thread is alive.
  bool first_ascii[128] = {};
  bool skip_ascii = false;
  int num_subexp = 0;
  std::vector<std::string> names;
  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<Machine>> pool;

  std::unique_ptr<Machine> Get() const {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!pool.empty()) {
        auto m = std::move(pool.back());
        pool.pop_back();
        return m;
      }
    }
    auto m = std::make_unique<Machine>();
    m->Init(prog.get(), prog->num_cap);
    return m;
  }
  void Put(std::unique_ptr<Machine> m) const {
    std::lock_guard<std::mutex> lock(mu);
    if (pool.size() < 16) pool.push_back(std::move(m));
  }

  bool Run(std::string_view text, size_t start, Anchor anchor, Match* out) const;
};

bool Impl::Run(std::string_view text, size_t start, Anchor anchor, Match* out) const {
  if (cond == 0xFF || start > text.size()) return false;
  if ((cond & syntax::kEmptyBeginText) && start != 0) return false;
  bool anchored = anchor == Anchor::kAnchorStart || (cond & syntax::kEmptyBeginText);
  auto m = Get();
  m->matched = false;
  std::fill(m->matchcap.begin(), m->matchcap.end(), -1);
  Queue* runq = &m->q0;
  Queue* nextq = &m->q1;
  int pos = static_cast<int>(start);
  auto at = [&](int p) -> unicode::Decoded {
    return unicode::DecodeRune(text, static_cast<size_t>(p));
  };
  auto rune_of = [](const unicode::Decoded& d) -> int32_t {
    return d.width == 0 ? -1 : static_cast<int32_t>(d.rune);
  };
  int32_t before = pos == 0 ? -1 : static_cast<int32_t>(unicode::DecodeLastRune(text, start).rune);
  unicode::Decoded d = at(pos);
  int32_t r = rune_of(d);
  int width = d.width;
  for (;;) {
    if (runq->size == 0) {
      if (anchored && pos != static_cast<int>(start)) break;
      if (m->matched) break;
      if (!prefix.empty() && !anchored) {
        // Every match begins with the prefix: jump to its next occurrence.
        size_t f = text.find(prefix, static_cast<size_t>(pos));
        if (f == std::string_view::npos) break;
        if (static_cast<int>(f) != pos) {
          pos = static_cast<int>(f);
          before = static_cast<int32_t>(unicode::DecodeLastRune(text, f).rune);
          d = at(pos);
          r = rune_of(d);
          width = d.width;
        }
      } else if (skip_ascii && !anchored) {
        // Step over ASCII bytes that cannot begin a match. Every position
        // after an ASCII byte is a character boundary, so the walk stays on
        // the positions the machine would visit one by one.
        auto f = static_cast<size_t>(pos);
        const size_t n = text.size();
        while (f < n) {
          auto c = static_cast<unsigned char>(text[f]);
          if (c >= 0x80 || first_ascii[c]) break;
          ++f;
        }
        if (f == n) break;  // no match can start at the end: it needs a byte
        if (static_cast<int>(f) != pos) {
          pos = static_cast<int>(f);
          before = static_cast<int32_t>(static_cast<unsigned char>(text[f - 1]));
          d = at(pos);
          r = rune_of(d);
          width = d.width;
        }
      }
    }
    unicode::Decoded d1 = width == 0 ? unicode::Decoded{unicode::kReplacement, 0} : at(pos + width);
    int32_t r1 = rune_of(d1);
    if (!m->matched && (!anchored || pos == static_cast<int>(start))) {
      std::fill(m->cap.begin(), m->cap.end(), -1);
      if (m->ncap > 0) m->cap[0] = pos;
      m->Add(*runq, prog->start, pos, syntax::EmptyOpContext(before, r));
    }
    m->Step(*runq, *nextq, pos, pos + width, r, syntax::EmptyOpContext(r, r1));
    if (width == 0) break;
    pos += width;
    before = r;
    r = r1;
    width = d1.width;
    std::swap(runq, nextq);
  }
  nextq->size = 0;
  runq->size = 0;
  bool ok = m->matched;
  if (ok && out) {
    out->assign(m->matchcap.begin(), m->matchcap.end());
    out->resize(static_cast<size_t>(2 * (num_subexp + 1)), -1);
  }
  Put(std::move(m));
  return ok;
}

}  // namespace detail

Result<Regex> Regex::Compile(std::string_view pattern) {
  return Compile(pattern, syntax::kPerl);
}

Result<Regex> Regex::Compile(std::string_view pattern, syntax::Flags flags) {
  auto tree = syntax::Parse(pattern, flags);
  if (!tree) return errors::Wrap(tree.error(), "error parsing regexp");
  auto simple = syntax::Simplify(**tree);
  auto prog = syntax::Compile(*simple);
  if (!prog) return errors::Wrap(prog.error(), "error parsing regexp");
  auto impl = std::make_shared<detail::Impl>();
  impl->pattern = std::string(pattern);
  impl->tree = std::move(*tree);
  impl->prog = std::move(*prog);
  impl->cond = impl->prog->StartCond();
  impl->prefix = impl->prog->Prefix(&impl->prefix_complete);
  impl->skip_ascii = detail::FirstAscii(*impl->prog, impl->first_ascii);
  impl->num_subexp = impl->tree->MaxCap();
  impl->names = impl->tree->CapNames();
  return Regex(std::move(impl));
}

const std::string& Regex::String() const { return impl_->pattern; }
const syntax::Regexp& Regex::Tree() const { return *impl_->tree; }
const syntax::Prog& Regex::Program() const { return *impl_->prog; }
int Regex::NumSubexp() const { return impl_->num_subexp; }
const std::vector<std::string>& Regex::SubexpNames() const { return impl_->names; }

int Regex::SubexpIndex(std::string_view name) const {
  if (name.empty()) return -1;
  for (size_t i = 0; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string Regex::LiteralPrefix(bool* complete) const {
  if (complete) *complete = impl_->prefix_complete;
  return impl_->prefix;
}

bool Regex::MatchString(std::string_view text) const {
  return impl_->Run(text, 0, Anchor::kUnanchored, nullptr);
}

bool Regex::FindAt(std::string_view text, size_t pos, Match* m, Anchor anchor) const {
  return impl_->Run(text, pos, anchor, m);
}

std::optional<std::pair<int, int>> Regex::FindIndex(std::string_view text) const {
  Match m;
  if (!impl_->Run(text, 0, Anchor::kUnanchored, &m)) return std::nullopt;
  return std::make_pair(m[0], m[1]);
}

Match Regex::FindSubmatchIndex(std::string_view text) const {
  Match m;
  if (!impl_->Run(text, 0, Anchor::kUnanchored, &m)) return {};
  return m;
}

std::vector<Match> Regex::FindAllSubmatchIndex(std::string_view text, int n) const {
  std::vector<Match> out;
  int end = static_cast<int>(text.size());
  int prev_end = -1;
  for (int pos = 0; pos <= end && (n < 0 || static_cast<int>(out.size()) < n);) {
    Match m;
    if (!impl_->Run(text, static_cast<size_t>(pos), Anchor::kUnanchored, &m)) break;
    bool accept = true;
    if (m[1] == pos) {
      // An empty match: never right after the previous match; step one character.
      if (m[0] == prev_end) accept = false;
      int w = unicode::DecodeRune(text, static_cast<size_t>(pos)).width;
      pos += w > 0 ? w : 1;
    } else {
      pos = m[1];
    }
    prev_end = m[1];
    if (accept) out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Parses a group reference after "$": a name or number, optionally in braces.
bool Extract(std::string_view str, std::string_view* name, int* num, std::string_view* rest) {
  if (str.empty()) return false;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    auto d = unicode::DecodeRune(str, i);
    if (!unicode::IsLetter(d.rune) && !unicode::IsDigit(d.rune) && d.rune != '_') break;
    // A bad byte decodes as U+FFFD, which is neither letter nor digit.
    i += static_cast<size_t>(d.width);
  }
  if (i == 0) return false;
  *name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    ++i;
  }
  *num = 0;
  for (char c : *name) {
    if (c < '0' || c > '9' || *num >= 100000000) {
      *num = -1;
      break;
    }
    *num = *num * 10 + (c - '0');
  }
  if ((*name)[0] == '0' && name->size() > 1) *num = -1;  // no leading zeros
  *rest = str.substr(i);
  return true;
}

}  // namespace

void Regex::Expand(std::string& dst, std::string_view tmpl, std::string_view src,
                   const Match& m) const {
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    int num = 0;
    if (!Extract(tmpl, &name, &num, &rest)) {
      // A malformed reference stays as text.
      dst.push_back('$');
      continue;
    }
    tmpl = rest;
    auto group = [&](size_t g) {
      if (2 * g + 1 < m.size() && m[2 * g] >= 0) {
        dst.append(src.substr(static_cast<size_t>(m[2 * g]),
                              static_cast<size_t>(m[2 * g + 1] - m[2 * g])));
      }
    };
    if (num >= 0) {
      group(static_cast<size_t>(num));
    } else {
      // With a repeated name, the first group of that name that took part.
      for (size_t i = 0; i < impl_->names.size(); ++i) {
        if (impl_->names[i] == name && 2 * i + 1 < m.size() && m[2 * i] >= 0) {
          group(i);
          break;
        }
      }
    }
  }
  dst.append(tmpl);
}

std::string Regex::ReplaceAllFunc(
    std::string_view src, const std::function<void(std::string& dst, const Match& m)>& fn) const {
  std::string buf;
  int last_end = 0;
  int search = 0;
  int n = static_cast<int>(src.size());
  while (search <= n) {
    Match a;
    if (!impl_->Run(src, static_cast<size_t>(search), Anchor::kUnanchored, &a)) break;
    buf.append(src.substr(static_cast<size_t>(last_end), static_cast<size_t>(a[0] - last_end)));
    // An empty match right after the previous match is not replaced.
    if (a[1] > last_end || a[0] == 0) fn(buf, a);
    last_end = a[1];
    int w = unicode::DecodeRune(src, static_cast<size_t>(search)).width;
    if (search + w > a[1]) {
      search += w;
    } else if (search + 1 > a[1]) {
      ++search;
    } else {
      search = a[1];
    }
  }
  buf.append(src.substr(static_cast<size_t>(last_end)));
  return buf;
}

std::string Regex::ReplaceAll(std::string_view src, std::string_view repl) const {
  return ReplaceAllFunc(src, [&](std::string& dst, const Match& m) { Expand(dst, repl, src, m); });
}

std::string Regex::ReplaceAllLiteral(std::string_view src, std::string_view repl) const {
  return ReplaceAllFunc(src, [&](std::string& dst, const Match&) { dst.append(repl); });
}

std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace wispen::regex
