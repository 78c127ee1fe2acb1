// Flags, flag sets, durations and the writers.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "lib/cli/cli.h"
#include "lib/textquote/textquote.h"

namespace wispen::cli {

using textquote::Quote;

void FdWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a failed write to the terminal itself.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Writer& Stdout() {
  static FdWriter* out = new FdWriter(1);  // Never destroyed: usable until exit.
  return *out;
}

Writer& Stderr() {
  static FdWriter* err = new FdWriter(2);
  return *err;
}

namespace {

using std::chrono::nanoseconds;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error BadDuration(std::string_view orig) {
  return errors::Errorf("invalid duration {}", Quote(orig));
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return BadDuration(orig);
  // Accumulate in 128 bits and check the 64-bit bound at the end of each part.
  unsigned __int128 total = 0;
  const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                      : ((static_cast<unsigned __int128>(1) << 63) - 1);
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return BadDuration(orig);
    unsigned __int128 whole = 0;
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) return BadDuration(orig);
      ++i;
    }
    bool pre = i > 0;
    std::string_view frac_digits;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      frac_digits = s.substr(start, i - start);
    }
    if (!pre && frac_digits.empty()) return BadDuration(orig);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return errors::Errorf("missing unit in duration {}", Quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1000000;
    } else if (unit == "s") {
      scale = 1000000000ULL;
    } else if (unit == "m") {
      scale = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      scale = 3600ULL * 1000000000ULL;
    } else {
      return errors::Errorf("unknown unit {} in duration {}", Quote(unit), Quote(orig));
    }
    unsigned __int128 part = whole * scale;
    if (part > limit) return BadDuration(orig);
    // The fraction, exactly: digits * scale / 10^len, truncated.
    unsigned __int128 num = 0, den = 1;
    for (char c : frac_digits) {
      if (den > static_cast<unsigned __int128>(1) << 100) break;  // beyond a nanosecond
      num = num * 10 + static_cast<unsigned>(c - '0');
      den *= 10;
    }
    part += num * scale / den;
    total += part;
    if (total > limit) return BadDuration(orig);
  }
  int64_t value =
      neg ? static_cast<int64_t>(-static_cast<__int128>(total)) : static_cast<int64_t>(total);
  return nanoseconds(value);
}

namespace {

// "int.frac" of v / 10^prec with trailing zeros of the fraction dropped.
std::string Decimal(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Decimal(u, 3) + "\xC2\xB5s";
    } else {
      out = Decimal(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    out = Decimal((secs % 60) * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return errors::Errorf("parsing {}: invalid syntax", Quote(t));
}

Result<int64_t> ParseInt(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return errors::Errorf("parsing {}: invalid syntax", Quote(t));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("parsing {}: value out of range", Quote(t));
  }
  return v;
}

// One line of comma-separated fields; a field in double quotes may hold
// commas, and "" inside it is one quote. Unbalanced quotes are an error.
Result<std::vector<std::string>> SplitComma(std::string_view t) {
  std::vector<std::string> out;
  if (t.empty()) return out;
  std::string field;
  size_t i = 0;
  for (;;) {
    field.clear();
    if (i < t.size() && t[i] == '"') {
      ++i;
      for (;;) {
        if (i >= t.size()) return errors::Errorf("unterminated quoted field in {}", Quote(t));
        if (t[i] == '"') {
          if (i + 1 < t.size() && t[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(t[i++]);
      }
      if (i < t.size() && t[i] != ',') {
        return errors::Errorf("extraneous text after quoted field in {}", Quote(t));
      }
    } else {
      while (i < t.size() && t[i] != ',') field.push_back(t[i++]);
    }
    out.push_back(field);
    if (i >= t.size()) break;
    ++i;  // the comma
  }
  return out;
}

}  // namespace

std::string Flag::Value() const {
  switch (kind_) {
    case FlagKind::kBool:
      return std::get<bool>(value_) ? "true" : "false";
    case FlagKind::kString:
      return std::get<std::string>(value_);
    case FlagKind::kInt:
      return std::to_string(std::get<int64_t>(value_));
    case FlagKind::kDuration:
      return FormatDuration(std::get<nanoseconds>(value_));
    case FlagKind::kStringSlice: {
      std::string out = "[";
      const auto& items = std::get<std::vector<std::string>>(value_);
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += items[i];
      }
      return out + "]";
    }
  }
  return "";
}

Status Flag::Set(std::string_view text) {
  switch (kind_) {
    case FlagKind::kBool: {
      auto b = ParseBool(text);
      if (!b) return b.error();
      value_ = *b;
      break;
    }
    case FlagKind::kString:
      value_ = std::string(text);
      break;
    case FlagKind::kInt: {
      auto v = ParseInt(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagKind::kDuration: {
      auto d = ParseDuration(text);
      if (!d) return d.error();
      value_ = *d;
      break;
    }
    case FlagKind::kStringSlice: {
      std::vector<std::string> parts;
      if (slice_split_) {
        auto split = SplitComma(text);
        if (!split) return split.error();
        parts = std::move(*split);
      } else {
        parts.emplace_back(text);
      }
      auto& items = std::get<std::vector<std::string>>(value_);
      if (!slice_replaced_) {
        items = std::move(parts);
        slice_replaced_ = true;
      } else {
        items.insert(items.end(), parts.begin(), parts.end());
      }
      break;
    }
  }
  changed = true;
  if (on_set) on_set(*this);
  return {};
}

std::string_view Flag::TypeName() const {
  switch (kind_) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kString:
      return "string";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kDuration:
      return "duration";
    case FlagKind::kStringSlice:
      return slice_split_ ? "strings" : "stringArray";
  }
  return "";
}

bool Flag::Bool() const {
  const bool* b = std::get_if<bool>(&value_);
  return b && *b;
}

const std::string& Flag::String() const {
  static const std::string* empty = new std::string;
  const std::string* s = std::get_if<std::string>(&value_);
  return s ? *s : *empty;
}

int64_t Flag::Int() const {
  const int64_t* v = std::get_if<int64_t>(&value_);
  return v ? *v : 0;
}

nanoseconds Flag::Duration() const {
  const nanoseconds* d = std::get_if<nanoseconds>(&value_);
  return d ? *d : nanoseconds(0);
}

const std::vector<std::string>& Flag::StringSlice() const {
  static const std::vector<std::string>* empty = new std::vector<std::string>;
  const auto* v = std::get_if<std::vector<std::string>>(&value_);
  return v ? *v : *empty;
}

Flag& FlagSet::Add(std::string name, char shorthand, std::string usage, FlagKind kind,
                   Flag::Storage value) {
  if (Lookup(name) || (shorthand && LookupShort(shorthand))) {
    std::fprintf(stderr, "cli: flag --%s or -%c defined twice\n", name.c_str(),
                 shorthand ? shorthand : '?');
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  flag->kind_ = kind;
  flag->value_ = std::move(value);
  flag->default_text_ = flag->Value();
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool value, std::string usage) {
  return Add(std::move(name), shorthand, std::move(usage), FlagKind::kBool, value);
}
Flag& FlagSet::String(std::string name, char shorthand, std::string value, std::string usage) {
  return Add(std::move(name), shorthand, std::move(usage), FlagKind::kString, std::move(value));
}
Flag& FlagSet::Int(std::string name, char shorthand, int64_t value, std::string usage) {
  return Add(std::move(name), shorthand, std::move(usage), FlagKind::kInt, value);
}
Flag& FlagSet::Duration(std::string name, char shorthand, nanoseconds value, std::string usage) {
  return Add(std::move(name), shorthand, std::move(usage), FlagKind::kDuration, value);
}
Flag& FlagSet::StringSlice(std::string name, char shorthand, std::vector<std::string> value,
                           std::string usage) {
  return Add(std::move(name), shorthand, std::move(usage), FlagKind::kStringSlice,
             std::move(value));
}

Flag& FlagSet::StringArray(std::string name, char shorthand, std::vector<std::string> value,
                           std::string usage) {
  Flag& f = StringSlice(std::move(name), shorthand, std::move(value), std::move(usage));
  f.slice_split_ = false;
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char shorthand) const {
  if (!shorthand) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

}  // namespace wispen::cli
