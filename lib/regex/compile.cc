// Compiler from a simplified parse tree to an instruction program, and the
// program's helpers.
#include <algorithm>

#include "lib/regex/syntax.h"
#include "lib/unicode/unicode.h"

namespace wispen::regex::syntax {
namespace {

constexpr size_t kMaxInst = 1 << 20;

// A fragment: its entry instruction (0 = the fail instruction, no match) and
// the dangling exits to patch, each encoded as instruction << 1 | (1 for arg).
struct Frag {
  uint32_t i = 0;
  std::vector<uint32_t> out;
  bool nullable = false;
};

class Compiler {
 public:
  Compiler() {
    prog_ = std::make_unique<Prog>();
    Inst(InstOp::kFail);
  }

  bool too_large() const { return too_large_; }

  Frag Compile(const Regexp& re) {
    if (too_large_) return {};
    switch (re.op) {
      case Op::kNoMatch:
        return {};
      case Op::kEmptyMatch:
        return Nop();
      case Op::kLiteral: {
        Frag f;
        for (size_t j = 0; j < re.rune.size(); ++j) {
          Frag f1 = Rune({re.rune[j]}, re.flags);
          f = j == 0 ? std::move(f1) : Cat(std::move(f), std::move(f1));
        }
        if (re.rune.empty()) return Nop();
        return f;
      }
      case Op::kCharClass:
        return Rune(re.rune, re.flags);
      case Op::kAnyCharNotNL:
        return Rune({0, '\n' - 1, '\n' + 1, unicode::kMaxRune}, 0);
      case Op::kAnyChar:
        return Rune({0, unicode::kMaxRune}, 0);
      case Op::kBeginLine:
        return Empty(kEmptyBeginLine);
      case Op::kEndLine:
        return Empty(kEmptyEndLine);
      case Op::kBeginText:
        return Empty(kEmptyBeginText);
      case Op::kEndText:
        return Empty(kEmptyEndText);
      case Op::kWordBoundary:
        return Empty(kEmptyWordBoundary);
      case Op::kNoWordBoundary:
        return Empty(kEmptyNoWordBoundary);
      case Op::kCapture: {
        Frag bra = Cap(static_cast<uint32_t>(re.cap << 1));
        Frag sub = Compile(*re.sub[0]);
        Frag ket = Cap(static_cast<uint32_t>(re.cap << 1 | 1));
        return Cat(Cat(std::move(bra), std::move(sub)), std::move(ket));
      }
      case Op::kStar:
        return Star(Compile(*re.sub[0]), (re.flags & kNonGreedy) != 0);
      case Op::kPlus:
        return Plus(Compile(*re.sub[0]), (re.flags & kNonGreedy) != 0);
      case Op::kQuest:
        return Quest(Compile(*re.sub[0]), (re.flags & kNonGreedy) != 0);
      case Op::kConcat: {
        if (re.sub.empty()) return Nop();
        Frag f;
        for (size_t j = 0; j < re.sub.size(); ++j) {
          Frag f1 = Compile(*re.sub[j]);
          f = j == 0 ? std::move(f1) : Cat(std::move(f), std::move(f1));
        }
        return f;
      }
      case Op::kAlternate: {
        Frag f;
        for (size_t j = 0; j < re.sub.size(); ++j) {
          Frag f1 = Compile(*re.sub[j]);
          f = j == 0 ? std::move(f1) : Alt(std::move(f), std::move(f1));
        }
        return f;
      }
      case Op::kRepeat:
        // Simplify removes counted repetitions before compiling.
        return {};
    }
    return {};
  }

  void Finish(Frag f) {
    Frag m = Inst(InstOp::kMatch);
    Patch(f.out, m.i);
    prog_->start = f.i;
  }

  std::unique_ptr<Prog> Take() { return std::move(prog_); }

 private:
  Frag Inst(InstOp op) {
    if (prog_->inst.size() >= kMaxInst) {
      too_large_ = true;
      return {};
    }
    Frag f;
    f.i = static_cast<uint32_t>(prog_->inst.size());
    prog_->inst.emplace_back();
    prog_->inst.back().op = op;
    return f;
  }

  void Patch(const std::vector<uint32_t>& list, uint32_t target) {
    for (uint32_t e : list) {
      auto& in = prog_->inst[e >> 1];
      if (e & 1) {
        in.arg = target;
      } else {
        in.out = target;
      }
    }
  }

  Frag Nop() {
    Frag f = Inst(InstOp::kNop);
    if (f.i) f.out = {f.i << 1};
    f.nullable = true;
    return f;
  }

  Frag Cap(uint32_t slot) {
    Frag f = Inst(InstOp::kCapture);
    if (!f.i) return f;
    f.out = {f.i << 1};
    prog_->inst[f.i].arg = slot;
    if (prog_->num_cap < static_cast<int>(slot) + 1) prog_->num_cap = static_cast<int>(slot) + 1;
    f.nullable = true;
    return f;
  }

  Frag Empty(EmptyOp op) {
    Frag f = Inst(InstOp::kEmptyWidth);
    if (!f.i) return f;
    prog_->inst[f.i].arg = op;
    f.out = {f.i << 1};
    f.nullable = true;
    return f;
  }

  Frag Rune(std::vector<char32_t> r, Flags flags) {
    Frag f = Inst(InstOp::kRune);
    if (!f.i) return f;
    auto& in = prog_->inst[f.i];
    // Folding matters only for a single rune that has other orbit members;
    // such a rune becomes the class of its whole orbit.
    if ((flags & kFoldCase) && r.size() == 1 && unicode::SimpleFold(r[0]) != r[0]) {
      std::vector<char32_t> cls;
      for (char32_t m : unicode::FoldOrbit(r[0])) {
        if (!cls.empty() && cls.back() + 1 == m) {
          cls.back() = m;
        } else {
          cls.push_back(m);
          cls.push_back(m);
        }
      }
      r = std::move(cls);
    }
    flags &= ~kFoldCase;
    in.arg = flags & kFoldCase;
    if (r.size() == 1 && !(flags & kFoldCase)) {
      in.op = InstOp::kRune1;
    } else if (r.size() == 2 && r[0] == 0 && r[1] == unicode::kMaxRune) {
      in.op = InstOp::kRuneAny;
      r.clear();
    } else if (r.size() == 4 && r[0] == 0 && r[1] == '\n' - 1 && r[2] == '\n' + 1 &&
               r[3] == unicode::kMaxRune) {
      in.op = InstOp::kRuneAnyNotNL;
      r.clear();
    }
    in.rune = std::move(r);
    f.out = {f.i << 1};
    return f;
  }

  Frag Cat(Frag f1, Frag f2) {
    if (f1.i == 0 || f2.i == 0) return {};
    Patch(f1.out, f2.i);
    Frag f;
    f.i = f1.i;
    f.out = std::move(f2.out);
    f.nullable = f1.nullable && f2.nullable;
    return f;
  }

  Frag Alt(Frag f1, Frag f2) {
    if (f1.i == 0) return f2;
    if (f2.i == 0) return f1;
    Frag f = Inst(InstOp::kAlt);
    if (!f.i) return f;
    prog_->inst[f.i].out = f1.i;
    prog_->inst[f.i].arg = f2.i;
    f.out = std::move(f1.out);
    f.out.insert(f.out.end(), f2.out.begin(), f2.out.end());
    f.nullable = f1.nullable || f2.nullable;
    return f;
  }

  Frag Quest(Frag f1, bool nongreedy) {
    Frag f = Inst(InstOp::kAlt);
    if (!f.i) return f;
    f.nullable = true;
    if (nongreedy) {
      prog_->inst[f.i].arg = f1.i;
      f.out = {f.i << 1};
    } else {
      prog_->inst[f.i].out = f1.i;
      f.out = {f.i << 1 | 1};
    }
    f.out.insert(f.out.end(), f1.out.begin(), f1.out.end());
    return f;
  }

  // The loop x* when x cannot match empty.
  Frag Loop(Frag f1, bool nongreedy) {
    Frag f = Inst(InstOp::kAlt);
    if (!f.i) return f;
    if (nongreedy) {
      prog_->inst[f.i].arg = f1.i;
      f.out = {f.i << 1};
    } else {
      prog_->inst[f.i].out = f1.i;
      f.out = {f.i << 1 | 1};
    }
    Patch(f1.out, f.i);
    f.nullable = true;
    return f;
  }

  Frag Star(Frag f1, bool nongreedy) {
    // A body that can match empty is compiled as (x+)? so that an empty
    // iteration cannot be preferred over a longer one.
    if (f1.nullable) return Quest(Plus(std::move(f1), nongreedy), nongreedy);
    if (f1.i == 0) return Nop();
    return Loop(std::move(f1), nongreedy);
  }

  Frag Plus(Frag f1, bool nongreedy) {
    if (f1.i == 0) return {};
    uint32_t entry = f1.i;
    bool nullable = f1.nullable;
    Frag l = Loop(std::move(f1), nongreedy);
    Frag f;
    f.i = entry;
    f.out = std::move(l.out);
    f.nullable = nullable;
    return f;
  }

  std::unique_ptr<Prog> prog_;
  bool too_large_ = false;
};

}  // namespace

EmptyOp EmptyOpContext(int32_t before, int32_t after) {
  EmptyOp op = kEmptyNoWordBoundary;
  bool boundary = false;
  if (before < 0) op |= kEmptyBeginText | kEmptyBeginLine;
  if (before == '\n') op |= kEmptyBeginLine;
  if (after < 0) op |= kEmptyEndText | kEmptyEndLine;
  if (after == '\n') op |= kEmptyEndLine;
  if (IsWordChar(before) != IsWordChar(after)) boundary = true;
  if (boundary) {
    op = static_cast<EmptyOp>((op & ~kEmptyNoWordBoundary) | kEmptyWordBoundary);
  }
  return op;
}

bool Inst::MatchRuneSlow(char32_t r) const {
  switch (op) {
    case InstOp::kRune1:
      return r == rune[0];
    case InstOp::kRuneAny:
      return true;
    case InstOp::kRuneAnyNotNL:
      return r != '\n';
    case InstOp::kRune: {
      if (rune.size() == 1) {
        char32_t r0 = rune[0];
        if (r == r0) return true;
        if (arg & kFoldCase) {
          for (char32_t f = unicode::SimpleFold(r0); f != r0; f = unicode::SimpleFold(f)) {
            if (r == f) return true;
          }
        }
        return false;
      }
      // Binary search over the range pairs.
      size_t lo = 0, hi = rune.size() / 2;
      while (lo < hi) {
        size_t m = lo + (hi - lo) / 2;
        if (r < rune[2 * m]) {
          hi = m;
        } else if (r > rune[2 * m + 1]) {
          lo = m + 1;
        } else {
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

EmptyOp Prog::StartCond() const {
  EmptyOp flag = 0;
  uint32_t pc = start;
  for (;;) {
    const Inst& i = inst[pc];
    switch (i.op) {
      case InstOp::kEmptyWidth:
        flag |= static_cast<EmptyOp>(i.arg);
        break;
      case InstOp::kFail:
        return 0xFF;
      case InstOp::kCapture:
      case InstOp::kNop:
        break;
      default:
        return flag;
    }
    pc = i.out;
  }
}

std::string Prog::Prefix(bool* complete) const {
  auto skip = [&](uint32_t pc) {
    while (inst[pc].op == InstOp::kNop || inst[pc].op == InstOp::kCapture) pc = inst[pc].out;
    return pc;
  };
  uint32_t pc = skip(start);
  std::string buf;
  while (inst[pc].op == InstOp::kRune1 && inst[pc].rune[0] != unicode::kReplacement) {
    unicode::AppendRune(buf, inst[pc].rune[0]);
    pc = skip(inst[pc].out);
  }
  if (complete) *complete = inst[pc].op == InstOp::kMatch;
  return buf;
}

std::string Prog::Dump() const {
  std::string b;
  for (size_t pc = 0; pc < inst.size(); ++pc) {
    const Inst& i = inst[pc];
    b += fmt::format("{:3}{} ", pc, pc == start ? "*" : " ");
    switch (i.op) {
      case InstOp::kAlt:
        b += fmt::format("alt -> {}, {}", i.out, i.arg);
        break;
      case InstOp::kAltMatch:
        b += fmt::format("altmatch -> {}, {}", i.out, i.arg);
        break;
      case InstOp::kCapture:
        b += fmt::format("cap {} -> {}", i.arg, i.out);
        break;
      case InstOp::kEmptyWidth:
        b += fmt::format("empty {} -> {}", i.arg, i.out);
        break;
      case InstOp::kMatch:
        b += "match";
        break;
      case InstOp::kFail:
        b += "fail";
        break;
      case InstOp::kNop:
        b += fmt::format("nop -> {}", i.out);
        break;
      case InstOp::kRune: {
        b += (i.arg & kFoldCase) ? "rune/i" : "rune";
        for (char32_t r : i.rune) b += fmt::format(" {:X}", static_cast<unsigned>(r));
        b += fmt::format(" -> {}", i.out);
        break;
      }
      case InstOp::kRune1:
        b += fmt::format("rune1 {:X} -> {}", static_cast<unsigned>(i.rune[0]), i.out);
        break;
      case InstOp::kRuneAny:
        b += fmt::format("any -> {}", i.out);
        break;
      case InstOp::kRuneAnyNotNL:
        b += fmt::format("anynotnl -> {}", i.out);
        break;
    }
    b += "\n";
  }
  return b;
}

namespace {

// Whether `rune` is pairs of ranges, each in order and after the one before.
bool SortedRanges(const std::vector<char32_t>& rune) {
  if (rune.size() % 2 != 0) return false;
  for (size_t k = 0; k < rune.size(); k += 2) {
    if (rune[k] > rune[k + 1]) return false;
    if (k > 0 && rune[k] <= rune[k - 1]) return false;
  }
  return true;
}

// Fills the instruction's ASCII bits: those of the characters below 128 that
// MatchRuneSlow accepts. A single folding rune sets its orbit's members
// (one walk of the orbit rather than one per character), sorted ranges their
// characters; anything else is asked character by character.
void FillAscii(Inst& in) {
  auto set = [&](char32_t r) {
    if (r < 128) in.ascii[r >> 6] |= uint64_t{1} << (r & 63);
  };
  switch (in.op) {
    case InstOp::kRune1:
    case InstOp::kRuneAny:
    case InstOp::kRuneAnyNotNL:
      break;
    case InstOp::kRune:
      if (in.rune.size() == 1) {
        const char32_t r0 = in.rune[0];
        set(r0);
        if (in.arg & kFoldCase)
          for (char32_t f = unicode::SimpleFold(r0); f != r0; f = unicode::SimpleFold(f)) set(f);
        return;
      }
      if (SortedRanges(in.rune)) {
        // Sorted disjoint ranges: the binary search finds a character
        // exactly when one of them holds it.
        for (size_t k = 0; k + 1 < in.rune.size() && in.rune[k] < 128; k += 2)
          for (char32_t r = in.rune[k]; r <= std::min<char32_t>(in.rune[k + 1], 127); ++r) set(r);
        return;
      }
      break;
    default:
      // Not a rune instruction: it accepts no character.
      return;
  }
  for (char32_t r = 0; r < 128; ++r)
    if (in.MatchRuneSlow(r)) set(r);
}

}  // namespace

Result<std::unique_ptr<Prog>> Compile(const Regexp& simplified) {
  Compiler c;
  Frag f = c.Compile(simplified);
  if (c.too_large()) return Error("expression too large");
  c.Finish(std::move(f));
  if (c.too_large()) return Error("expression too large");
  auto prog = c.Take();
  for (auto& in : prog->inst) FillAscii(in);
  return prog;
}

}  // namespace wispen::regex::syntax
