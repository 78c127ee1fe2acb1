// An optional value held out of line: the interface of std::optional over one
// owned pointer, so that a record with many rarely set sub-records stays
// small and cheap to build, move and destroy. Copies are deep; a move steals
// the pointer. Depends on nothing but the standard library. The pointer is a
// plain owning one rather than a std::unique_ptr: the event records hold
// dozens of boxes, and a unique_ptr per boxed type costs every file that
// includes them a second of compile time.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wispen::morvellanobserve {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(const Boxed& other) : p_(other.p_ ? Clone(*other.p_) : nullptr) {}
  Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Boxed(const std::optional<T>& v) : p_(v ? Clone(*v) : nullptr) {}
  Boxed(std::optional<T>&& v) : p_(v ? new T(std::move(*v)) : nullptr) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>)
  Boxed(U&& v) : p_(new T(std::forward<U>(v))) {}
  ~Boxed() {
    if (p_) Destroy(p_);
  }

  Boxed& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Boxed& operator=(const Boxed& other) {
    if (this != &other) Assign(other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      if (old) Destroy(old);
    }
    return *this;
  }
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && std::is_assignable_v<T&, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>)
  Boxed& operator=(U&& v) {
    if (p_) {
      *p_ = std::forward<U>(v);
    } else {
      p_ = new T(std::forward<U>(v));
    }
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Reading an empty box is undefined, as for std::optional.
  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T&& operator*() && { return std::move(*p_); }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }

  T& value() & { return *Checked(); }
  const T& value() const& { return *Checked(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    // The new value is built before the old one goes.
    T* fresh = new T(std::forward<Args>(args)...);
    if (T* old = std::exchange(p_, fresh)) Destroy(old);
    return *p_;
  }
  void reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) Destroy(old);
  }
  void swap(Boxed& other) noexcept { std::swap(p_, other.p_); }

  // A copy as a std::optional, for code that keeps one.
  std::optional<T> ToOptional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  // A copy of `from`'s value into this box. Like Clone and Destroy it is
  // defined below the class, not inline, so that a record's header can say
  // WISPEN_BOXED_EXTERN(Sub) for its sub-records (see below).
  void Assign(const T* from);
  static T* Clone(const T& from);
  static void Destroy(T* p) noexcept;
  T* Checked() const {
    if (!p_) throw std::bad_optional_access();
    return p_;
  }

  T* p_ = nullptr;  // owned
};

template <class T>
void Boxed<T>::Assign(const T* from) {
  if (from == nullptr) {
    reset();
  } else if (p_) {
    *p_ = *from;
  } else {
    p_ = Clone(*from);
  }
}

template <class T>
T* Boxed<T>::Clone(const T& from) {
  return new T(from);
}

template <class T>
void Boxed<T>::Destroy(T* p) noexcept {
  delete p;
}

// WISPEN_BOXED_EXTERN(T), at namespace scope after T's definition: the
// copies and the destructor of Boxed<T>'s value are instantiated once, in the
// .cc that says WISPEN_BOXED_INSTANTIATE(T). The files that copy or destroy
// a record holding the box then call that copy instead of each building T's
// copy constructor, copy assignment and destructor (and those of everything
// T holds) again. Worth it for the sub-records of a record many files use.
#define WISPEN_BOXED_EXTERN(T)                                \
  extern template void Boxed<T>::Assign(const T*);            \
  extern template T* Boxed<T>::Clone(const T&);               \
  extern template void Boxed<T>::Destroy(T*) noexcept;
#define WISPEN_BOXED_INSTANTIATE(T)                    \
  template void Boxed<T>::Assign(const T*);            \
  template T* Boxed<T>::Clone(const T&);               \
  template void Boxed<T>::Destroy(T*) noexcept;

// A text held out of line: reads as a `const std::string&`, no pointer when
// empty, so that a record with rarely set texts stays small (8 bytes a
// member instead of 32). Copies are deep; a move steals the pointer. The
// JSON mapping writes and reads it as a plain text.
class BoxedText {
 public:
  using json_text_type = std::string;

  BoxedText() noexcept = default;
  BoxedText(const BoxedText& other)
      : p_(other.p_ ? std::make_unique<std::string>(*other.p_) : nullptr) {}
  BoxedText(BoxedText&& other) noexcept = default;
  template <class S>
    requires(std::is_constructible_v<std::string, S &&> &&
             !std::is_same_v<std::remove_cvref_t<S>, BoxedText>)
  BoxedText(S&& text) {
    Set(std::string(std::forward<S>(text)));
  }

  BoxedText& operator=(const BoxedText& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<std::string>(*other.p_) : nullptr;
    return *this;
  }
  BoxedText& operator=(BoxedText&& other) noexcept = default;
  template <class S>
    requires(std::is_constructible_v<std::string, S &&> &&
             !std::is_same_v<std::remove_cvref_t<S>, BoxedText>)
  BoxedText& operator=(S&& text) {
    Set(std::string(std::forward<S>(text)));
    return *this;
  }

  const std::string& str() const noexcept { return p_ ? *p_ : Empty(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }

  bool empty() const noexcept { return p_ == nullptr; }
  size_t size() const noexcept { return str().size(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  void clear() noexcept { p_.reset(); }

  friend bool operator==(const BoxedText& a, const BoxedText& b) noexcept {
    return a.str() == b.str();
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> &&
             !std::is_same_v<S, BoxedText>)
  friend bool operator==(const BoxedText& a, const S& b) noexcept {
    return std::string_view(a.str()) == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const BoxedText& t) { return os << t.str(); }

 private:
  static const std::string& Empty() noexcept {
    static const std::string kEmpty;
    return kEmpty;
  }
  void Set(std::string&& text) {
    if (text.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(text);
    } else {
      p_ = std::make_unique<std::string>(std::move(text));
    }
  }

  std::unique_ptr<std::string> p_;
};

}  // namespace wispen::morvellanobserve
