// Base64 in its standard and URL-safe forms; no cryptography library.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/crypto/jwt.h"

namespace wispen::crypto {

namespace {


constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64EncodeWith(std::string_view in, const char* alphabet, bool pad) {
  const size_t whole = in.size() / 3;
  const size_t rest = in.size() - whole * 3;
  std::string out((whole + (rest > 0)) * 4, '\0');
  char* o = out.data();
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = o[3] = '=';
    if (!pad) out.resize(out.size() - 2);
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = '=';
    if (!pad) out.resize(out.size() - 1);
  }
  return out;
}

int Base64StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Base64StdValue by byte, 255 for a byte outside the alphabet.
constexpr std::array<uint8_t, 256> kBase64StdValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Std[i])] = static_cast<uint8_t>(i);
  return t;
}();

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Std, true); }

std::string Base64URLEncode(std::string_view bytes) { return Base64EncodeWith(bytes, kBase64Url, false); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // characters in the current group
  int padding = 0;  // "=" seen in the current group
  bool done = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Whole groups of four alphabet characters, the common case, at once.
    while (have == 0 && !done && i + 4 <= text.size()) {
      const auto v = [&](size_t k) { return kBase64StdValues[static_cast<unsigned char>(text[i + k])]; };
      const uint8_t a = v(0), b = v(1), c = v(2), d = v(3);
      if ((a | b | c | d) > 63) break;
      const uint32_t g = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      const char bytes[3] = {static_cast<char>(g >> 16), static_cast<char>((g >> 8) & 255),
                             static_cast<char>(g & 255)};
      out.append(bytes, 3);
      i += 4;
    }
    if (i >= text.size()) break;
    char c = text[i];
    if (IsBase64Space(c)) continue;
    auto bad = [&] { return errors::Errorf("illegal base64 data at input byte {}", i); };
    if (done) return bad();
    if (c == '=') {
      if (have < 2) return bad();
      ++padding;
      ++have;
      acc <<= 6;
    } else {
      int v = Base64StdValue(c);
      if (v < 0 || padding > 0) return bad();
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out += static_cast<char>(acc >> 16);
      if (padding < 2) out += static_cast<char>((acc >> 8) & 255);
      if (padding < 1) out += static_cast<char>(acc & 255);
      done = padding > 0;
      acc = 0;
      have = 0;
      padding = 0;
    }
  }
  if (have != 0) return errors::Errorf("illegal base64 data at input byte {}", text.size());
  return out;
}

}  // namespace wispen::crypto
