#include "pkg/morvellanobserve/textscan/automaton.h"

#include <deque>

namespace wispen::morvellanobserve::textscan {

char32_t CanonRune(char32_t r) { return unicode::CanonRune(r); }

std::string CanonRunes(const std::vector<char32_t>& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) unicode::AppendRune(out, CanonRune(r));
  return out;
}

std::string Canon(std::string_view text) { return unicode::CanonString(text); }

Automaton::Automaton() {
  // The empty automaton: one root state that never reports.
  next_.assign(1, 0);
  ends_.assign(1, 0);
  first_.assign(2, 0);
  step_.assign(1, 0);
}

size_t Automaton::Encode(char32_t r, char* out) {
  std::string s;
  unicode::AppendRune(s, r);
  for (size_t i = 0; i < s.size(); ++i) out[i] = s[i];
  return s.size();
}

Automaton BuildAutomaton(const std::vector<std::string>& literals) {
  Automaton a;
  a.n_ = static_cast<int32_t>(literals.size());
  a.classes_ = 1;
  for (const std::string& lit : literals) {
    for (char ch : lit) {
      auto b = static_cast<unsigned char>(ch);
      if (a.class_[b] == 0) a.class_[b] = static_cast<uint16_t>(a.classes_++);
    }
  }
  for (int b = 'a'; b <= 'z'; ++b) a.class_[b] = a.class_[b - 32];

  const auto k = static_cast<size_t>(a.classes_);
  std::vector<int32_t> next(k, -1);
  std::vector<std::vector<uint32_t>> out(1);
  for (size_t id = 0; id < literals.size(); ++id) {
    size_t s = 0;
    for (char ch : literals[id]) {
      size_t c = a.class_[static_cast<unsigned char>(ch)];
      if (next[s * k + c] == -1) {
        next[s * k + c] = static_cast<int32_t>(out.size());
        out.emplace_back();
        next.resize(next.size() + k, -1);
      }
      s = static_cast<size_t>(next[s * k + c]);
    }
    out[s].push_back(static_cast<uint32_t>(id));
  }

  // Breadth first: every missing entry takes the entry of the failure state,
  // whose row is complete by the time it is read.
  std::vector<int32_t> fail(out.size(), 0);
  std::deque<size_t> queue;
  for (size_t c = 0; c < k; ++c) {
    if (next[c] == -1) {
      next[c] = 0;
    } else {
      fail[static_cast<size_t>(next[c])] = 0;
      queue.push_back(static_cast<size_t>(next[c]));
    }
  }
  while (!queue.empty()) {
    size_t h = queue.front();
    queue.pop_front();
    const auto f = static_cast<size_t>(fail[h]);
    out[h].insert(out[h].end(), out[f].begin(), out[f].end());
    for (size_t c = 0; c < k; ++c) {
      int32_t& e = next[h * k + c];
      if (e == -1) {
        e = next[f * k + c];
      } else {
        fail[static_cast<size_t>(e)] = next[f * k + c];
        queue.push_back(static_cast<size_t>(e));
      }
    }
  }

  a.next_ = std::move(next);
  a.ends_.assign(out.size(), 0);
  a.first_.assign(out.size() + 1, 0);
  a.found_.clear();
  for (size_t s = 0; s < out.size(); ++s) {
    a.ends_[s] = out[s].empty() ? 0 : 1;
    a.first_[s] = static_cast<int32_t>(a.found_.size());
    a.found_.insert(a.found_.end(), out[s].begin(), out[s].end());
  }
  a.first_[out.size()] = static_cast<int32_t>(a.found_.size());
  a.step_.resize(a.next_.size());
  for (size_t i = 0; i < a.next_.size(); ++i) {
    auto t = static_cast<size_t>(a.next_[i]);
    auto row = static_cast<int32_t>(t * k);
    a.step_[i] = a.ends_[t] ? ~row : row;
  }
  return a;
}

bool Automaton::Read(std::string_view text, bool ascii_only, BitSet bits) const {
  int32_t s = 0;
  auto set = [&bits](uint32_t id, size_t) { bits[id / 64] |= uint64_t{1} << (id % 64); };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = p[i];
    if (ascii_only && b >= 0x80) return false;
    s = Step(s, b);
    if (s < 0) s = Report(s, i + 1, set);
  }
  return true;
}

void Automaton::ReadAny(std::string_view text, BitSet bits) const {
  if (Read(text, true, bits)) return;
  Hits(text, [&bits](uint32_t id, size_t) { bits[id / 64] |= uint64_t{1} << (id % 64); });
}

}  // namespace wispen::morvellanobserve::textscan
