// Lists of constant texts packed into one character array and read back
// through their end offsets. A table of std::string_view (or of char
// pointers) holds a pointer per text, and each pointer in constant data is
// a relocation that the start of a position-independent program writes:
// every page of such tables is a page the program faults in before main. A
// packed list holds no pointer. Depends on the standard library alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace wispen::packedtext {

// `Count` texts of `Chars` bytes in all, in their given order.
template <size_t Chars, size_t Count>
class Texts {
 public:
  constexpr explicit Texts(const std::array<std::string_view, Count>& texts) {
    size_t at = 0;
    for (size_t i = 0; i < Count; ++i) {
      for (char c : texts[i]) chars_[at++] = c;
      ends_[i] = static_cast<uint32_t>(at);
    }
  }

  static constexpr size_t size() { return Count; }

  constexpr std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_.data() + begin, ends_[i] - begin);
  }

  // The texts in order, for a range-based loop.
  class Iterator {
   public:
    constexpr Iterator(const Texts* texts, size_t i) : texts_(texts), i_(i) {}
    constexpr std::string_view operator*() const { return (*texts_)[i_]; }
    constexpr Iterator& operator++() {
      ++i_;
      return *this;
    }
    constexpr bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const Texts* texts_;
    size_t i_;
  };
  constexpr Iterator begin() const { return Iterator(this, 0); }
  constexpr Iterator end() const { return Iterator(this, Count); }

  // Whether `text` is one of the texts.
  constexpr bool Contains(std::string_view text) const {
    for (size_t i = 0; i < Count; ++i) {
      if ((*this)[i] == text) return true;
    }
    return false;
  }

 private:
  std::array<char, Chars == 0 ? 1 : Chars> chars_{};
  std::array<uint32_t, Count> ends_{};
};

template <size_t Count>
constexpr size_t TotalSize(const std::array<std::string_view, Count>& texts) {
  size_t n = 0;
  for (std::string_view t : texts) n += t.size();
  return n;
}

// The packed form of a constant list: `constexpr auto kWords =
// Pack<kWordList>();` with `kWordList` a constexpr std::array of
// std::string_view that only constant evaluation reads, so that the list
// itself, pointers and all, is never emitted.
template <const auto& kList>
constexpr auto Pack() {
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kList)>>;
  return Texts<TotalSize(kList), kCount>(kList);
}

}  // namespace wispen::packedtext
