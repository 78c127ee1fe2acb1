#include "pkg/morvellanobserve/textscan/prefilter.h"

#include <algorithm>
#include <map>
#include <utility>

#include "lib/regex/regex.h"

namespace wispen::morvellanobserve::textscan {

namespace syn = regex::syntax;

namespace {

// Exact sets stay small so that trees and atom lists do too.
constexpr size_t kMaxExact = 16;
constexpr char32_t kMaxClassRange = 3;  // high - low of one range, at most
constexpr size_t kMaxClassCollected = 3;

void AddAtoms(const Prefilter& pf, std::vector<std::string>& list) {
  if (pf.op == Op::kAtom) {
    if (std::find(list.begin(), list.end(), pf.atom) == list.end()) list.push_back(pf.atom);
    return;
  }
  for (const auto& s : pf.subs) AddAtoms(*s, list);
}

bool Holds(const Prefilter& pf, std::string_view text) {
  switch (pf.op) {
    case Op::kAny:
      return true;
    case Op::kAtom:
      return text.find(pf.atom) != std::string_view::npos;
    case Op::kAnd:
      for (const auto& s : pf.subs)
        if (!Holds(*s, text)) return false;
      return true;
    case Op::kOr:
      for (const auto& s : pf.subs)
        if (Holds(*s, text)) return true;
      return false;
  }
  return true;
}

PrefilterPtr Atom(std::string text) {
  auto p = std::make_shared<Prefilter>();
  p->op = Op::kAtom;
  p->atom = std::move(text);
  return p;
}

// kAnd or kOr of `terms`, splicing operands of the same kind; one term
// stands alone.
PrefilterPtr Combine(Op op, std::vector<PrefilterPtr> terms) {
  std::vector<PrefilterPtr> flat;
  for (auto& t : terms) {
    if (t->op == op) {
      flat.insert(flat.end(), t->subs.begin(), t->subs.end());
    } else {
      flat.push_back(std::move(t));
    }
  }
  if (flat.empty()) return AnyPrefilter();
  if (flat.size() == 1) return flat[0];
  auto p = std::make_shared<Prefilter>();
  p->op = op;
  p->subs = std::move(flat);
  return p;
}

detail::PfInfo Exact(std::set<std::string> set) {
  detail::PfInfo info;
  info.is_exact = true;
  info.exact = std::move(set);
  return info;
}

detail::PfInfo Inexact(PrefilterPtr pf) {
  detail::PfInfo info;
  info.pf = std::move(pf);
  return info;
}

detail::PfInfo EmptyString() { return Exact({std::string()}); }

detail::PfInfo CharClass(const syn::Regexp& re) {
  std::set<std::string> set;
  size_t collected = 0;
  for (size_t i = 0; i + 1 < re.rune.size(); i += 2) {
    char32_t lo = re.rune[i], hi = re.rune[i + 1];
    if (hi - lo > kMaxClassRange || collected > kMaxClassCollected)
      return Inexact(AnyPrefilter());
    for (char32_t r = lo; r <= hi; ++r) {
      std::string s;
      unicode::AppendRune(s, CanonRune(r));
      set.insert(std::move(s));
      ++collected;
    }
  }
  return Exact(std::move(set));
}

detail::PfInfo Alternate(const syn::Regexp& re) {
  std::vector<detail::PfInfo> infos;
  infos.reserve(re.sub.size());
  for (const auto& s : re.sub) infos.push_back(detail::analyze(*s));
  bool exact = true;
  std::set<std::string> merged;
  for (const auto& info : infos) {
    if (!info.is_exact || merged.size() + info.exact.size() > kMaxExact) {
      exact = false;
      break;
    }
    merged.insert(info.exact.begin(), info.exact.end());
  }
  if (exact) return Exact(std::move(merged));
  std::vector<PrefilterPtr> terms;
  for (const auto& info : infos) {
    PrefilterPtr p = detail::match(info);
    if (p->op == Op::kAny) return Inexact(AnyPrefilter());
    terms.push_back(std::move(p));
  }
  return Inexact(Combine(Op::kOr, std::move(terms)));
}

}  // namespace

bool Prefilter::HoldsIn(std::string_view canonical) const { return Holds(*this, canonical); }

std::vector<std::string> Prefilter::Atoms(std::vector<std::string> list) const {
  AddAtoms(*this, list);
  return list;
}

PrefilterPtr AnyPrefilter() {
  static const auto* any = new PrefilterPtr(std::make_shared<Prefilter>());
  return *any;
}

errors::Result<PrefilterPtr> CompilePrefilter(std::string_view pattern) {
  auto re = regex::Regex::Compile(pattern);
  if (!re) return re.error();
  return detail::match(detail::analyze(re->Tree()));
}

PrefilterPtr Numbered(const PrefilterPtr& pf, const std::function<uint32_t(const std::string&)>& id_of) {
  if (pf->op == Op::kAny) return pf;
  auto p = std::make_shared<Prefilter>();
  p->op = pf->op;
  p->atom = pf->atom;
  if (pf->op == Op::kAtom) p->id = id_of(pf->atom);
  for (const auto& s : pf->subs) p->subs.push_back(Numbered(s, id_of));
  return p;
}

namespace detail {

PfInfo analyze(const syn::Regexp& re) {
  switch (re.op) {
    case syn::Op::kEmptyMatch:
    case syn::Op::kBeginLine:
    case syn::Op::kEndLine:
    case syn::Op::kBeginText:
    case syn::Op::kEndText:
    case syn::Op::kWordBoundary:
    case syn::Op::kNoWordBoundary:
      return EmptyString();
    case syn::Op::kLiteral:
      return Exact({CanonRunes(re.rune)});
    case syn::Op::kCharClass:
      return CharClass(re);
    case syn::Op::kCapture:
      return analyze(*re.sub[0]);
    case syn::Op::kPlus:
      return Inexact(match(analyze(*re.sub[0])));
    case syn::Op::kRepeat:
      if (re.min >= 1) return Inexact(match(analyze(*re.sub[0])));
      return Inexact(AnyPrefilter());
    case syn::Op::kConcat:
      return concat(re.sub);
    case syn::Op::kAlternate:
      return Alternate(re);
    case syn::Op::kNoMatch:
    case syn::Op::kAnyChar:
    case syn::Op::kAnyCharNotNL:
    case syn::Op::kStar:
    case syn::Op::kQuest:
      break;
  }
  return Inexact(AnyPrefilter());
}

PrefilterPtr match(const PfInfo& info) {
  if (!info.is_exact) return info.pf ? info.pf : AnyPrefilter();
  // An empty set (a node that matches nothing) demands nothing either.
  if (info.exact.empty() || info.exact.count(std::string())) return AnyPrefilter();
  std::vector<PrefilterPtr> atoms;
  for (const auto& s : info.exact) atoms.push_back(Atom(s));  // the set is in byte order
  return Combine(Op::kOr, std::move(atoms));
}

PfInfo concat(const std::vector<std::unique_ptr<syn::Regexp>>& subs) {
  std::set<std::string> acc{std::string()};
  std::vector<PrefilterPtr> terms;
  for (const auto& sub : subs) {
    PfInfo info = analyze(*sub);
    if (info.is_exact && acc.size() * info.exact.size() <= kMaxExact) {
      std::set<std::string> cross;
      for (const auto& a : acc)
        for (const auto& s : info.exact) cross.insert(a + s);
      acc = std::move(cross);
      continue;
    }
    terms.push_back(match(Exact(acc)));
    if (info.is_exact) {
      acc = std::move(info.exact);
    } else {
      terms.push_back(info.pf ? info.pf : AnyPrefilter());
      acc = {std::string()};
    }
  }
  if (terms.empty()) return Exact(std::move(acc));
  terms.push_back(match(Exact(std::move(acc))));
  std::vector<PrefilterPtr> kept;
  for (auto& t : terms)
    if (t->op != Op::kAny) kept.push_back(std::move(t));
  return Inexact(Combine(Op::kAnd, std::move(kept)));
}

PrefilterPtr numberLocally(const PrefilterPtr& pf) {
  std::vector<std::string> atoms = pf->Atoms();
  std::map<std::string, uint32_t> ids;
  for (size_t i = 0; i < atoms.size(); ++i) ids[atoms[i]] = static_cast<uint32_t>(i + 1);
  return Numbered(pf, [&ids](const std::string& atom) { return ids.at(atom); });
}

bool holdsBits(const Prefilter& pf, std::span<const uint64_t> bits) {
  switch (pf.op) {
    case Op::kAny:
      return true;
    case Op::kAtom: {
      if (pf.id == 0) return false;
      size_t bit = pf.id - 1;
      return bit / 64 < bits.size() && ((bits[bit / 64] >> (bit % 64)) & 1) != 0;
    }
    case Op::kAnd:
      for (const auto& s : pf.subs)
        if (!holdsBits(*s, bits)) return false;
      return true;
    case Op::kOr:
      for (const auto& s : pf.subs)
        if (holdsBits(*s, bits)) return true;
      return false;
  }
  return true;
}

}  // namespace detail

}  // namespace wispen::morvellanobserve::textscan
